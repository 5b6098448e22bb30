// The per-point arithmetic of the fast path, written once over a lane type,
// and the row drivers built on it. Each instruction-set file
// (job/fast/simd_*.cpp) defines its lane type and includes this header under
// its own target, so every template here is instantiated inside that file;
// everything is in an unnamed namespace, so no instantiation is shared
// between kernels (the AVX2 file's code can never reach the SSE2 path).
//
// A lane type L holds L::kLanes floats of consecutive grid points:
//   using F                     the vector of floats
//   Load(p), Splat(v)           p[0 .. kLanes - 1]; v in every lane
//   Add, Sub, Mul, Div, Sqrt    one IEEE binary32 operation per lane,
//                               correctly rounded; Negate flips the sign bit
//   Columns(c)                  float(c + lane), by signed conversion
//   using Mask, NoNan(), OrUnordered(m, a, b), AnyNan(m)
//                               collects lanes where a or b is a NaN
//   Store<Stream>(out, v)         the lanes to out[0 .. kLanes - 1]
//   StoreFloat3<Stream>(out, x, y, z), StoreFloat2<Stream>(out, u, v)
//                               the lanes' values packed as in the buffers,
//                               with non-temporal stores when Stream
//   kStreams                    whether the Stream stores exist
//   kQuadLanes, QuadSetup(width), StoreQuads<Stream>(row, setup, x, slots)
//                               the six slots of quads x .. x + kQuadLanes - 1
//
// The float operations are those of ProcessIndex and EstimateNormal
// (job/grid_mesh_job.cpp), in the same order, lane by lane, so the outputs
// are the same to the bit; a change to the normal estimate is made there
// and in SobelNormal below. The reads that EstimateNormal makes twice (the
// four corners) are made once here: nothing writes the heights while a
// proven range runs.
#pragma once

#include <cmath>
#include <cstdint>

#include "job/fast/fast_kernels.h"

namespace gridmesh {
namespace {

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

// The first x >= from whose index base + x is phase modulo period (a power
// of two).
inline int32_t FirstAligned(int32_t from, int32_t base, int32_t phase, int32_t period) {
  const auto index = static_cast<uint32_t>(base) + static_cast<uint32_t>(from);
  const uint32_t ahead = (static_cast<uint32_t>(phase) - index) & static_cast<uint32_t>(period - 1);
  return from + static_cast<int32_t>(ahead);
}

// One float: the border columns, the tails of the vector kernels, and the
// whole of the scalar kernel.
struct ScalarLane {
  using F = float;
  using Mask = int;
  static constexpr int32_t kLanes = 1;
  static constexpr bool kStreams = false;
  static constexpr int32_t kQuadLanes = 1;

  [[gnu::always_inline]] static F Load(const float* p) { return *p; }
  [[gnu::always_inline]] static F Splat(float v) { return v; }
  [[gnu::always_inline]] static F Add(F a, F b) { return a + b; }
  [[gnu::always_inline]] static F Sub(F a, F b) { return a - b; }
  [[gnu::always_inline]] static F Mul(F a, F b) { return a * b; }
  [[gnu::always_inline]] static F Div(F a, F b) { return a / b; }
  [[gnu::always_inline]] static F Sqrt(F a) { return std::sqrt(a); }
  [[gnu::always_inline]] static F Negate(F a) { return -a; }
  [[gnu::always_inline]] static F Columns(int32_t c) { return static_cast<float>(c); }
  [[gnu::always_inline]] static Mask NoNan() { return 0; }
  // On ints: clang warns about | on bools, and branch-free is the point.
  [[gnu::always_inline]] static Mask OrUnordered(Mask m, F a, F b) {
    return m | int{a != a} | int{b != b};
  }
  [[gnu::always_inline]] static bool AnyNan(Mask m) { return m != 0; }
  template <bool Stream>
  [[gnu::always_inline]] static void Store(float* out, F v) {
    out[0] = v;
  }
  template <bool Stream>
  [[gnu::always_inline]] static void StoreFloat3(float* out, F x, F y, F z) {
    out[0] = x;
    out[1] = y;
    out[2] = z;
  }
  template <bool Stream>
  [[gnu::always_inline]] static void StoreFloat2(float* out, F u, F v) {
    out[0] = u;
    out[1] = v;
  }

