// The SSE2 kernel (the x86-64 baseline): four grid points per step.
#include <emmintrin.h>

#include "job/fast_kernels.h"
#include "job/fast_point.h"

namespace gridmesh {

namespace {

// (x0..x3), (y0..y3), (z0..z3) -> x0 y0 z0 x1 | y1 z1 x2 y2 | z2 x3 y3 z3.
inline void StoreFloat3x4(float* out, __m128 x, __m128 y, __m128 z) {
  const __m128 xy01 = _mm_unpacklo_ps(x, y);                          // x0 y0 x1 y1
  const __m128 xy23 = _mm_unpackhi_ps(x, y);                          // x2 y2 x3 y3
  const __m128 z0x1 = _mm_shuffle_ps(z, x, _MM_SHUFFLE(1, 1, 0, 0));  // z0 z0 x1 x1
  const __m128 y1z1 = _mm_shuffle_ps(y, z, _MM_SHUFFLE(1, 1, 1, 1));  // y1 y1 z1 z1
  const __m128 z2x3 = _mm_shuffle_ps(z, x, _MM_SHUFFLE(3, 3, 2, 2));  // z2 z2 x3 x3
  const __m128 y3z3 = _mm_shuffle_ps(y, z, _MM_SHUFFLE(3, 3, 3, 3));  // y3 y3 z3 z3
  _mm_storeu_ps(out, _mm_shuffle_ps(xy01, z0x1, _MM_SHUFFLE(2, 0, 1, 0)));
  _mm_storeu_ps(out + 4, _mm_shuffle_ps(y1z1, xy23, _MM_SHUFFLE(1, 0, 2, 0)));
  _mm_storeu_ps(out + 8, _mm_shuffle_ps(z2x3, y3z3, _MM_SHUFFLE(2, 0, 2, 0)));
}

// Per-lane constants of the six slot vectors of four quads: slot s belongs
// to quad s / 6 and holds a + {0, w + 1, 1, 0, w, w + 1}[s % 6].
struct QuadSlots4 {
  __m128i add[6];
};

inline QuadSlots4 MakeQuadSlots4(int32_t width) {
  // Wrapping, as the checked path's index arithmetic: a record too wide for
  // any quad still builds the constants.
  const auto w = static_cast<uint32_t>(width);
  const uint32_t offsets[6] = {0, w + 1, 1, 0, w, w + 1};
  alignas(16) int32_t lanes[6][4];
  for (int32_t s = 0; s < 24; ++s)
    lanes[s / 4][s % 4] = static_cast<int32_t>(static_cast<uint32_t>(s / 6) + offsets[s % 6]);
  QuadSlots4 slots;
  for (int32_t k = 0; k < 6; ++k) {
    slots.add[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes[k]));
  }
  return slots;
}

// Interior points x .. x + 3 (1 <= x, x + 3 <= width - 2): every neighbour
// lies inside the row and every point is a quad's first corner.
inline void Step4(const FastRow& row, const QuadSlots4& quadSlots, int32_t x, float* vertices,
                  float* uvs, float* normals, int32_t* triangles) {
  const __m128 sy = _mm_set1_ps(row.scaleY);
  const __m128 fx = _mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(x), _mm_set_epi32(3, 2, 1, 0)));

  StoreFloat3x4(vertices, _mm_mul_ps(fx, _mm_set1_ps(row.scaleX)),
                _mm_mul_ps(_mm_loadu_ps(row.center + x), sy), _mm_set1_ps(row.vertexZ));
  const __m128 u = _mm_div_ps(fx, _mm_set1_ps(row.floatWidth));
  const __m128 v = _mm_set1_ps(row.uvV);
  _mm_storeu_ps(uvs, _mm_unpacklo_ps(u, v));
  _mm_storeu_ps(uvs + 4, _mm_unpackhi_ps(u, v));

  const __m128 s1 = _mm_mul_ps(_mm_loadu_ps(row.below + x - 1), sy);
  const __m128 s2 = _mm_mul_ps(_mm_loadu_ps(row.center + x - 1), sy);
  const __m128 s3 = _mm_mul_ps(_mm_loadu_ps(row.above + x - 1), sy);
  const __m128 s4 = _mm_mul_ps(_mm_loadu_ps(row.below + x + 1), sy);
  const __m128 s5 = _mm_mul_ps(_mm_loadu_ps(row.center + x + 1), sy);
  const __m128 s6 = _mm_mul_ps(_mm_loadu_ps(row.above + x + 1), sy);
  const __m128 s8 = _mm_mul_ps(_mm_loadu_ps(row.below + x), sy);
  const __m128 s11 = _mm_mul_ps(_mm_loadu_ps(row.above + x), sy);
  const __m128 minusTwo = _mm_set1_ps(-2.0f);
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

  const __m128 signBit = _mm_set1_ps(-0.0f);
  const __m128 nx = _mm_div_ps(_mm_xor_ps(tx, signBit), _mm_set1_ps(row.scaleX));
  const __m128 nz = _mm_div_ps(_mm_xor_ps(tz, signBit), _mm_set1_ps(row.scaleZ));
  const __m128 lengthSquared =
      _mm_add_ps(_mm_add_ps(_mm_mul_ps(nx, nx), _mm_set1_ps(64.0f)), _mm_mul_ps(nz, nz));
  const __m128 r = _mm_div_ps(_mm_set1_ps(1.0f), _mm_sqrt_ps(lengthSquared));
  StoreFloat3x4(normals, _mm_mul_ps(nx, r), _mm_mul_ps(_mm_set1_ps(8.0f), r), _mm_mul_ps(nz, r));

  if (triangles == nullptr) return;
  int32_t maskBytes;
  __builtin_memcpy(&maskBytes, row.mask + x, 4);
  const __m128i zero = _mm_setzero_si128();
  __m128i drawn = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(maskBytes), zero), zero);
  drawn = _mm_sub_epi32(zero, _mm_and_si128(drawn, _mm_set1_epi32(1)));  // 0 or all ones
  const __m128i a = _mm_set1_epi32(row.rowBase + x);
  const __m128i quadOf[6] = {
      _mm_shuffle_epi32(drawn, _MM_SHUFFLE(0, 0, 0, 0)),
      _mm_shuffle_epi32(drawn, _MM_SHUFFLE(1, 1, 0, 0)),
      _mm_shuffle_epi32(drawn, _MM_SHUFFLE(1, 1, 1, 1)),
      _mm_shuffle_epi32(drawn, _MM_SHUFFLE(2, 2, 2, 2)),
      _mm_shuffle_epi32(drawn, _MM_SHUFFLE(3, 3, 2, 2)),
      _mm_shuffle_epi32(drawn, _MM_SHUFFLE(3, 3, 3, 3)),
  };
  auto* out = reinterpret_cast<__m128i*>(triangles);
  for (int32_t k = 0; k < 6; ++k) {
    _mm_storeu_si128(out + k, _mm_and_si128(_mm_add_epi32(a, quadSlots.add[k]), quadOf[k]));
  }
}

