// A job record over buffers of exactly the lengths a whole job needs, with
// one version word per view, for tests on the library's objects.
#pragma once

#include <cstdint>
#include <vector>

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
  // Version words, by view: heights, quadMask, vertices, uvs, normals,
  // triangles. Each view expects version 8 and has handleId 1..6.
  uint32_t versionWords[6] = {8, 8, 8, 8, 8, 8};
  GridMeshJob record{};

  // Points the record's views at the buffers again (after a resize).
  void Bind();
};

// Handle ids of the views in a TestGrid.
enum ViewId : uint32_t {
  kHeightsId = 1,
  kQuadMaskId,
  kVerticesId,
  kUvsId,
  kNormalsId,
  kTrianglesId
};

template <typename T>
ArrayView<T> MakeView(std::vector<T>& buffer, uint32_t* versionWord, uint32_t handleId) {
  const auto length = static_cast<int32_t>(buffer.size());
  return ArrayView<T>{buffer.data(), length, 0, length - 1, 0, {versionWord, 8, handleId}, 0};
}

}  // namespace gridmesh::testing
