// One grid point, or one quad, of a proven row, unchecked, in plain scalar
// code: the border columns and the tails of the vector kernels, and the
// whole of the scalar kernel. The float operations are those of
// ProcessIndex and EstimateNormal, in the same order; the reads that
// ProcessIndex makes twice (the four corners) are made once here, since
// nothing writes the heights while a proven range runs.
#pragma once

#include <cmath>
#include <cstdint>

#include "job/fast/fast_kernels.h"

namespace gridmesh {

// The NaN-point bitmap of one kernel call (job/fast/fast_kernels.h): bit
// x - origin stands for column x.
struct NanMarks {
  uint64_t* words;
  int32_t origin;
};

// Marks the columns x + j for the set bits j of `bits` (all of them columns
// of the call).
[[gnu::always_inline]] inline void MarkNanPoints(NanMarks marks, int32_t x, uint64_t bits) {
  if (bits == 0) return;
  const int32_t at = x - marks.origin;
  const int32_t shift = at & 63;
  marks.words[at >> 6] |= bits << shift;
  if (shift != 0) marks.words[(at >> 6) + 1] |= bits >> (64 - shift);
}

[[gnu::always_inline]] inline bool IsNan(float v) {
  return v != v;
}

// Returns whether the point's normal holds a NaN. Every other output is one
// product or quotient with at most one NaN operand, the same bits in either
// operand order: two meet only in h * scale.y with a NaN scale.y, and that
// makes every normal a NaN as well.
[[gnu::always_inline]] inline bool ComputeFastPoint(const FastRow& row, int32_t x, float* vertex,
                                                    float* uv, float* normal) {
  const int32_t lastColumn = row.width - 1;
  const int32_t xl = x > 0 ? x - 1 : 0;
  const int32_t xr = x < lastColumn ? x + 1 : lastColumn;
  const float sy = row.scaleY;
  const float fx = static_cast<float>(x);

  vertex[0] = fx * row.scaleX;
  vertex[1] = row.center[x] * sy;
  vertex[2] = row.vertexZ;
  uv[0] = fx / row.floatWidth;
  uv[1] = row.uvV;

  const float s1 = row.below[xl] * sy;  // also read 7
  const float s2 = row.center[xl] * sy;
  const float s3 = row.above[xl] * sy;  // also read 10
  const float s4 = row.below[xr] * sy;  // also read 9
  const float s5 = row.center[xr] * sy;
  const float s6 = row.above[xr] * sy;  // also read 12
  const float s8 = row.below[x] * sy;
  const float s11 = row.above[x] * sy;
  const float tx = ((((s2 * -2.0f - s1) - s3) + s4) + (s5 + s5)) + s6;
  const float tz = ((((s8 * -2.0f - s1) - s4) + s3) + (s11 + s11)) + s6;
  const float nx = (-tx) / row.scaleX;
  const float ny = 8.0f;
  const float nz = (-tz) / row.scaleZ;
  const float length = std::sqrt((nx * nx + ny * ny) + nz * nz);
  const float r = 1.0f / length;
  const float normalX = nx * r, normalY = ny * r, normalZ = nz * r;
  normal[0] = normalX;
  normal[1] = normalY;
  normal[2] = normalZ;
  // Branch-free on purpose; clang warns about | on bools, so on ints.
  return (int{IsNan(normalX)} | int{IsNan(normalY)} | int{IsNan(normalZ)}) != 0;
}

// The six slots of the quad whose first corner is x (x <= width - 2).
[[gnu::always_inline]] inline void ComputeFastQuad(const FastRow& row, int32_t x, int32_t* slots) {
  int32_t a = 0, b = 0, c = 0, d = 0;
  if ((row.mask[x] & 1u) != 0) {
    a = row.rowBase + x;
    b = a + 1;
    c = a + row.width;
    d = a + row.width + 1;
  }
  slots[0] = a;
  slots[1] = d;
  slots[2] = b;
  slots[3] = a;
  slots[4] = c;
  slots[5] = d;
}

// Whether the normal of column x holds a NaN. Whether an operation gives a
// NaN does not depend on operand order, so the vector kernels ask this about
// the points of a chunk in which they have seen one. These two may be kept
// out of line: `static`, so that each kernel file keeps its own copy, built
// for its own instruction set.
static inline bool HasNanOutput(const FastRow& row, int32_t x) {
  float vertex[3], uv[2], normal[3];
  return ComputeFastPoint(row, x, vertex, uv, normal);
}

// Marks the points x .. x + count - 1 whose normal holds a NaN.
static inline void MarkNanPointsOf(const FastRow& row, NanMarks marks, int32_t x, int32_t count) {
  for (int32_t j = 0; j < count; ++j) {
    if (HasNanOutput(row, x + j)) MarkNanPoints(marks, x + j, 1);
  }
}

[[gnu::always_inline]] inline void ComputeFastPoints(const FastRow& row, int32_t x0, int32_t x1,
                                                     float* vertices, float* uvs, float* normals,
                                                     NanMarks marks) {
  for (int32_t x = x0; x < x1; ++x) {
    const int32_t k = x - x0;
    if (ComputeFastPoint(row, x, vertices + 3 * k, uvs + 2 * k, normals + 3 * k)) {
      MarkNanPoints(marks, x, 1);
    }
  }
}

[[gnu::always_inline]] inline void ComputeFastQuads(const FastRow& row, int32_t x0, int32_t x1,
                                                    int32_t* slots) {
  for (int32_t x = x0; x < x1; ++x) ComputeFastQuad(row, x, slots + 6 * (x - x0));
}

// The first x >= from whose index base + x is phase modulo period (a power
// of two).
// Internal linkage: the AVX2 file compiles this header under its target
// pragma, and an out-of-line copy must never be shared with other kernels.
static inline int32_t FirstAligned(int32_t from, int32_t base, int32_t phase, int32_t period) {
  const auto index = static_cast<uint32_t>(base) + static_cast<uint32_t>(from);
  const uint32_t ahead = (static_cast<uint32_t>(phase) - index) & static_cast<uint32_t>(period - 1);
  return from + static_cast<int32_t>(ahead);
}

}  // namespace gridmesh