void ComputeRowBlockSse2(const FastRow& row, int32_t x0, int32_t x1, float* vertices, float* uvs,
                         float* normals, int32_t* triangles) {
  int32_t x = x0;
  if (x == 0) {
    ComputeFastPoint(row, 0, vertices, uvs, normals, row.mask != nullptr ? triangles : nullptr);
    x = 1;
  }
  const QuadSlots4 quadSlots = MakeQuadSlots4(row.width);
  const int32_t interiorEnd = x1 < row.width - 1 ? x1 : row.width - 1;
  for (; x + 4 <= interiorEnd; x += 4) {
    const int32_t k = x - x0;
    Step4(row, quadSlots, x, vertices + 3 * k, uvs + 2 * k, normals + 3 * k,
          row.mask != nullptr ? triangles + 6 * k : nullptr);
  }
  const int32_t k = x - x0;
  ComputeFastPoints(row, x, x1, vertices + 3 * k, uvs + 2 * k, normals + 3 * k,
                    row.mask != nullptr ? triangles + 6 * k : nullptr);
}

void StreamLinesSse2(void* dst, const void* src, int32_t lines) {
  auto* out = static_cast<__m128i*>(dst);
  const auto* in = static_cast<const __m128i*>(src);
  for (int32_t n = 0; n < 4 * lines; n += 4) {
    _mm_stream_si128(out + n, _mm_load_si128(in + n));
    _mm_stream_si128(out + n + 1, _mm_load_si128(in + n + 1));
    _mm_stream_si128(out + n + 2, _mm_load_si128(in + n + 2));
    _mm_stream_si128(out + n + 3, _mm_load_si128(in + n + 3));
  }
}

void StoreFenceSse2() {
  _mm_sfence();
}

constexpr FastKernels kSse2Kernels{ComputeRowBlockSse2, StreamLinesSse2, StoreFenceSse2, 4};

}  // namespace

const FastKernels& Sse2Kernels() {
  return kSse2Kernels;
}

}  // namespace gridmesh
