// The AVX2 kernel: eight grid points per vector, two vectors side by side.
// Built for AVX2 function by function (the target pragma below), so the
// library as a whole still runs on any x86-64; job/fast_path.cpp picks it
// only when the processor and the operating system support AVX2. No FMA:
// the target names avx2 alone, and the library is built with
// -ffp-contract=off.
#pragma GCC push_options
#pragma GCC target("avx2")

#include <immintrin.h>

#include "job/fast/fast_kernels.h"
#include "job/fast/fast_point.h"

namespace gridmesh {

namespace {

template <bool Stream>
[[gnu::always_inline]] inline void Store(float* p, __m256 v) {
  if constexpr (Stream) {
    _mm256_stream_ps(p, v);
  } else {
    _mm256_storeu_ps(p, v);
  }
}

template <bool Stream>
[[gnu::always_inline]] inline void Store(int32_t* p, __m256i v) {
  if constexpr (Stream) {
    _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v);
  } else {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
  }
}

// Points 0..7 in x, y, z -> 24 packed floats: each input is permuted once
// so that every output vector is a blend of the three.
alignas(32) constexpr int32_t kSpreadX[8] = {0, 3, 6, 1, 4, 7, 2, 5};
alignas(32) constexpr int32_t kSpreadY[8] = {5, 0, 3, 6, 1, 4, 7, 2};
alignas(32) constexpr int32_t kSpreadZ[8] = {2, 5, 0, 3, 6, 1, 4, 7};

template <bool Stream>
[[gnu::always_inline]] inline void StorePacked3(float* out, __m256 x, __m256 y, __m256 z) {
  // Lanes 0, 3, 6 of out[0] are x, of out[8] z, of out[16] y; and so on.
  Store<Stream>(out, _mm256_blend_ps(_mm256_blend_ps(x, y, 0x92), z, 0x24));
  Store<Stream>(out + 8, _mm256_blend_ps(_mm256_blend_ps(z, x, 0x92), y, 0x24));
  Store<Stream>(out + 16, _mm256_blend_ps(_mm256_blend_ps(y, z, 0x92), x, 0x24));
}

template <bool Stream>
[[gnu::always_inline]] inline void StoreFloat3x8(float* out, __m256 x, __m256 y, __m256 z) {
  const __m256 xs =
      _mm256_permutevar8x32_ps(x, _mm256_load_si256(reinterpret_cast<const __m256i*>(kSpreadX)));
  const __m256 ys =
      _mm256_permutevar8x32_ps(y, _mm256_load_si256(reinterpret_cast<const __m256i*>(kSpreadY)));
  const __m256 zs =
      _mm256_permutevar8x32_ps(z, _mm256_load_si256(reinterpret_cast<const __m256i*>(kSpreadZ)));
  StorePacked3<Stream>(out, xs, ys, zs);
}

// The same for the vertices of one row: x comes already spread (computed
// from the spread column numbers) and z is the same in every lane.
template <bool Stream>
[[gnu::always_inline]] inline void StoreVertices8(float* out, __m256 spreadX, __m256 y, __m256 z) {
  const __m256 ys =
      _mm256_permutevar8x32_ps(y, _mm256_load_si256(reinterpret_cast<const __m256i*>(kSpreadY)));
  StorePacked3<Stream>(out, spreadX, ys, z);
}

// Vectors of eight points per chunk.
constexpr int32_t kChunkGroups = 8;

// Interior points x .. x + 8 * groups - 1 (1 <= x, the last at most
// width - 2, groups <= kChunkGroups): every neighbour lies inside the row.
// In two passes over the chunk, each with short dependency chains, so that
// many vectors are in flight and the divider never waits: the Sobel sums
// and the two divisions together with the vertices and the texture
// coordinates, then the length, its reciprocal and the normals. Both passes
// store, so the stores stream out evenly. Returns whether a normal of the
// chunk holds a NaN (unordered compares OR-ed into one vector).
template <bool Stream>
[[gnu::always_inline]] inline bool PointChunk(const FastRow& row, int32_t x, int32_t groups,
                                              float* vertices, float* uvs, float* normals) {
  const __m256 sy = _mm256_set1_ps(row.scaleY);
  const __m256 sx = _mm256_set1_ps(row.scaleX);
  const __m256 sz = _mm256_set1_ps(row.scaleZ);
  const __m256 minusTwo = _mm256_set1_ps(-2.0f);
  const __m256 signBit = _mm256_set1_ps(-0.0f);
  const __m256i lane = _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  const __m256i spreadLane = _mm256_load_si256(reinterpret_cast<const __m256i*>(kSpreadX));
  __m256 nx[kChunkGroups], nz[kChunkGroups];
  for (int32_t g = 0; g < groups; ++g) {
    const int32_t c = x + 8 * g;
    const __m256 s1 = _mm256_mul_ps(_mm256_loadu_ps(row.below + c - 1), sy);
    const __m256 s2 = _mm256_mul_ps(_mm256_loadu_ps(row.center + c - 1), sy);
    const __m256 s3 = _mm256_mul_ps(_mm256_loadu_ps(row.above + c - 1), sy);
    const __m256 s4 = _mm256_mul_ps(_mm256_loadu_ps(row.below + c + 1), sy);
    const __m256 s5 = _mm256_mul_ps(_mm256_loadu_ps(row.center + c + 1), sy);
    const __m256 s6 = _mm256_mul_ps(_mm256_loadu_ps(row.above + c + 1), sy);
    const __m256 s8 = _mm256_mul_ps(_mm256_loadu_ps(row.below + c), sy);
    const __m256 s11 = _mm256_mul_ps(_mm256_loadu_ps(row.above + c), sy);
    __m256 tx = _mm256_sub_ps(_mm256_mul_ps(s2, minusTwo), s1);
    tx = _mm256_sub_ps(tx, s3);
    tx = _mm256_add_ps(tx, s4);
    tx = _mm256_add_ps(tx, _mm256_add_ps(s5, s5));
    tx = _mm256_add_ps(tx, s6);
    __m256 tz = _mm256_sub_ps(_mm256_mul_ps(s8, minusTwo), s1);
    tz = _mm256_sub_ps(tz, s4);
    tz = _mm256_add_ps(tz, s3);
    tz = _mm256_add_ps(tz, _mm256_add_ps(s11, s11));
    tz = _mm256_add_ps(tz, s6);
    nx[g] = _mm256_div_ps(_mm256_xor_ps(tx, signBit), sx);
    nz[g] = _mm256_div_ps(_mm256_xor_ps(tz, signBit), sz);

    // Vertices and uvs need none of the above: their stores go out while
    // the divisions run.
    const __m256 fx = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(c), lane));
    // The same conversion and product, lane for lane, in packed order.
    const __m256 spreadFx = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(c), spreadLane));
    StoreVertices8<Stream>(vertices + 24 * g, _mm256_mul_ps(spreadFx, sx),
                           _mm256_mul_ps(_mm256_loadu_ps(row.center + c), sy),
                           _mm256_set1_ps(row.vertexZ));
    const __m256 u = _mm256_div_ps(fx, _mm256_set1_ps(row.floatWidth));
    const __m256 v = _mm256_set1_ps(row.uvV);
    const __m256 uv0 = _mm256_unpacklo_ps(u, v);  // points 0 1 | 4 5
    const __m256 uv1 = _mm256_unpackhi_ps(u, v);  // points 2 3 | 6 7
    Store<Stream>(uvs + 16 * g, _mm256_permute2f128_ps(uv0, uv1, 0x20));
    Store<Stream>(uvs + 16 * g + 8, _mm256_permute2f128_ps(uv0, uv1, 0x31));
  }
  __m256 nan = _mm256_setzero_ps();
  for (int32_t g = 0; g < groups; ++g) {
    const __m256 lengthSquared =
        _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(nx[g], nx[g]), _mm256_set1_ps(64.0f)),
                      _mm256_mul_ps(nz[g], nz[g]));
    const __m256 r = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_sqrt_ps(lengthSquared));
    const __m256 normalX = _mm256_mul_ps(nx[g], r);
    const __m256 normalZ = _mm256_mul_ps(nz[g], r);
    StoreFloat3x8<Stream>(normals + 24 * g, normalX, _mm256_mul_ps(_mm256_set1_ps(8.0f), r),
                          normalZ);
    // A NaN normalY (a NaN r) makes normalX one too.
    nan = _mm256_or_ps(nan, _mm256_cmp_ps(normalX, normalZ, _CMP_UNORD_Q));
  }
  return _mm256_movemask_ps(nan) != 0;
}

