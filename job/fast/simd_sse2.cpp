// The SSE2 kernel (the x86-64 baseline): four grid points per vector, in
// chunks of up to sixteen vectors.
#include <emmintrin.h>

#include "job/fast/fast_kernels.h"
#include "job/fast/fast_point.h"

namespace gridmesh {

namespace {

template <bool Stream>
[[gnu::always_inline]] inline void Store(float* p, __m128 v) {
  if constexpr (Stream) {
    _mm_stream_ps(p, v);
  } else {
    _mm_storeu_ps(p, v);
  }
}

template <bool Stream>
[[gnu::always_inline]] inline void Store(int32_t* p, __m128i v) {
  if constexpr (Stream) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(p), v);
  } else {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  }
}

// (x0..x3), (y0..y3), (z0..z3) -> x0 y0 z0 x1 | y1 z1 x2 y2 | z2 x3 y3 z3.
template <bool Stream>
[[gnu::always_inline]] inline void StoreFloat3x4(float* out, __m128 x, __m128 y, __m128 z) {
  const __m128 xy01 = _mm_unpacklo_ps(x, y);                          // x0 y0 x1 y1
  const __m128 xy23 = _mm_unpackhi_ps(x, y);                          // x2 y2 x3 y3
  const __m128 z0x1 = _mm_shuffle_ps(z, x, _MM_SHUFFLE(1, 1, 0, 0));  // z0 z0 x1 x1
  const __m128 y1z1 = _mm_shuffle_ps(y, z, _MM_SHUFFLE(1, 1, 1, 1));  // y1 y1 z1 z1
  const __m128 z2x3 = _mm_shuffle_ps(z, x, _MM_SHUFFLE(3, 3, 2, 2));  // z2 z2 x3 x3
  const __m128 y3z3 = _mm_shuffle_ps(y, z, _MM_SHUFFLE(3, 3, 3, 3));  // y3 y3 z3 z3
  Store<Stream>(out, _mm_shuffle_ps(xy01, z0x1, _MM_SHUFFLE(2, 0, 1, 0)));
  Store<Stream>(out + 4, _mm_shuffle_ps(y1z1, xy23, _MM_SHUFFLE(1, 0, 2, 0)));
  Store<Stream>(out + 8, _mm_shuffle_ps(z2x3, y3z3, _MM_SHUFFLE(2, 0, 2, 0)));
}

// Vectors of four points per chunk.
constexpr int32_t kChunkGroups = 16;

