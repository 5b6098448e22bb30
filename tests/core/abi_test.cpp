// The public C header and the library's own types describe the same bytes.
#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "gridmesh/gridmesh.h"
#include "host/abort_frame.h"
#include "host/host_function_table.h"
#include "job/grid_mesh_job.h"

extern "C" int gridmesh_abi_c_check(void);

namespace gridmesh {
namespace {

#define SAME_FIELD(CType, CppType, field)                                    \
  static_assert(offsetof(CType, field) == offsetof(CppType, field), #field); \
  static_assert(sizeof(CType::field) == sizeof(CppType::field), #field)

static_assert(sizeof(GridMeshFloat2) == sizeof(float2));
static_assert(sizeof(GridMeshFloat3) == sizeof(float3));
static_assert(sizeof(GridMeshAccessHandle) == sizeof(AccessHandle));
SAME_FIELD(GridMeshAccessHandle, AccessHandle, versionPtr);
SAME_FIELD(GridMeshAccessHandle, AccessHandle, version);
SAME_FIELD(GridMeshAccessHandle, AccessHandle, handleId);
static_assert(sizeof(GridMeshArrayView) == sizeof(ArrayView<float>));
SAME_FIELD(GridMeshArrayView, ArrayView<float>, buffer);
SAME_FIELD(GridMeshArrayView, ArrayView<float>, length);
SAME_FIELD(GridMeshArrayView, ArrayView<float>, minIndex);
SAME_FIELD(GridMeshArrayView, ArrayView<float>, maxIndex);
SAME_FIELD(GridMeshArrayView, ArrayView<float>, reserved20);
SAME_FIELD(GridMeshArrayView, ArrayView<float>, safety);
SAME_FIELD(GridMeshArrayView, ArrayView<float>, reserved40);
static_assert(sizeof(GridMeshJob) == sizeof(gridmesh::GridMeshJob));
SAME_FIELD(::GridMeshJob, gridmesh::GridMeshJob, heights);
SAME_FIELD(::GridMeshJob, gridmesh::GridMeshJob, quadMask);
SAME_FIELD(::GridMeshJob, gridmesh::GridMeshJob, width);
SAME_FIELD(::GridMeshJob, gridmesh::GridMeshJob, depth);
SAME_FIELD(::GridMeshJob, gridmesh::GridMeshJob, scale);
SAME_FIELD(::GridMeshJob, gridmesh::GridMeshJob, reserved116);
SAME_FIELD(::GridMeshJob, gridmesh::GridMeshJob, vertices);
SAME_FIELD(::GridMeshJob, gridmesh::GridMeshJob, uvs);
SAME_FIELD(::GridMeshJob, gridmesh::GridMeshJob, normals);
SAME_FIELD(::GridMeshJob, gridmesh::GridMeshJob, triangles);
static_assert(sizeof(AbortFrame) == GRIDMESH_ABORT_FRAME_SIZE);
static_assert(kAbortFrameAlignment == GRIDMESH_ABORT_FRAME_ALIGN);
static_assert(offsetof(AbortFrame, savedVectorState) == GRIDMESH_SAVED_VECTOR_STATE_OFFSET);

// The host's function types and the library's take the same arguments.
static_assert(std::is_same_v<GridMeshNameResolverFn, NameResolverFn>);
static_assert(std::is_same_v<GridMeshFrameChainHeadFn, FrameChainHeadFn>);
static_assert(std::is_same_v<GridMeshAbortFn, AbortFn>);
static_assert(std::is_same_v<GridMeshNextWorkRangeFn, NextWorkRangeFn>);

TEST(AbiTest, CHeaderCompilesAsC) {
  EXPECT_EQ(gridmesh_abi_c_check(), 312);
}

}  // namespace
}  // namespace gridmesh
