// The portable kernel: the row drivers of job/fast/fast_point.h over one
// float at a time, with ordinary stores. It is the whole fast path where no
// vector kernel is built (GRIDMESH_FORCE_SCALAR, other processors).
#include "job/fast/fast_kernels.h"
#include "job/fast/fast_point.h"

namespace gridmesh {

namespace {

constexpr FastKernels kScalarKernels = KernelsOf<ScalarLane>(nullptr);

}  // namespace

const FastKernels& ScalarKernels() {
  return kScalarKernels;
}

}  // namespace gridmesh
