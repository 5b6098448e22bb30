// The SSE2 kernel (the x86-64 baseline): the row drivers of
// job/fast/fast_point.h over four grid points per vector.
#include <emmintrin.h>

#include "job/fast/fast_kernels.h"
#include "job/fast/fast_point.h"

namespace gridmesh {

namespace {

// The six slot vectors of four quads: slot s (0..23) belongs to quad s / 6
// and holds a + {0, w + 1, 1, 0, w, w + 1}[s % 6], that is a + kSlotBase[s],
// plus w where kSlotHasWidth[s] is all ones.
alignas(16) constexpr int32_t kSlotBase[6][4] = {{0, 1, 1, 0}, {0, 1, 1, 2}, {2, 1, 1, 2},
                                                 {2, 3, 3, 2}, {2, 3, 3, 4}, {4, 3, 3, 4}};
alignas(16) constexpr int32_t kSlotHasWidth[6][4] = {
    {0, -1, 0, 0}, {-1, -1, 0, -1}, {0, 0, -1, -1}, {0, -1, 0, 0}, {-1, -1, 0, -1}, {0, 0, -1, -1}};

struct Sse2Lane {
  using F = __m128;
  using Mask = __m128;
  static constexpr int32_t kLanes = 4;
  static constexpr bool kStreams = true;
  static constexpr int32_t kQuadLanes = 4;

  [[gnu::always_inline]] static F Load(const float* p) { return _mm_loadu_ps(p); }
  [[gnu::always_inline]] static F Splat(float v) { return _mm_set1_ps(v); }
  [[gnu::always_inline]] static F Add(F a, F b) { return _mm_add_ps(a, b); }
  [[gnu::always_inline]] static F Sub(F a, F b) { return _mm_sub_ps(a, b); }
  [[gnu::always_inline]] static F Mul(F a, F b) { return _mm_mul_ps(a, b); }
  [[gnu::always_inline]] static F Div(F a, F b) { return _mm_div_ps(a, b); }
  [[gnu::always_inline]] static F Sqrt(F a) { return _mm_sqrt_ps(a); }
  [[gnu::always_inline]] static F Negate(F a) { return _mm_xor_ps(a, _mm_set1_ps(-0.0f)); }
  [[gnu::always_inline]] static F Columns(int32_t c) {
    return _mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(c), _mm_set_epi32(3, 2, 1, 0)));
  }
  [[gnu::always_inline]] static Mask NoNan() { return _mm_setzero_ps(); }
  [[gnu::always_inline]] static Mask OrUnordered(Mask m, F a, F b) {
    return _mm_or_ps(m, _mm_cmpunord_ps(a, b));
  }
  [[gnu::always_inline]] static bool AnyNan(Mask m) { return _mm_movemask_ps(m) != 0; }

  template <bool Stream>
  [[gnu::always_inline]] static void Store(float* p, F v) {
    if constexpr (Stream) {
      _mm_stream_ps(p, v);
    } else {
      _mm_storeu_ps(p, v);
    }
  }
  template <bool Stream>
  [[gnu::always_inline]] static void Store(int32_t* p, __m128i v) {
    if constexpr (Stream) {
      _mm_stream_si128(reinterpret_cast<__m128i*>(p), v);
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    }
  }
  // (x0..x3), (y0..y3), (z0..z3) -> x0 y0 z0 x1 | y1 z1 x2 y2 | z2 x3 y3 z3.
  template <bool Stream>
  [[gnu::always_inline]] static void StoreFloat3(float* out, F x, F y, F z) {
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
  template <bool Stream>
  [[gnu::always_inline]] static void StoreFloat2(float* out, F u, F v) {
    Store<Stream>(out, _mm_unpacklo_ps(u, v));
    Store<Stream>(out + 4, _mm_unpackhi_ps(u, v));
  }

  struct QuadSetup {
    __m128i add[6];
    // Wrapping, as the checked path's index arithmetic.
    explicit QuadSetup(int32_t width) {
      const __m128i w = _mm_set1_epi32(width);
      for (int32_t k = 0; k < 6; ++k) {
        add[k] = _mm_add_epi32(
            _mm_load_si128(reinterpret_cast<const __m128i*>(kSlotBase[k])),
            _mm_and_si128(w, _mm_load_si128(reinterpret_cast<const __m128i*>(kSlotHasWidth[k]))));
      }
    }
  };
  // Quads x .. x + 3 (x + 3 <= width - 2).
  template <bool Stream>
  [[gnu::always_inline]] static void StoreQuads(const FastRow& row, const QuadSetup& setup,
                                                int32_t x, int32_t* slots) {
    int32_t maskBytes;
    __builtin_memcpy(&maskBytes, row.mask + x, 4);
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
    const __m128i a = _mm_set1_epi32(row.rowBase + x);
    for (int32_t k = 0; k < 6; ++k) {
      Store<Stream>(slots + 4 * k, _mm_and_si128(_mm_add_epi32(a, setup.add[k]), quadOf[k]));
    }
  }
};

void StoreFenceSse2() {
  _mm_sfence();
}

constexpr FastKernels kSse2Kernels = KernelsOf<Sse2Lane>(StoreFenceSse2);

}  // namespace

const FastKernels& Sse2Kernels() {
  return kSse2Kernels;
}

}  // namespace gridmesh