void ComputeRowPointsAvx2(const FastRow& row, int32_t x0, int32_t x1, float* vertices, float* uvs,
                          float* normals, int32_t streamPhase, uint64_t* nanPoints) {
  const NanMarks marks{nanPoints, x0};
  const auto at = [&](int32_t column, auto step) {
    const int32_t k = column - x0;
    step(vertices + 3 * k, uvs + 2 * k, normals + 3 * k);
  };
  // Ordinary stores for the interior columns x .. end - 1, whole vectors.
  const auto ordinary = [&](int32_t& x, int32_t end) {
    while (x + 8 <= end) {
      const int32_t groups = (end - x) / 8 < kChunkGroups ? (end - x) / 8 : kChunkGroups;
      at(x, [&](float* v, float* uv, float* n) {
        if (PointChunk<false>(row, x, groups, v, uv, n)) MarkNanPointsOf(row, marks, x, 8 * groups);
      });
      x += 8 * groups;
    }
  };
  int32_t x = x0;
  if (x == 0 && x < x1) {
    at(0, [&](float* v, float* uv, float* n) { ComputeFastPoints(row, 0, 1, v, uv, n, marks); });
    x = 1;
  }
  const int32_t interiorEnd = x1 < row.width - 1 ? x1 : row.width - 1;
  if (streamPhase >= 0) {
    // Ordinary stores up to the first point that starts a line everywhere,
    // then whole lines (16 points) with non-temporal stores.
    int32_t aligned = FirstAligned(x, row.rowBase, streamPhase, 16);
    if (aligned > interiorEnd) aligned = interiorEnd;
    ordinary(x, aligned);
    at(x,
       [&](float* v, float* uv, float* n) { ComputeFastPoints(row, x, aligned, v, uv, n, marks); });
    x = aligned;
    while (x + 16 <= interiorEnd) {
      const int32_t pairs = (interiorEnd - x) / 16;
      const int32_t groups = 2 * pairs < kChunkGroups ? 2 * pairs : kChunkGroups;
      at(x, [&](float* v, float* uv, float* n) {
        if (PointChunk<true>(row, x, groups, v, uv, n)) MarkNanPointsOf(row, marks, x, 8 * groups);
      });
      x += 8 * groups;
    }
  }
  ordinary(x, interiorEnd);
  // The last interior points as one more vector that overlaps points
  // already written: it stores the same values again, inside this call's
  // points, instead of up to seven scalar points.
  const int32_t firstInterior = x0 > 1 ? x0 : 1;
  if (x < interiorEnd && interiorEnd - firstInterior >= 8) {
    x = interiorEnd - 8;
    at(x, [&](float* v, float* uv, float* n) {
      if (PointChunk<false>(row, x, 1, v, uv, n)) MarkNanPointsOf(row, marks, x, 8);
    });
    x = interiorEnd;
  }
  at(x, [&](float* v, float* uv, float* n) { ComputeFastPoints(row, x, x1, v, uv, n, marks); });
}

