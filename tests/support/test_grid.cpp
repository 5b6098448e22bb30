/*
 * Builds a filled job record for a w by d grid. The record points into the object's own vectors
 * and version words, so it holds only while the vectors keep their storage and the object stays in
 * place.
 */
#include "test_grid.h"

#include <bit>

namespace gridmesh::testing {

TestGrid::TestGrid(int32_t w, int32_t d, float3 scale) : width(w), depth(d) {
  const size_t points = static_cast<size_t>(w) * d;
  const size_t quads = static_cast<size_t>(w - 1) * (d - 1);
  heights.assign(points, 0.0f);
  quadMask.assign(quads, 1);
  vertices.assign(points, float3{});
  uvs.assign(points, float2{});
  normals.assign(points, float3{});
  // -1 is no vertex index, so a slot the job never wrote differs from the zeros of a dropped quad.
  triangles.assign(quads * 6, -1);

  GridMeshAccessHandle handles[GRIDMESH_VIEW_COUNT];
  for (uint32_t v = 0; v < GRIDMESH_VIEW_COUNT; ++v) handles[v] = {&versionWords[v], 8, v + 1};
  const GridMeshJobBuffers buffers{.heights = heights.data(),
                                   .quadMask = quadMask.data(),
                                   .vertices = vertices.data(),
                                   .uvs = uvs.data(),
                                   .normals = normals.data(),
                                   .triangles = triangles.data()};
  ::GridMeshJob filled;
  GridMeshFillJob(&filled, w, d, scale, &buffers, handles);
  record = std::bit_cast<GridMeshJob>(filled);
}

}  // namespace gridmesh::testing
