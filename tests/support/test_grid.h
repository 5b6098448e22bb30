// A job record over buffers of exactly the lengths a whole job needs, with
// one version word per view, for tests on the library's objects.
#pragma once

#include <cstdint>
#include <vector>

#include "gridmesh/gridmesh.h"
#include "job/grid_mesh_job.h"

namespace gridmesh::testing {

struct TestGrid {
  TestGrid(int32_t width, int32_t depth, float3 scale = {1.0f, 1.0f, 1.0f});

  int32_t width, depth;
  std::vector<float> heights;
  std::vector<uint8_t> quadMask;  // all 1
  std::vector<float3> vertices;
  std::vector<float2> uvs;
  std::vector<float3> normals;
  std::vector<int32_t> triangles;
  // Version words, by view (GRIDMESH_VIEWS order). Each view expects
  // version 8 and has handleId 1..6 in the same order.
  uint32_t versionWords[GRIDMESH_VIEW_COUNT] = {8, 8, 8, 8, 8, 8};
  GridMeshJob record{};
};

}  // namespace gridmesh::testing
