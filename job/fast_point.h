// One grid point, or one quad, of a proven row, unchecked, in plain scalar
// code: the border columns and the tails of the vector kernels, and the
// whole of the scalar kernel. The float operations are those of
// ProcessIndex and EstimateNormal, in the same order; the reads that
// ProcessIndex makes twice (the four corners) are made once here, since
// nothing writes the heights while a proven range runs.
#pragma once

#include <cmath>
#include <cstdint>

#include "job/fast_kernels.h"

namespace gridmesh {

[[gnu::always_inline]] inline void ComputeFastPoint(const FastRow& row, int32_t x, float* vertex,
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
  normal[0] = nx * r;
  normal[1] = ny * r;
  normal[2] = nz * r;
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

[[gnu::always_inline]] inline void ComputeFastPoints(const FastRow& row, int32_t x0, int32_t x1,
                                                     float* vertices, float* uvs, float* normals) {
  for (int32_t x = x0; x < x1; ++x) {
    const int32_t k = x - x0;
    ComputeFastPoint(row, x, vertices + 3 * k, uvs + 2 * k, normals + 3 * k);
  }
}

[[gnu::always_inline]] inline void ComputeFastQuads(const FastRow& row, int32_t x0, int32_t x1,
                                                    int32_t* slots) {
  for (int32_t x = x0; x < x1; ++x) ComputeFastQuad(row, x, slots + 6 * (x - x0));
}

// The first x >= from whose index base + x is phase modulo period (a power
// of two).
inline int32_t FirstAligned(int32_t from, int32_t base, int32_t phase, int32_t period) {
  const auto index = static_cast<uint32_t>(base) + static_cast<uint32_t>(from);
  const uint32_t ahead = (static_cast<uint32_t>(phase) - index) & static_cast<uint32_t>(period - 1);
  return from + static_cast<int32_t>(ahead);
}

}  // namespace gridmesh
