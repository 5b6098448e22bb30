// The NEON kernel (AArch64): the row drivers of job/fast/fast_point.h over
// four grid points per vector. NEON's division and square root are
// correctly rounded, and the library is built with -ffp-contract=off, so no
// multiply-add is fused. Stores are ordinary (AArch64 has no non-temporal
// store of a whole vector register pair that this kernel would gain from;
// see docs/performance.md).
#include <arm_neon.h>

#include "job/fast/fast_kernels.h"
#include "job/fast/fast_point.h"

namespace gridmesh {

namespace {

// The six slot vectors of four quads: slot s (0..23) belongs to quad s / 6
// and holds a + {0, w + 1, 1, 0, w, w + 1}[s % 6], that is a + kSlotBase[s],
// plus w where kSlotHasWidth[s] is all ones.
constexpr int32_t kSlotBase[6][4] = {{0, 1, 1, 0}, {0, 1, 1, 2}, {2, 1, 1, 2},
                                     {2, 3, 3, 2}, {2, 3, 3, 4}, {4, 3, 3, 4}};
constexpr int32_t kSlotHasWidth[6][4] = {{0, -1, 0, 0}, {-1, -1, 0, -1}, {0, 0, -1, -1},
                                         {0, -1, 0, 0}, {-1, -1, 0, -1}, {0, 0, -1, -1}};

struct NeonLane {
  using F = float32x4_t;
  using Mask = uint32x4_t;
  static constexpr int32_t kLanes = 4;
  static constexpr bool kStreams = false;
  static constexpr int32_t kQuadLanes = 4;

  [[gnu::always_inline]] static F Load(const float* p) { return vld1q_f32(p); }
  [[gnu::always_inline]] static F Splat(float v) { return vdupq_n_f32(v); }
  [[gnu::always_inline]] static F Add(F a, F b) { return vaddq_f32(a, b); }
  [[gnu::always_inline]] static F Sub(F a, F b) { return vsubq_f32(a, b); }
  [[gnu::always_inline]] static F Mul(F a, F b) { return vmulq_f32(a, b); }
  [[gnu::always_inline]] static F Div(F a, F b) { return vdivq_f32(a, b); }
  [[gnu::always_inline]] static F Sqrt(F a) { return vsqrtq_f32(a); }
  [[gnu::always_inline]] static F Negate(F a) { return vnegq_f32(a); }
  [[gnu::always_inline]] static F Columns(int32_t c) {
    const int32_t lanes[4] = {0, 1, 2, 3};
    return vcvtq_f32_s32(vaddq_s32(vdupq_n_s32(c), vld1q_s32(lanes)));
  }
  [[gnu::always_inline]] static Mask NoNan() { return vdupq_n_u32(0); }
  // All ones in the lanes where a or b is a NaN.
  [[gnu::always_inline]] static Mask OrUnordered(Mask m, F a, F b) {
    return vorrq_u32(m, vmvnq_u32(vandq_u32(vceqq_f32(a, a), vceqq_f32(b, b))));
  }
  [[gnu::always_inline]] static bool AnyNan(Mask m) { return vmaxvq_u32(m) != 0; }

  template <bool Stream>
  [[gnu::always_inline]] static void Store(float* out, F v) {
    vst1q_f32(out, v);
  }
  template <bool Stream>
  [[gnu::always_inline]] static void StoreFloat3(float* out, F x, F y, F z) {
    float32x4x3_t packed;
    packed.val[0] = x;
    packed.val[1] = y;
    packed.val[2] = z;
    vst3q_f32(out, packed);
  }
  template <bool Stream>
  [[gnu::always_inline]] static void StoreFloat2(float* out, F u, F v) {
    float32x4x2_t packed;
    packed.val[0] = u;
    packed.val[1] = v;
    vst2q_f32(out, packed);
  }

  struct QuadSetup {
    int32x4_t add[6];
    // Wrapping, as the checked path's index arithmetic.
    explicit QuadSetup(int32_t width) {
      const int32x4_t w = vdupq_n_s32(width);
      for (int32_t k = 0; k < 6; ++k) {
        add[k] = vaddq_s32(vld1q_s32(kSlotBase[k]), vandq_s32(w, vld1q_s32(kSlotHasWidth[k])));
      }
    }
  };
  // Quads x .. x + 3 (x + 3 <= width - 2).
  template <bool Stream>
  [[gnu::always_inline]] static void StoreQuads(const FastRow& row, const QuadSetup& setup,
                                                int32_t x, int32_t* slots) {
    uint32_t maskBytes;
    __builtin_memcpy(&maskBytes, row.mask + x, 4);
    const uint16x8_t widened = vmovl_u8(vcreate_u8(maskBytes));
    const uint32x4_t bytes = vmovl_u16(vget_low_u16(widened));
    const int32x4_t drawn = vnegq_s32(vreinterpretq_s32_u32(vandq_u32(bytes, vdupq_n_u32(1))));
    const int32x4_t quadOf[6] = {
        vdupq_laneq_s32(drawn, 0), vzip1q_s32(drawn, drawn), vdupq_laneq_s32(drawn, 1),
        vdupq_laneq_s32(drawn, 2), vzip2q_s32(drawn, drawn), vdupq_laneq_s32(drawn, 3),
    };
    const int32x4_t a = vdupq_n_s32(row.rowBase + x);
    for (int32_t k = 0; k < 6; ++k) {
      vst1q_s32(slots + 4 * k, vandq_s32(vaddq_s32(a, setup.add[k]), quadOf[k]));
    }
  }
};

constexpr FastKernels kNeonKernels = KernelsOf<NeonLane>(nullptr);

}  // namespace

const FastKernels& NeonKernels() {
  return kNeonKernels;
}

}  // namespace gridmesh
