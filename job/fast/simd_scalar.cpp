// The portable kernel: the proven row point by point in scalar code, with
// ordinary stores. It is the whole fast path where no vector kernel is
// built (GRIDMESH_FORCE_SCALAR, other processors).
#include "job/fast/fast_kernels.h"
#include "job/fast/fast_point.h"

namespace gridmesh {

namespace {

void ComputeRowPointsScalar(const FastRow& row, int32_t x0, int32_t x1, float* vertices, float* uvs,
                            float* normals, int32_t, uint64_t* nanPoints) {
  ComputeFastPoints(row, x0, x1, vertices, uvs, normals, NanMarks{nanPoints, x0});
}

void ComputeRowQuadsScalar(const FastRow& row, int32_t x0, int32_t x1, int32_t* slots, int32_t) {
  ComputeFastQuads(row, x0, x1, slots);
}

constexpr FastKernels kScalarKernels{ComputeRowPointsScalar, ComputeRowQuadsScalar, nullptr};

}  // namespace

const FastKernels& ScalarKernels() {
  return kScalarKernels;
}

}  // namespace gridmesh