// The six slot vectors of eight quads: slot s (0..47) belongs to quad s / 6
// (kSlotQuad) and holds a + {0, w + 1, 1, 0, w, w + 1}[s % 6], that is a +
// kSlotBase[s], plus w where kSlotHasWidth[s] is all ones.
alignas(32) constexpr int32_t kSlotBase[6][8] = {
    {0, 1, 1, 0, 0, 1, 1, 2}, {2, 1, 1, 2, 2, 3, 3, 2}, {2, 3, 3, 4, 4, 3, 3, 4},
    {4, 5, 5, 4, 4, 5, 5, 6}, {6, 5, 5, 6, 6, 7, 7, 6}, {6, 7, 7, 8, 8, 7, 7, 8}};
alignas(32) constexpr int32_t kSlotHasWidth[6][8] = {
    {0, -1, 0, 0, -1, -1, 0, -1}, {0, 0, -1, -1, 0, -1, 0, 0}, {-1, -1, 0, -1, 0, 0, -1, -1},
    {0, -1, 0, 0, -1, -1, 0, -1}, {0, 0, -1, -1, 0, -1, 0, 0}, {-1, -1, 0, -1, 0, 0, -1, -1}};
alignas(32) constexpr int32_t kSlotQuad[6][8] = {
    {0, 0, 0, 0, 0, 0, 1, 1}, {1, 1, 1, 1, 2, 2, 2, 2}, {2, 2, 3, 3, 3, 3, 3, 3},
    {4, 4, 4, 4, 4, 4, 5, 5}, {5, 5, 5, 5, 6, 6, 6, 6}, {6, 6, 7, 7, 7, 7, 7, 7}};

