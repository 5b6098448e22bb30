// The AVX2 kernel: the row drivers of job/fast/fast_point.h over eight grid
// points per vector. Built for AVX2 function by function (the target
// pragma below, which also covers every template of job/fast/fast_point.h
// instantiated here), so the library as a whole still runs on any x86-64;
// job/fast/fast_path.cpp picks it only when the processor and the operating
// system support AVX2. No FMA: the target names avx2 alone, and the library
// is built with -ffp-contract=off.
#pragma GCC push_options
#pragma GCC target("avx2")

#include <immintrin.h>

#include "job/fast/fast_kernels.h"
#include "job/fast/fast_point.h"

namespace gridmesh {

namespace {

// Points 0..7 in x, y, z -> 24 packed floats: each input is permuted once
// so that every output vector is a blend of the three.
alignas(32) constexpr int32_t kSpreadX[8] = {0, 3, 6, 1, 4, 7, 2, 5};
alignas(32) constexpr int32_t kSpreadY[8] = {5, 0, 3, 6, 1, 4, 7, 2};
alignas(32) constexpr int32_t kSpreadZ[8] = {2, 5, 0, 3, 6, 1, 4, 7};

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

[[gnu::always_inline]] inline __m256i Load8(const int32_t* p) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}

struct Avx2Lane {
  using F = __m256;
  using Mask = __m256;
  static constexpr int32_t kLanes = 8;
  static constexpr bool kStreams = true;
  static constexpr int32_t kQuadLanes = 8;

  [[gnu::always_inline]] static F Load(const float* p) { return _mm256_loadu_ps(p); }
  [[gnu::always_inline]] static F Splat(float v) { return _mm256_set1_ps(v); }
  [[gnu::always_inline]] static F Add(F a, F b) { return _mm256_add_ps(a, b); }
  [[gnu::always_inline]] static F Sub(F a, F b) { return _mm256_sub_ps(a, b); }
  [[gnu::always_inline]] static F Mul(F a, F b) { return _mm256_mul_ps(a, b); }
  [[gnu::always_inline]] static F Div(F a, F b) { return _mm256_div_ps(a, b); }
  [[gnu::always_inline]] static F Sqrt(F a) { return _mm256_sqrt_ps(a); }
  [[gnu::always_inline]] static F Negate(F a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f)); }
  [[gnu::always_inline]] static F Columns(int32_t c) {
    return _mm256_cvtepi32_ps(
        _mm256_add_epi32(_mm256_set1_epi32(c), _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0)));
  }
  [[gnu::always_inline]] static Mask NoNan() { return _mm256_setzero_ps(); }
  [[gnu::always_inline]] static Mask OrUnordered(Mask m, F a, F b) {
    return _mm256_or_ps(m, _mm256_cmp_ps(a, b, _CMP_UNORD_Q));
  }
  [[gnu::always_inline]] static bool AnyNan(Mask m) { return _mm256_movemask_ps(m) != 0; }

  template <bool Stream>
  [[gnu::always_inline]] static void Store(float* p, F v) {
    if constexpr (Stream) {
      _mm256_stream_ps(p, v);
    } else {
      _mm256_storeu_ps(p, v);
    }
  }
  template <bool Stream>
  [[gnu::always_inline]] static void Store(int32_t* p, __m256i v) {
    if constexpr (Stream) {
      _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v);
    } else {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
    }
  }
  template <bool Stream>
  [[gnu::always_inline]] static void StoreFloat3(float* out, F x, F y, F z) {
    const __m256 xs = _mm256_permutevar8x32_ps(x, Load8(kSpreadX));
    const __m256 ys = _mm256_permutevar8x32_ps(y, Load8(kSpreadY));
    const __m256 zs = _mm256_permutevar8x32_ps(z, Load8(kSpreadZ));
    // Lanes 0, 3, 6 of out[0] are x, of out[8] z, of out[16] y; and so on.
    Store<Stream>(out, _mm256_blend_ps(_mm256_blend_ps(xs, ys, 0x92), zs, 0x24));
    Store<Stream>(out + 8, _mm256_blend_ps(_mm256_blend_ps(zs, xs, 0x92), ys, 0x24));
    Store<Stream>(out + 16, _mm256_blend_ps(_mm256_blend_ps(ys, zs, 0x92), xs, 0x24));
  }
  template <bool Stream>
  [[gnu::always_inline]] static void StoreFloat2(float* out, F u, F v) {
    const __m256 uv0 = _mm256_unpacklo_ps(u, v);  // points 0 1 | 4 5
    const __m256 uv1 = _mm256_unpackhi_ps(u, v);  // points 2 3 | 6 7
    Store<Stream>(out, _mm256_permute2f128_ps(uv0, uv1, 0x20));
    Store<Stream>(out + 8, _mm256_permute2f128_ps(uv0, uv1, 0x31));
  }

  struct QuadSetup {
    __m256i add[6];
    // Wrapping, as the checked path's index arithmetic.
    explicit QuadSetup(int32_t width) {
      const __m256i w = _mm256_set1_epi32(width);
      for (int32_t k = 0; k < 6; ++k) {
        add[k] =
            _mm256_add_epi32(Load8(kSlotBase[k]), _mm256_and_si256(w, Load8(kSlotHasWidth[k])));
      }
    }
  };
  // Quads x .. x + 7 (x + 7 <= width - 2).
  template <bool Stream>
  [[gnu::always_inline]] static void StoreQuads(const FastRow& row, const QuadSetup& setup,
                                                int32_t x, int32_t* slots) {
    const __m256i bytes =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row.mask + x)));
    const __m256i drawn =
        _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_and_si256(bytes, _mm256_set1_epi32(1)));
    const __m256i a = _mm256_set1_epi32(row.rowBase + x);
    for (int32_t k = 0; k < 6; ++k) {
      const __m256i keep = _mm256_permutevar8x32_epi32(drawn, Load8(kSlotQuad[k]));
      Store<Stream>(slots + 8 * k, _mm256_and_si256(_mm256_add_epi32(a, setup.add[k]), keep));
    }
  }
};

void StoreFenceAvx2() {
  _mm_sfence();
}

constexpr FastKernels kAvx2Kernels = KernelsOf<Avx2Lane>(StoreFenceAvx2);

}  // namespace

const FastKernels& Avx2Kernels() {
  return kAvx2Kernels;
}

}  // namespace gridmesh

#pragma GCC pop_options
