// The AVX2 kernel: eight grid points per step. Built for AVX2 function by
// function (the target pragma below), so the library as a whole still runs
// on any x86-64; job/fast_path.cpp picks it only when the processor and the
// operating system support AVX2. No FMA: the target names avx2 alone, and
// the library is built with -ffp-contract=off.
#pragma GCC push_options
#pragma GCC target("avx2")

#include <immintrin.h>

#include "job/fast_kernels.h"
#include "job/fast_point.h"

namespace gridmesh {

namespace {

// Points 0..7 in x, y, z -> 24 packed floats. Each 128-bit half is packed as
// four points, then the six halves are put in memory order.
inline void StoreFloat3x8(float* out, __m256 x, __m256 y, __m256 z) {
  const __m256 xy01 = _mm256_unpacklo_ps(x, y);
  const __m256 xy23 = _mm256_unpackhi_ps(x, y);
  const __m256 z0x1 = _mm256_shuffle_ps(z, x, _MM_SHUFFLE(1, 1, 0, 0));
  const __m256 y1z1 = _mm256_shuffle_ps(y, z, _MM_SHUFFLE(1, 1, 1, 1));
  const __m256 z2x3 = _mm256_shuffle_ps(z, x, _MM_SHUFFLE(3, 3, 2, 2));
  const __m256 y3z3 = _mm256_shuffle_ps(y, z, _MM_SHUFFLE(3, 3, 3, 3));
  const __m256 p0 = _mm256_shuffle_ps(xy01, z0x1, _MM_SHUFFLE(2, 0, 1, 0));  // A0 | B0
  const __m256 p1 = _mm256_shuffle_ps(y1z1, xy23, _MM_SHUFFLE(1, 0, 2, 0));  // A1 | B1
  const __m256 p2 = _mm256_shuffle_ps(z2x3, y3z3, _MM_SHUFFLE(2, 0, 2, 0));  // A2 | B2
  _mm256_storeu_ps(out, _mm256_permute2f128_ps(p0, p1, 0x20));               // A0 A1
  _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(p2, p0, 0x30));           // A2 B0
  _mm256_storeu_ps(out + 16, _mm256_permute2f128_ps(p1, p2, 0x31));          // B1 B2
}

// Per-lane constants of the six slot vectors of eight quads: slot s belongs
// to quad s / 6 and holds a + {0, w + 1, 1, 0, w, w + 1}[s % 6].
struct QuadSlots8 {
  __m256i add[6];
  __m256i quad[6];  // s / 6, to pick each lane's mask
};

inline QuadSlots8 MakeQuadSlots8(int32_t width) {
  // Wrapping, as the checked path's index arithmetic: a record too wide for
  // any quad still builds the constants.
  const auto w = static_cast<uint32_t>(width);
  const uint32_t offsets[6] = {0, w + 1, 1, 0, w, w + 1};
  alignas(32) int32_t add[6][8];
  alignas(32) int32_t quad[6][8];
  for (int32_t s = 0; s < 48; ++s) {
    add[s / 8][s % 8] = static_cast<int32_t>(static_cast<uint32_t>(s / 6) + offsets[s % 6]);
    quad[s / 8][s % 8] = s / 6;
  }
  QuadSlots8 slots;
  for (int32_t k = 0; k < 6; ++k) {
    slots.add[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(add[k]));
    slots.quad[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(quad[k]));
  }
  return slots;
}

// Interior points x .. x + 7 (1 <= x, x + 7 <= width - 2).
inline void Step8(const FastRow& row, const QuadSlots8& quadSlots, int32_t x, float* vertices,
                  float* uvs, float* normals, int32_t* triangles) {
  const __m256 sy = _mm256_set1_ps(row.scaleY);
  const __m256 fx = _mm256_cvtepi32_ps(
      _mm256_add_epi32(_mm256_set1_epi32(x), _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0)));

  StoreFloat3x8(vertices, _mm256_mul_ps(fx, _mm256_set1_ps(row.scaleX)),
                _mm256_mul_ps(_mm256_loadu_ps(row.center + x), sy), _mm256_set1_ps(row.vertexZ));
  const __m256 u = _mm256_div_ps(fx, _mm256_set1_ps(row.floatWidth));
  const __m256 v = _mm256_set1_ps(row.uvV);
  const __m256 uv0 = _mm256_unpacklo_ps(u, v);  // points 0 1 | 4 5
  const __m256 uv1 = _mm256_unpackhi_ps(u, v);  // points 2 3 | 6 7
  _mm256_storeu_ps(uvs, _mm256_permute2f128_ps(uv0, uv1, 0x20));
  _mm256_storeu_ps(uvs + 8, _mm256_permute2f128_ps(uv0, uv1, 0x31));