inline __m256i Load8(const int32_t* p) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}

// Quads x .. x + 7 (x + 7 <= width - 2).
template <bool Stream>
[[gnu::always_inline]] inline void QuadStep(const FastRow& row, const __m256i (&add)[6], int32_t x,
                                            int32_t* slots) {
  const __m256i bytes =
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row.mask + x)));
  const __m256i drawn =
      _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_and_si256(bytes, _mm256_set1_epi32(1)));
  const __m256i a = _mm256_set1_epi32(row.rowBase + x);
  for (int32_t k = 0; k < 6; ++k) {
    const __m256i keep = _mm256_permutevar8x32_epi32(drawn, Load8(kSlotQuad[k]));
    Store<Stream>(slots + 8 * k, _mm256_and_si256(_mm256_add_epi32(a, add[k]), keep));
  }
}

void ComputeRowQuadsAvx2(const FastRow& row, int32_t x0, int32_t x1, int32_t* slots,
                         int32_t streamPhase) {
  // Wrapping, as the checked path's index arithmetic.
  const __m256i w = _mm256_set1_epi32(row.width);
  __m256i add[6];
  for (int32_t k = 0; k < 6; ++k) {
    add[k] = _mm256_add_epi32(Load8(kSlotBase[k]), _mm256_and_si256(w, Load8(kSlotHasWidth[k])));
  }
  int32_t x = x0;
  if (streamPhase >= 0) {
    int32_t aligned = FirstAligned(x, row.quadBase, streamPhase, 8);
    if (aligned > x1) aligned = x1;
    ComputeFastQuads(row, x, aligned, slots + 6 * (x - x0));
    for (x = aligned; x + 8 <= x1; x += 8) QuadStep<true>(row, add, x, slots + 6 * (x - x0));
  }
  for (; x + 8 <= x1; x += 8) QuadStep<false>(row, add, x, slots + 6 * (x - x0));
  ComputeFastQuads(row, x, x1, slots + 6 * (x - x0));
}

void StoreFenceAvx2() {
  _mm_sfence();
}

constexpr FastKernels kAvx2Kernels{ComputeRowPointsAvx2, ComputeRowQuadsAvx2, StoreFenceAvx2};

}  // namespace

const FastKernels& Avx2Kernels() {
  return kAvx2Kernels;
}

}  // namespace gridmesh

#pragma GCC pop_options