// Interior points x .. x + 4 * groups - 1 (1 <= x, the last at most
// width - 2, groups <= kChunkGroups), in two passes with short dependency
// chains, as the AVX2 kernel: the sums and the two divisions with the
// vertices and uvs, then the length, its reciprocal and the normals.
// Returns whether a normal of the chunk holds a NaN.
template <bool Stream>
[[gnu::always_inline]] inline bool PointChunk(const FastRow& row, int32_t x, int32_t groups,
                                              float* vertices, float* uvs, float* normals) {
  const __m128 sy = _mm_set1_ps(row.scaleY);
  const __m128 sx = _mm_set1_ps(row.scaleX);
  const __m128 sz = _mm_set1_ps(row.scaleZ);
  const __m128 minusTwo = _mm_set1_ps(-2.0f);
  const __m128 signBit = _mm_set1_ps(-0.0f);
  __m128 nx[kChunkGroups], nz[kChunkGroups];
  for (int32_t g = 0; g < groups; ++g) {
    const int32_t c = x + 4 * g;
    const __m128 s1 = _mm_mul_ps(_mm_loadu_ps(row.below + c - 1), sy);
    const __m128 s2 = _mm_mul_ps(_mm_loadu_ps(row.center + c - 1), sy);
    const __m128 s3 = _mm_mul_ps(_mm_loadu_ps(row.above + c - 1), sy);
    const __m128 s4 = _mm_mul_ps(_mm_loadu_ps(row.below + c + 1), sy);
    const __m128 s5 = _mm_mul_ps(_mm_loadu_ps(row.center + c + 1), sy);
    const __m128 s6 = _mm_mul_ps(_mm_loadu_ps(row.above + c + 1), sy);
    const __m128 s8 = _mm_mul_ps(_mm_loadu_ps(row.below + c), sy);
    const __m128 s11 = _mm_mul_ps(_mm_loadu_ps(row.above + c), sy);
    __m128 tx = _mm_sub_ps(_mm_mul_ps(s2, minusTwo), s1);
    tx = _mm_sub_ps(tx, s3);
    tx = _mm_add_ps(tx, s4);
    tx = _mm_add_ps(tx, _mm_add_ps(s5, s5));
    tx = _mm_add_ps(tx, s6);
    __m128 tz = _mm_sub_ps(_mm_mul_ps(s8, minusTwo), s1);
    tz = _mm_sub_ps(tz, s4);
    tz = _mm_add_ps(tz, s3);
    tz = _mm_add_ps(tz, _mm_add_ps(s11, s11));
    tz = _mm_add_ps(tz, s6);
    nx[g] = _mm_div_ps(_mm_xor_ps(tx, signBit), sx);
    nz[g] = _mm_div_ps(_mm_xor_ps(tz, signBit), sz);

    // Vertices and uvs need none of the above: their stores go out while
    // the divisions run.
    const __m128 fx = _mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(c), _mm_set_epi32(3, 2, 1, 0)));
    StoreFloat3x4<Stream>(vertices + 12 * g, _mm_mul_ps(fx, sx),
                          _mm_mul_ps(_mm_loadu_ps(row.center + c), sy), _mm_set1_ps(row.vertexZ));
    const __m128 u = _mm_div_ps(fx, _mm_set1_ps(row.floatWidth));
    const __m128 v = _mm_set1_ps(row.uvV);
    Store<Stream>(uvs + 8 * g, _mm_unpacklo_ps(u, v));
    Store<Stream>(uvs + 8 * g + 4, _mm_unpackhi_ps(u, v));
  }
  __m128 nan = _mm_setzero_ps();
  for (int32_t g = 0; g < groups; ++g) {
    const __m128 lengthSquared = _mm_add_ps(
        _mm_add_ps(_mm_mul_ps(nx[g], nx[g]), _mm_set1_ps(64.0f)), _mm_mul_ps(nz[g], nz[g]));
    const __m128 r = _mm_div_ps(_mm_set1_ps(1.0f), _mm_sqrt_ps(lengthSquared));
    const __m128 normalX = _mm_mul_ps(nx[g], r);
    const __m128 normalZ = _mm_mul_ps(nz[g], r);
    StoreFloat3x4<Stream>(normals + 12 * g, normalX, _mm_mul_ps(_mm_set1_ps(8.0f), r), normalZ);
    // A NaN normalY (a NaN r) makes normalX one too.
    nan = _mm_or_ps(nan, _mm_cmpunord_ps(normalX, normalZ));
  }
  return _mm_movemask_ps(nan) != 0;
}

void ComputeRowPointsSse2(const FastRow& row, int32_t x0, int32_t x1, float* vertices, float* uvs,
                          float* normals, int32_t streamPhase, uint64_t* nanPoints) {
  const NanMarks marks{nanPoints, x0};
  const auto at = [&](int32_t column, auto step) {
    const int32_t k = column - x0;
    step(vertices + 3 * k, uvs + 2 * k, normals + 3 * k);
  };
  // Ordinary stores for the interior columns x .. end - 1, whole vectors.
  const auto ordinary = [&](int32_t& x, int32_t end) {
    while (x + 4 <= end) {
      const int32_t groups = (end - x) / 4 < kChunkGroups ? (end - x) / 4 : kChunkGroups;
      at(x, [&](float* v, float* uv, float* n) {
        if (PointChunk<false>(row, x, groups, v, uv, n)) MarkNanPointsOf(row, marks, x, 4 * groups);
      });
      x += 4 * groups;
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
      const int32_t lines = (interiorEnd - x) / 16;
      const int32_t groups = 4 * lines < kChunkGroups ? 4 * lines : kChunkGroups;
      at(x, [&](float* v, float* uv, float* n) {
        if (PointChunk<true>(row, x, groups, v, uv, n)) MarkNanPointsOf(row, marks, x, 4 * groups);
      });
      x += 4 * groups;
    }
  }
  ordinary(x, interiorEnd);
  at(x, [&](float* v, float* uv, float* n) { ComputeFastPoints(row, x, x1, v, uv, n, marks); });
}

