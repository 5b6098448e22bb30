// The public C header and the library's own types describe the same bytes,
// and the header's record helpers fill a record as its view table says.
// (The library's headers assert its C++ twins field by field against the C
// types; this file checks what only a test can.)
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "gridmesh/gridmesh.h"
#include "host/abort_frame.h"
#include "host/host_function_table.h"
#include "job/grid_mesh_job.h"

extern "C" int gridmesh_abi_c_check(void);
extern "C" void gridmesh_abi_c_fill(GridMeshJob* job, int32_t width, int32_t depth,
                                    const GridMeshJobBuffers* buffers,
                                    const GridMeshAccessHandle* handles);
extern "C" bool gridmesh_abi_c_grid_fits(int64_t width, int64_t depth);

namespace gridmesh {
namespace {

static_assert(sizeof(AbortFrame) == GRIDMESH_ABORT_FRAME_SIZE);
static_assert(kAbortFrameAlignment == GRIDMESH_ABORT_FRAME_ALIGN);
static_assert(offsetof(AbortFrame, savedVectorState) == GRIDMESH_SAVED_VECTOR_STATE_OFFSET);

// The library calls every host function through the header's own type.
static_assert(std::is_same_v<decltype(HostFunctionTable::checkRead), GridMeshCheckFn>);
static_assert(std::is_same_v<decltype(HostFunctionTable::checkWrite), GridMeshCheckFn>);
static_assert(std::is_same_v<decltype(HostFunctionTable::nextWorkRange), GridMeshNextWorkRangeFn>);
static_assert(
    std::is_same_v<decltype(HostFunctionTable::patchViewRanges), GridMeshPatchViewRangesFn>);
static_assert(std::is_same_v<decltype(HostFunctionTable::abort), GridMeshAbortFn>);
static_assert(
    std::is_same_v<decltype(HostFunctionTable::frameChainHead), GridMeshFrameChainHeadFn>);
static_assert(std::is_same_v<decltype(HostFunctionTable::hostAbort), GridMeshAbortFn>);
static_assert(std::is_same_v<NameResolverFn, GridMeshNameResolverFn>);

TEST(AbiTest, CHeaderCompilesAsC) {
  EXPECT_EQ(gridmesh_abi_c_check(), 312);
}

// Each view of a record filled for a 5 x 3 grid, as written out by hand.
struct ViewCase {
  int view;
  const char* name;
  size_t offset;
  int32_t elementSize;
  int32_t length;
};

constexpr ViewCase kViews[] = {
    {GRIDMESH_VIEW_heights, "heights", 0, 4, 15},
    {GRIDMESH_VIEW_quadMask, "quadMask", 48, 1, 8},
    {GRIDMESH_VIEW_vertices, "vertices", 120, 12, 15},
    {GRIDMESH_VIEW_uvs, "uvs", 168, 8, 15},
    {GRIDMESH_VIEW_normals, "normals", 216, 12, 15},
    {GRIDMESH_VIEW_triangles, "triangles", 264, 4, 48},
};

TEST(JobHelpersTest, FillJobWritesEveryViewAsTheTableSays) {
  std::vector<uint8_t> bytes[GRIDMESH_VIEW_COUNT];
  for (const ViewCase& c : kViews) {
    bytes[c.view].resize(static_cast<size_t>(c.length) * static_cast<size_t>(c.elementSize));
  }
  const GridMeshJobBuffers buffers{
      .heights = reinterpret_cast<const float*>(bytes[GRIDMESH_VIEW_heights].data()),
      .quadMask = bytes[GRIDMESH_VIEW_quadMask].data(),
      .vertices = reinterpret_cast<GridMeshFloat3*>(bytes[GRIDMESH_VIEW_vertices].data()),
      .uvs = reinterpret_cast<GridMeshFloat2*>(bytes[GRIDMESH_VIEW_uvs].data()),
      .normals = reinterpret_cast<GridMeshFloat3*>(bytes[GRIDMESH_VIEW_normals].data()),
      .triangles = reinterpret_cast<int32_t*>(bytes[GRIDMESH_VIEW_triangles].data())};
  uint32_t words[GRIDMESH_VIEW_COUNT] = {};
  GridMeshAccessHandle handles[GRIDMESH_VIEW_COUNT];
  for (int v = 0; v < GRIDMESH_VIEW_COUNT; ++v) {
    handles[v] = {&words[v], 8u + static_cast<uint32_t>(v), 100u + static_cast<uint32_t>(v)};
  }

  ::GridMeshJob fromC;
  std::memset(&fromC, 0xa5, sizeof fromC);  // every byte must be written
  gridmesh_abi_c_fill(&fromC, 5, 3, &buffers, handles);
  EXPECT_EQ(fromC.width, 5);
  EXPECT_EQ(fromC.depth, 3);
  EXPECT_EQ(fromC.scale.x, 0.5f);
  EXPECT_EQ(fromC.scale.y, 2.0f);
  EXPECT_EQ(fromC.scale.z, 0.25f);
  EXPECT_EQ(fromC.reserved116, 0u);
  for (const ViewCase& c : kViews) {
    SCOPED_TRACE(c.name);
    const GridMeshArrayView* view = GridMeshJobView(&fromC, c.view);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(view) - reinterpret_cast<const uint8_t*>(&fromC),
              static_cast<ptrdiff_t>(c.offset));
    EXPECT_STREQ(GridMeshViewName(c.view), c.name);
    EXPECT_EQ(GridMeshViewElementSize(c.view), c.elementSize);
    EXPECT_EQ(GridMeshViewLength(c.view, 5, 3), c.length);
    EXPECT_EQ(view->buffer, bytes[c.view].data());
    EXPECT_EQ(view->length, c.length);
    EXPECT_EQ(view->minIndex, 0);
    EXPECT_EQ(view->maxIndex, c.length - 1);
    EXPECT_EQ(view->reserved20, 0u);
    EXPECT_EQ(view->safety.versionPtr, &words[c.view]);
    EXPECT_EQ(view->safety.version, 8u + static_cast<uint32_t>(c.view));
    EXPECT_EQ(view->safety.handleId, 100u + static_cast<uint32_t>(c.view));
    EXPECT_EQ(view->reserved40, 0u);
  }