  struct QuadSetup {
    explicit QuadSetup(int32_t) {}
  };
  // The six slots of the quad whose first corner is x (x <= width - 2).
  template <bool Stream>
  [[gnu::always_inline]] static void StoreQuads(const FastRow& row, const QuadSetup&, int32_t x,
                                                int32_t* slots) {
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
};

// Points per chunk: the passes of a chunk keep this many points in flight.
constexpr int32_t kChunkPoints = 64;
// Interior points of a call from which streamed vectors are aligned to
// lines: below, the vectors that lead up to the first aligned point cost
// more than streaming saves.
constexpr int32_t kAlignMinPoints = 32;

// The normals of the lanes whose eight neighbour heights, times scale.y, are
// s1 .. s11 (numbered as EstimateNormal's reads): the Sobel sums left to
// right, the sign flip, then the division by the axis' scale.
// The row's factors in every lane, taken once per chunk: the outputs are
// floats, so the compiler must assume that each store could change a float
// of the row.
template <typename L>
struct RowFactors {
  typename L::F sx, sy, sz, floatWidth, vertexZ, v;

  [[gnu::always_inline]] explicit RowFactors(const FastRow& row)
      : sx(L::Splat(row.scaleX)),
        sy(L::Splat(row.scaleY)),
        sz(L::Splat(row.scaleZ)),
        floatWidth(L::Splat(row.floatWidth)),
        vertexZ(L::Splat(row.vertexZ)),
        v(L::Splat(row.uvV)) {}
};

template <typename L>
struct SobelNormal {
  typename L::F nx, nz;

