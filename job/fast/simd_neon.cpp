// The NEON kernel (AArch64): four grid points per vector, two vectors side
// by side. NEON's division and square root are correctly rounded, and the
// library is built with -ffp-contract=off, so no multiply-add is fused.
// Stores are ordinary (AArch64 has no non-temporal store of a whole vector
// register pair that this kernel would gain from; see docs/performance.md).
#include <arm_neon.h>

#include "job/fast/fast_kernels.h"
#include "job/fast/fast_point.h"

namespace gridmesh {

namespace {

// Interior points x .. x + 4 * Groups - 1 (1 <= x, the last at most
// width - 2), the groups of four side by side. Returns bit j set for each
// point x + j whose normal holds a NaN.
template <int Groups>
[[gnu::always_inline]] inline uint64_t PointSteps(const FastRow& row, int32_t x, float* vertices,
                                                  float* uvs, float* normals) {
  const float32x4_t sy = vdupq_n_f32(row.scaleY);
  const float32x4_t sx = vdupq_n_f32(row.scaleX);
  const float32x4_t sz = vdupq_n_f32(row.scaleZ);
  const float32x4_t minusTwo = vdupq_n_f32(-2.0f);
  const int32_t laneValues[4] = {0, 1, 2, 3};
  const int32x4_t lane = vld1q_s32(laneValues);
  float32x4_t nx[Groups], nz[Groups], r[Groups];
  const uint32_t laneBitValues[4] = {1, 2, 4, 8};
  const uint32x4_t laneBit = vld1q_u32(laneBitValues);
  // All ones in the lanes that hold a NaN.
  const auto nanLanes = [](float32x4_t v) { return vmvnq_u32(vceqq_f32(v, v)); };
  uint64_t nanBits = 0;
  for (int g = 0; g < Groups; ++g) {
    const int32_t c = x + 4 * g;
    const float32x4_t s1 = vmulq_f32(vld1q_f32(row.below + c - 1), sy);
    const float32x4_t s2 = vmulq_f32(vld1q_f32(row.center + c - 1), sy);
    const float32x4_t s3 = vmulq_f32(vld1q_f32(row.above + c - 1), sy);
    const float32x4_t s4 = vmulq_f32(vld1q_f32(row.below + c + 1), sy);
    const float32x4_t s5 = vmulq_f32(vld1q_f32(row.center + c + 1), sy);
    const float32x4_t s6 = vmulq_f32(vld1q_f32(row.above + c + 1), sy);
    const float32x4_t s8 = vmulq_f32(vld1q_f32(row.below + c), sy);
    const float32x4_t s11 = vmulq_f32(vld1q_f32(row.above + c), sy);
    float32x4_t tx = vsubq_f32(vmulq_f32(s2, minusTwo), s1);
    tx = vsubq_f32(tx, s3);
    tx = vaddq_f32(tx, s4);
    tx = vaddq_f32(tx, vaddq_f32(s5, s5));
    tx = vaddq_f32(tx, s6);
    float32x4_t tz = vsubq_f32(vmulq_f32(s8, minusTwo), s1);
    tz = vsubq_f32(tz, s4);
    tz = vaddq_f32(tz, s3);
    tz = vaddq_f32(tz, vaddq_f32(s11, s11));
    tz = vaddq_f32(tz, s6);
    nx[g] = vdivq_f32(vnegq_f32(tx), sx);
    nz[g] = vdivq_f32(vnegq_f32(tz), sz);
  }
  for (int g = 0; g < Groups; ++g) {
    const float32x4_t lengthSquared =
        vaddq_f32(vaddq_f32(vmulq_f32(nx[g], nx[g]), vdupq_n_f32(64.0f)), vmulq_f32(nz[g], nz[g]));
    r[g] = vdivq_f32(vdupq_n_f32(1.0f), vsqrtq_f32(lengthSquared));
  }
  for (int g = 0; g < Groups; ++g) {
    const int32_t c = x + 4 * g;
    const float32x4_t fx = vcvtq_f32_s32(vaddq_s32(vdupq_n_s32(c), lane));
    float32x4x3_t vertex;
    vertex.val[0] = vmulq_f32(fx, sx);
    vertex.val[1] = vmulq_f32(vld1q_f32(row.center + c), sy);
    vertex.val[2] = vdupq_n_f32(row.vertexZ);
    vst3q_f32(vertices + 12 * g, vertex);
    float32x4x2_t uv;
    uv.val[0] = vdivq_f32(fx, vdupq_n_f32(row.floatWidth));
    uv.val[1] = vdupq_n_f32(row.uvV);
    vst2q_f32(uvs + 8 * g, uv);
  }
  for (int g = 0; g < Groups; ++g) {
    float32x4x3_t normal;
    normal.val[0] = vmulq_f32(nx[g], r[g]);
    normal.val[1] = vmulq_f32(vdupq_n_f32(8.0f), r[g]);
    normal.val[2] = vmulq_f32(nz[g], r[g]);
    vst3q_f32(normals + 12 * g, normal);
    const uint32x4_t nan = vorrq_u32(vorrq_u32(nanLanes(normal.val[0]), nanLanes(normal.val[1])),
                                     nanLanes(normal.val[2]));
    nanBits |= uint64_t{vaddvq_u32(vandq_u32(nan, laneBit))} << (4 * g);
  }
  return nanBits;
}

void ComputeRowPointsNeon(const FastRow& row, int32_t x0, int32_t x1, float* vertices, float* uvs,
                          float* normals, int32_t, uint64_t* nanPoints) {
  const NanMarks marks{nanPoints, x0};
  int32_t x = x0;
  const auto at = [&](int32_t column, auto step) {
    const int32_t k = column - x0;
    step(vertices + 3 * k, uvs + 2 * k, normals + 3 * k);
  };
  if (x == 0 && x < x1) {
    at(0, [&](float* v, float* uv, float* n) { ComputeFastPoints(row, 0, 1, v, uv, n, marks); });
    x = 1;
  }
  const int32_t interiorEnd = x1 < row.width - 1 ? x1 : row.width - 1;
  for (; x + 8 <= interiorEnd; x += 8) {
    at(x, [&](float* v, float* uv, float* n) {
      MarkNanPoints(marks, x, PointSteps<2>(row, x, v, uv, n));
    });
  }
  for (; x + 4 <= interiorEnd; x += 4) {
    at(x, [&](float* v, float* uv, float* n) {
      MarkNanPoints(marks, x, PointSteps<1>(row, x, v, uv, n));
    });
  }
  at(x, [&](float* v, float* uv, float* n) { ComputeFastPoints(row, x, x1, v, uv, n, marks); });
}

// The six slot vectors of four quads: slot s (0..23) belongs to quad s / 6
// and holds a + {0, w + 1, 1, 0, w, w + 1}[s % 6], that is a + kSlotBase[s],
// plus w where kSlotHasWidth[s] is all ones.
constexpr int32_t kSlotBase[6][4] = {{0, 1, 1, 0}, {0, 1, 1, 2}, {2, 1, 1, 2},
                                     {2, 3, 3, 2}, {2, 3, 3, 4}, {4, 3, 3, 4}};
constexpr int32_t kSlotHasWidth[6][4] = {{0, -1, 0, 0}, {-1, -1, 0, -1}, {0, 0, -1, -1},
                                         {0, -1, 0, 0}, {-1, -1, 0, -1}, {0, 0, -1, -1}};

// Quads x .. x + 3 (x + 3 <= width - 2).
[[gnu::always_inline]] inline void QuadStep(const FastRow& row, const int32x4_t (&add)[6],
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
    vst1q_s32(slots + 4 * k, vandq_s32(vaddq_s32(a, add[k]), quadOf[k]));
  }
}

void ComputeRowQuadsNeon(const FastRow& row, int32_t x0, int32_t x1, int32_t* slots, int32_t) {
  const int32x4_t w = vdupq_n_s32(row.width);
  int32x4_t add[6];
  for (int32_t k = 0; k < 6; ++k) {
    add[k] = vaddq_s32(vld1q_s32(kSlotBase[k]), vandq_s32(w, vld1q_s32(kSlotHasWidth[k])));
  }
  int32_t x = x0;
  for (; x + 4 <= x1; x += 4) QuadStep(row, add, x, slots + 6 * (x - x0));
  ComputeFastQuads(row, x, x1, slots + 6 * (x - x0));
}

constexpr FastKernels kNeonKernels{ComputeRowPointsNeon, ComputeRowQuadsNeon, nullptr};

}  // namespace

const FastKernels& NeonKernels() {
  return kNeonKernels;
}

}  // namespace gridmesh