// The six slot vectors of four quads: slot s (0..23) belongs to quad s / 6
// and holds a + {0, w + 1, 1, 0, w, w + 1}[s % 6], that is a + kSlotBase[s],
// plus w where kSlotHasWidth[s] is all ones.
alignas(16) constexpr int32_t kSlotBase[6][4] = {{0, 1, 1, 0}, {0, 1, 1, 2}, {2, 1, 1, 2},
                                                 {2, 3, 3, 2}, {2, 3, 3, 4}, {4, 3, 3, 4}};
alignas(16) constexpr int32_t kSlotHasWidth[6][4] = {
    {0, -1, 0, 0}, {-1, -1, 0, -1}, {0, 0, -1, -1}, {0, -1, 0, 0}, {-1, -1, 0, -1}, {0, 0, -1, -1}};

inline __m128i Load4(const int32_t* p) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
}

// Quads x .. x + 4 * Groups - 1 (the last at most width - 2).
template <int Groups, bool Stream>
[[gnu::always_inline]] inline void QuadSteps(const FastRow& row, const __m128i (&add)[6], int32_t x,
                                             int32_t* slots) {
  for (int g = 0; g < Groups; ++g) {
    const int32_t c = x + 4 * g;
    int32_t maskBytes;
    __builtin_memcpy(&maskBytes, row.mask + c, 4);
    const __m128i zero = _mm_setzero_si128();
    __m128i drawn = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(maskBytes), zero), zero);
    drawn = _mm_sub_epi32(zero, _mm_and_si128(drawn, _mm_set1_epi32(1)));  // 0 or all ones
    const __m128i quadOf[6] = {
        _mm_shuffle_epi32(drawn, _MM_SHUFFLE(0, 0, 0, 0)),
        _mm_shuffle_epi32(drawn, _MM_SHUFFLE(1, 1, 0, 0)),
        _mm_shuffle_epi32(drawn, _MM_SHUFFLE(1, 1, 1, 1)),
        _mm_shuffle_epi32(drawn, _MM_SHUFFLE(2, 2, 2, 2)),
        _mm_shuffle_epi32(drawn, _MM_SHUFFLE(3, 3, 2, 2)),
        _mm_shuffle_epi32(drawn, _MM_SHUFFLE(3, 3, 3, 3)),
    };
    const __m128i a = _mm_set1_epi32(row.rowBase + c);
    for (int32_t k = 0; k < 6; ++k) {
      Store<Stream>(slots + 24 * g + 4 * k, _mm_and_si128(_mm_add_epi32(a, add[k]), quadOf[k]));
    }
  }
}

void ComputeRowQuadsSse2(const FastRow& row, int32_t x0, int32_t x1, int32_t* slots,
                         int32_t streamPhase) {
  const __m128i w = _mm_set1_epi32(row.width);
  __m128i add[6];
  for (int32_t k = 0; k < 6; ++k) {
    add[k] = _mm_add_epi32(Load4(kSlotBase[k]), _mm_and_si128(w, Load4(kSlotHasWidth[k])));
  }
  int32_t x = x0;
  if (streamPhase >= 0) {
    int32_t aligned = FirstAligned(x, row.quadBase, streamPhase, 8);
    if (aligned > x1) aligned = x1;
    ComputeFastQuads(row, x, aligned, slots + 6 * (x - x0));
    for (x = aligned; x + 8 <= x1; x += 8) QuadSteps<2, true>(row, add, x, slots + 6 * (x - x0));
  }
  for (; x + 4 <= x1; x += 4) QuadSteps<1, false>(row, add, x, slots + 6 * (x - x0));
  ComputeFastQuads(row, x, x1, slots + 6 * (x - x0));
}

void StoreFenceSse2() {
  _mm_sfence();
}

constexpr FastKernels kSse2Kernels{ComputeRowPointsSse2, ComputeRowQuadsSse2, StoreFenceSse2};

}  // namespace

const FastKernels& Sse2Kernels() {
  return kSse2Kernels;
}

}  // namespace gridmesh