  [[gnu::always_inline]] static SobelNormal Of(const FastRow& row, const RowFactors<L>& f,
                                               int32_t xl, int32_t xc, int32_t xr) {
    using F = typename L::F;
    const F sy = f.sy;
    const F minusTwo = L::Splat(-2.0f);
    const F s1 = L::Mul(L::Load(row.below + xl), sy);  // also read 7
    const F s2 = L::Mul(L::Load(row.center + xl), sy);
    const F s3 = L::Mul(L::Load(row.above + xl), sy);  // also read 10
    const F s4 = L::Mul(L::Load(row.below + xr), sy);  // also read 9
    const F s5 = L::Mul(L::Load(row.center + xr), sy);
    const F s6 = L::Mul(L::Load(row.above + xr), sy);  // also read 12
    const F s8 = L::Mul(L::Load(row.below + xc), sy);
    const F s11 = L::Mul(L::Load(row.above + xc), sy);
    // tx = ((((s2 * -2 - s1) - s3) + s4) + (s5 + s5)) + s6
    F tx = L::Sub(L::Mul(s2, minusTwo), s1);
    tx = L::Sub(tx, s3);
    tx = L::Add(tx, s4);
    tx = L::Add(tx, L::Add(s5, s5));
    tx = L::Add(tx, s6);
    // tz = ((((s8 * -2 - s7) - s9) + s10) + (s11 + s11)) + s12
    F tz = L::Sub(L::Mul(s8, minusTwo), s1);
    tz = L::Sub(tz, s4);
    tz = L::Add(tz, s3);
    tz = L::Add(tz, L::Add(s11, s11));
    tz = L::Add(tz, s6);
    return {L::Div(L::Negate(tx), f.sx), L::Div(L::Negate(tz), f.sz)};
  }
};

// Points x .. x + kLanes * groups - 1 of `row` (groups * kLanes <=
// kChunkPoints). Interior points (1 <= x, the last at most width - 2) when
// !Clamp; with Clamp, one lane at any column, its neighbours clamped to the
// row. In two passes with short dependency chains, so that many vectors are
// in flight and the divider never waits: the Sobel sums and the two
// divisions together with the vertices and the texture coordinates, then
// the length, its reciprocal and the normals. Both passes store, so the
// stores go out evenly. Returns whether a normal of the chunk holds a NaN.
template <typename L, bool Stream, bool Clamp, bool Shared = false>
[[gnu::always_inline]] inline bool PointChunk(const FastRow& row, int32_t x, int32_t groups,
                                              float* vertices, float* uvs, float* normals) {
  using F = typename L::F;
  constexpr int32_t n = L::kLanes;
  const RowFactors<L> f(row);
  F nx[kChunkPoints / n], nz[kChunkPoints / n];
  for (int32_t g = 0; g < groups; ++g) {
    const int32_t c = x + n * g;
    int32_t xl = c - 1, xr = c + 1;
    if constexpr (Clamp) {
      const int32_t lastColumn = row.width - 1;
      xl = c > 0 ? c - 1 : 0;
      xr = c < lastColumn ? c + 1 : lastColumn;
    }
    const SobelNormal<L> normal = SobelNormal<L>::Of(row, f, xl, c, xr);
    nx[g] = normal.nx;
    nz[g] = normal.nz;
    // Vertices and uvs need none of the above: their stores go out while
    // the divisions run. u and the vertex's x depend on the column alone:
    // with Shared, the row brings them (the same operations on the same
    // operands, done once per column).
    F vertexX, u;
    if constexpr (Shared) {
      vertexX = L::Load(row.columnX + c);
      u = L::Load(row.columnU + c);
    } else {
      const F fx = L::Columns(c);
      vertexX = L::Mul(fx, f.sx);
      u = L::Div(fx, f.floatWidth);
    }
    L::template StoreFloat3<Stream>(vertices + 3 * n * g, vertexX,
                                    L::Mul(L::Load(row.center + c), f.sy), f.vertexZ);
    L::template StoreFloat2<Stream>(uvs + 2 * n * g, u, f.v);
  }
  typename L::Mask nan = L::NoNan();
  for (int32_t g = 0; g < groups; ++g) {
    // (nx * nx + ny * ny) + nz * nz with ny = 8, then r = 1 / len as a real
    // division and three products by r.
    const F lengthSquared =
        L::Add(L::Add(L::Mul(nx[g], nx[g]), L::Splat(64.0f)), L::Mul(nz[g], nz[g]));
    const F r = L::Div(L::Splat(1.0f), L::Sqrt(lengthSquared));
    const F normalX = L::Mul(nx[g], r);
    const F normalZ = L::Mul(nz[g], r);
    L::template StoreFloat3<Stream>(normals + 3 * n * g, normalX, L::Mul(L::Splat(8.0f), r),
                                    normalZ);
    // A NaN normal y (a NaN r) makes normal x one too.
    nan = L::OrUnordered(nan, normalX, normalZ);
  }
  return L::AnyNan(nan);
}

// Whether the normal of column x holds a NaN. Whether an operation gives a
// NaN does not depend on operand order, so the vector kernels ask this
// about the points of a chunk in which they have seen one.
inline bool HasNanOutput(const FastRow& row, int32_t x) {
  float vertex[3], uv[2], normal[3];
  return PointChunk<ScalarLane, false, true>(row, x, 1, vertex, uv, normal);
}

// Marks the points x .. x + count - 1 whose normal holds a NaN.
inline void MarkNanPointsOf(const FastRow& row, NanMarks marks, int32_t x, int32_t count) {
  for (int32_t j = 0; j < count; ++j) {
    if (HasNanOutput(row, x + j)) MarkNanPoints(marks, x + j, 1);
  }
}

// ComputeRowPointsFn (job/fast/fast_kernels.h) for lane type L.
template <typename L>
void ComputeRowPoints(const FastRow& row, int32_t x0, int32_t x1, float* vertices, float* uvs,
                      float* normals, int32_t linePhase, bool stream, uint64_t* nanPoints) {
  constexpr int32_t n = L::kLanes;
  constexpr int32_t kGroups = kChunkPoints / n;
  const NanMarks marks{nanPoints, x0};
  // Interior chunks of whole vectors from column x.
  const auto chunk = [&]<bool Stream>(int32_t x, int32_t groups) {
    const int32_t k = x - x0;
    const bool nan = row.columnU != nullptr
                         ? PointChunk<L, Stream, false, true>(row, x, groups, vertices + 3 * k,
                                                              uvs + 2 * k, normals + 3 * k)
                         : PointChunk<L, Stream, false>(row, x, groups, vertices + 3 * k,
                                                        uvs + 2 * k, normals + 3 * k);
    if (nan) MarkNanPointsOf(row, marks, x, n * groups);
  };
  // Any columns, one at a time, with ordinary stores.
  const auto single = [&](int32_t from, int32_t to) {
    for (int32_t x = from; x < to; ++x) {
      const int32_t k = x - x0;
      if (PointChunk<ScalarLane, false, true>(row, x, 1, vertices + 3 * k, uvs + 2 * k,
                                              normals + 3 * k)) {
        MarkNanPoints(marks, x, 1);
      }
    }
  };
  // Ordinary stores for the interior columns x .. end - 1, whole vectors.
  const auto ordinary = [&](int32_t& x, int32_t end) {
    while (x + n <= end) {
      const int32_t groups = (end - x) / n < kGroups ? (end - x) / n : kGroups;
      chunk.template operator()<false>(x, groups);
      x += n * groups;
    }
  };
  int32_t x = x0;
  if (x == 0 && x < x1) {
    single(0, 1);
    x = 1;
  }
  const int32_t interiorEnd = x1 < row.width - 1 ? x1 : row.width - 1;
  if constexpr (n > 1) {
    if (stream && linePhase >= 0 && interiorEnd - x >= kAlignMinPoints) {
      // Vectors up to the first point that starts a line in all three
      // outputs, the last of them overlapping points that the aligned
      // vectors store again (the same values), then aligned vectors.
      const int32_t aligned = FirstAligned(x, row.rowBase, linePhase, 16);
      for (int32_t hx = x; hx < aligned; hx += n) {
        const int32_t at = hx + n <= aligned || aligned - n < x ? hx : aligned - n;
        chunk.template operator()<false>(at, 1);
      }
      x = aligned;
      if constexpr (L::kStreams) {
        // Whole lines (16 points: 3, 2 and 3 lines) with non-temporal stores.
        while (x + 16 <= interiorEnd) {
          const int32_t points = (interiorEnd - x) / 16 * 16;
          const int32_t groups = points / n < kGroups ? points / n : kGroups;
          chunk.template operator()<true>(x, groups);
          x += n * groups;
        }
      }
    }
  }
  ordinary(x, interiorEnd);
  if constexpr (n > 1) {
    // The last interior points as one more vector that overlaps points
    // already written: it stores the same values again, inside this call's
    // points, instead of up to kLanes - 1 single points.
    const int32_t firstInterior = x0 > 1 ? x0 : 1;
    if (x < interiorEnd && interiorEnd - firstInterior >= n) {
      chunk.template operator()<false>(interiorEnd - n, 1);
      x = interiorEnd;
    }
  }
  single(x, x1);
}

// ComputeRowQuadsFn (job/fast/fast_kernels.h) for lane type L.
template <typename L>
void ComputeRowQuads(const FastRow& row, int32_t x0, int32_t x1, int32_t* slots, int32_t linePhase,
                     bool stream) {
  constexpr int32_t n = L::kQuadLanes;
  const typename L::QuadSetup setup(row.width);
  const typename ScalarLane::QuadSetup single(row.width);
  int32_t x = x0;
  if constexpr (L::kStreams) {
    if (stream && linePhase >= 0) {
      // Ordinary stores up to the first quad that starts a line, then 8
      // quads (3 lines) at a time with non-temporal stores.
      int32_t aligned = FirstAligned(x, row.quadBase, linePhase, 8);
      if (aligned > x1) aligned = x1;
      for (; x < aligned; ++x) ScalarLane::StoreQuads<false>(row, single, x, slots + 6 * (x - x0));
      for (; x + 8 <= x1; x += 8) {
        for (int32_t k = 0; k < 8; k += n) {
          L::template StoreQuads<true>(row, setup, x + k, slots + 6 * (x + k - x0));
        }
      }
    }
  }
  for (; x + n <= x1; x += n) L::template StoreQuads<false>(row, setup, x, slots + 6 * (x - x0));
  for (; x < x1; ++x) ScalarLane::StoreQuads<false>(row, single, x, slots + 6 * (x - x0));
}

// FillColumnsFn (job/fast/fast_kernels.h) for lane type L: the operations
// of PointChunk, lane by lane.
template <typename L>
void FillColumns(int32_t width, float scaleX, float* u, float* vx) {
  const typename L::F floatWidth = L::Splat(static_cast<float>(width));
  const typename L::F sx = L::Splat(scaleX);
  for (int32_t c = 0; c < width; c += L::kLanes) {
    const typename L::F fx = L::Columns(c);
    L::template Store<false>(u + c, L::Div(fx, floatWidth));
    L::template Store<false>(vx + c, L::Mul(fx, sx));
  }
}

template <typename L>
constexpr FastKernels KernelsOf(StoreFenceFn storeFence) {
  return FastKernels{ComputeRowPoints<L>, ComputeRowQuads<L>, FillColumns<L>, storeFence};
}

}  // namespace
}  // namespace gridmesh
