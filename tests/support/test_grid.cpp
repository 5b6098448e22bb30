#include "test_grid.h"

namespace gridmesh::testing {

TestGrid::TestGrid(int32_t w, int32_t d, float3 scale) : width(w), depth(d) {
  const size_t points = static_cast<size_t>(w) * d;
  const size_t quads = static_cast<size_t>(w - 1) * (d - 1);
  heights.assign(points, 0.0f);
  quadMask.assign(quads, 1);
  vertices.assign(points, float3{});
  uvs.assign(points, float2{});
  normals.assign(points, float3{});
  triangles.assign(quads * 6, -1);
  record.width = w;
  record.depth = d;
  record.scale = scale;
  Bind();
}

void TestGrid::Bind() {
  record.heights = MakeView(heights, &versionWords[0], kHeightsId);
  record.quadMask = MakeView(quadMask, &versionWords[1], kQuadMaskId);
  record.vertices = MakeView(vertices, &versionWords[2], kVerticesId);
  record.uvs = MakeView(uvs, &versionWords[3], kUvsId);
  record.normals = MakeView(normals, &versionWords[4], kNormalsId);
  record.triangles = MakeView(triangles, &versionWords[5], kTrianglesId);
}

}  // namespace gridmesh::testing