  // Without handles every handle is zero; the rest is as before.
  ::GridMeshJob unbound;
  std::memset(&unbound, 0x5a, sizeof unbound);
  gridmesh_abi_c_fill(&unbound, 5, 3, &buffers, nullptr);
  for (const ViewCase& c : kViews) {
    GridMeshArrayView* view = GridMeshJobView(&unbound, c.view);
    EXPECT_EQ(view->safety.versionPtr, nullptr) << c.name;
    EXPECT_EQ(view->safety.version, 0u) << c.name;
    EXPECT_EQ(view->safety.handleId, 0u) << c.name;
    view->safety = handles[c.view];
  }
  // The record has no padding: comparing its bytes compares every field.
  EXPECT_EQ(std::memcmp(&unbound, &fromC, sizeof fromC), 0);
}

TEST(JobHelpersTest, ValuesOutsideTheTableGiveNothing) {
  ::GridMeshJob job{};
  for (const int view : {-1, static_cast<int>(GRIDMESH_VIEW_COUNT), 1000}) {
    EXPECT_EQ(GridMeshJobView(&job, view), nullptr) << view;
    EXPECT_EQ(GridMeshViewName(view), nullptr) << view;
    EXPECT_EQ(GridMeshViewElementSize(view), 0) << view;
    EXPECT_EQ(GridMeshViewLength(view, 5, 3), 0) << view;
  }
}

// The grid-size limit at each of its edges, the same compiled as C and as C++.
TEST(JobHelpersTest, GridFitsAtTheEdgesOfThe32BitIndexArithmetic) {
  struct Case {
    int64_t width, depth;
    bool fits;
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const Case cases[] = {
      {1, 1, true},            // one point, no quad
      {0, 1, false},           // below 1
      {1, 0, false},           //
      {-1, 5, false},          //
      {5, -1, false},          //
      {kMin, kMin, false},     // products that would overflow 64 bits
      {kMax, kMax, false},     //
      {kMax, 1, false},        //
      {1, kMax, false},        //
      {18919, 18919, true},    // 6 * 18918^2 = 2147344344
      {18920, 18920, false},   // 6 * 18919^2 = 2147571366
      {2, 357913942, true},    // 6 * 357913941 = 2147483646
      {2, 357913943, false},   // 6 * 357913942 = 2147483652
      {357913943, 2, false},   // the same, across
      {2147483647, 1, true},   // no quads, 2^31 - 1 points
      {1, 2147483647, true},   //
      {2147483648, 1, false},  // 2^31 points
      {1, 2147483648, false},  //
      {46340, 46341, false},   // 2147441940 points, but 6 * 46339 * 46340 quad slots
      {65536, 32768, false},   // 2^31 points
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GridMeshGridFits(c.width, c.depth), c.fits) << c.width << " x " << c.depth;
    EXPECT_EQ(gridmesh_abi_c_grid_fits(c.width, c.depth), c.fits) << c.width << " x " << c.depth;
  }
}

// A one-column grid has no quad: the quad views are empty, with an empty range.
TEST(JobHelpersTest, OneColumnGridHasEmptyQuadViews) {
  float heights[4] = {};
  GridMeshFloat3 vertices[4], normals[4];
  GridMeshFloat2 uvs[4];
  const GridMeshJobBuffers buffers{.heights = heights,
                                   .quadMask = nullptr,
                                   .vertices = vertices,
                                   .uvs = uvs,
                                   .normals = normals,
                                   .triangles = nullptr};
  ::GridMeshJob job;
  gridmesh_abi_c_fill(&job, 1, 4, &buffers, nullptr);
  EXPECT_EQ(job.heights.length, 4);
  for (const GridMeshArrayView* view : {&job.quadMask, &job.triangles}) {
    EXPECT_EQ(view->length, 0);
    EXPECT_GT(view->minIndex, view->maxIndex);
  }
}

}  // namespace
}  // namespace gridmesh