  const __m256 s1 = _mm256_mul_ps(_mm256_loadu_ps(row.below + x - 1), sy);
  const __m256 s2 = _mm256_mul_ps(_mm256_loadu_ps(row.center + x - 1), sy);
  const __m256 s3 = _mm256_mul_ps(_mm256_loadu_ps(row.above + x - 1), sy);
  const __m256 s4 = _mm256_mul_ps(_mm256_loadu_ps(row.below + x + 1), sy);
  const __m256 s5 = _mm256_mul_ps(_mm256_loadu_ps(row.center + x + 1), sy);
  const __m256 s6 = _mm256_mul_ps(_mm256_loadu_ps(row.above + x + 1), sy);
  const __m256 s8 = _mm256_mul_ps(_mm256_loadu_ps(row.below + x), sy);
  const __m256 s11 = _mm256_mul_ps(_mm256_loadu_ps(row.above + x), sy);
  const __m256 minusTwo = _mm256_set1_ps(-2.0f);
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

  const __m256 signBit = _mm256_set1_ps(-0.0f);
  const __m256 nx = _mm256_div_ps(_mm256_xor_ps(tx, signBit), _mm256_set1_ps(row.scaleX));
  const __m256 nz = _mm256_div_ps(_mm256_xor_ps(tz, signBit), _mm256_set1_ps(row.scaleZ));
  const __m256 lengthSquared = _mm256_add_ps(
      _mm256_add_ps(_mm256_mul_ps(nx, nx), _mm256_set1_ps(64.0f)), _mm256_mul_ps(nz, nz));
  const __m256 r = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_sqrt_ps(lengthSquared));
  StoreFloat3x8(normals, _mm256_mul_ps(nx, r), _mm256_mul_ps(_mm256_set1_ps(8.0f), r),
                _mm256_mul_ps(nz, r));

  if (triangles == nullptr) return;
  const __m256i bytes =
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row.mask + x)));
  const __m256i drawn =
      _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_and_si256(bytes, _mm256_set1_epi32(1)));
  const __m256i a = _mm256_set1_epi32(row.rowBase + x);
  auto* out = reinterpret_cast<__m256i*>(triangles);
  for (int32_t k = 0; k < 6; ++k) {
    const __m256i keep = _mm256_permutevar8x32_epi32(drawn, quadSlots.quad[k]);
    _mm256_storeu_si256(out + k, _mm256_and_si256(_mm256_add_epi32(a, quadSlots.add[k]), keep));
  }
}

void ComputeRowBlockAvx2(const FastRow& row, int32_t x0, int32_t x1, float* vertices, float* uvs,
                         float* normals, int32_t* triangles) {
  int32_t x = x0;
  if (x == 0) {
    ComputeFastPoint(row, 0, vertices, uvs, normals, row.mask != nullptr ? triangles : nullptr);
    x = 1;
  }
  const QuadSlots8 quadSlots = MakeQuadSlots8(row.width);
  const int32_t interiorEnd = x1 < row.width - 1 ? x1 : row.width - 1;
  for (; x + 8 <= interiorEnd; x += 8) {
    const int32_t k = x - x0;
    Step8(row, quadSlots, x, vertices + 3 * k, uvs + 2 * k, normals + 3 * k,
          row.mask != nullptr ? triangles + 6 * k : nullptr);
  }
  const int32_t k = x - x0;
  ComputeFastPoints(row, x, x1, vertices + 3 * k, uvs + 2 * k, normals + 3 * k,
                    row.mask != nullptr ? triangles + 6 * k : nullptr);
}

void StreamLinesAvx2(void* dst, const void* src, int32_t lines) {
  auto* out = static_cast<__m256i*>(dst);
  const auto* in = static_cast<const __m256i*>(src);
  for (int32_t n = 0; n < 2 * lines; n += 2) {
    _mm256_stream_si256(out + n, _mm256_load_si256(in + n));
    _mm256_stream_si256(out + n + 1, _mm256_load_si256(in + n + 1));
  }
}

void StoreFenceAvx2() {
  _mm_sfence();
}

constexpr FastKernels kAvx2Kernels{ComputeRowBlockAvx2, StreamLinesAvx2, StoreFenceAvx2, 8};

}  // namespace

const FastKernels& Avx2Kernels() {
  return kAvx2Kernels;
}

}  // namespace gridmesh

#pragma GCC pop_options
