// The portable kernel: the proven row point by point in scalar code, with
// stores in place. It is the whole fast path where no vector kernel is
// built (GRIDMESH_FORCE_SCALAR, other processors).
#include "job/fast_kernels.h"
#include "job/fast_point.h"

namespace gridmesh {

namespace {

void ComputeRowBlockScalar(const FastRow& row, int32_t x0, int32_t x1, float* vertices, float* uvs,
                           float* normals, int32_t* triangles) {
  ComputeFastPoints(row, x0, x1, vertices, uvs, normals, triangles);
}

constexpr FastKernels kScalarKernels{ComputeRowBlockScalar, nullptr, nullptr, 1};

}  // namespace

const FastKernels& ScalarKernels() {
  return kScalarKernels;
}

}  // namespace gridmesh
