/*
 * Computes the vertices, UVs, normals and triangle indices of a whole grid, in one pass over the
 * points and one over the quads. Points lie row by row, so point (x, z) is z * width + x, and each
 * quad owns six index slots from q * 6. The order of the float operations is part of the result:
 * regrouping a sum may change its last bits.
 */
#include "reference_mesh.h"

#include <algorithm>
#include <cmath>

namespace gridmesh::testing {

GridMeshFloat3 ReferenceNormal(std::span<const float> heights, int32_t width, int32_t depth,
                               GridMeshFloat3 scale, int32_t x, int32_t z) {
  auto h = [&](int32_t col, int32_t row) {
    // Past the border the nearest edge point repeats, so a grid one point wide or deep still has a
    // defined normal.
    col = std::max(0, std::min(col, width - 1));
    row = std::max(0, std::min(row, depth - 1));
    return heights[static_cast<size_t>(col) + static_cast<size_t>(row) * width] * scale.y;
  };
  // Sobel kernels, summed left to right in the fixed order.
  float tx = h(x - 1, z) * -2.0f;
  tx = tx - h(x - 1, z - 1);
  tx = tx - h(x - 1, z + 1);
  tx = tx + h(x + 1, z - 1);
  tx = tx + (h(x + 1, z) + h(x + 1, z));
  tx = tx + h(x + 1, z + 1);
  float tz = h(x, z - 1) * -2.0f;
  tz = tz - h(x - 1, z - 1);
  tz = tz - h(x + 1, z - 1);
  tz = tz + h(x - 1, z + 1);
  tz = tz + (h(x, z + 1) + h(x, z + 1));
  tz = tz + h(x + 1, z + 1);
  // The 8 matches the kernel: heights rising by one cell width per column give tx / scale.x = 8
  // inside the grid, so n is (-8, 8, 0), a 45 degree slope.
  GridMeshFloat3 n{-tx / scale.x, 8.0f, -tz / scale.z};
  float len2 = n.x * n.x;
  len2 = len2 + n.y * n.y;
  len2 = len2 + n.z * n.z;
  const float inv = 1.0f / std::sqrt(len2);
  return GridMeshFloat3{n.x * inv, n.y * inv, n.z * inv};
}

ReferenceMesh ComputeReferenceMesh(std::span<const float> heights,
                                   std::span<const uint8_t> quadMask, int32_t width, int32_t depth,
                                   GridMeshFloat3 scale) {
  ReferenceMesh mesh;
  const size_t points = static_cast<size_t>(width) * depth;
  const size_t quads = static_cast<size_t>(width - 1) * (depth - 1);
  mesh.vertices.resize(points);
  mesh.uvs.resize(points);
  mesh.normals.resize(points);
  mesh.triangles.resize(quads * 6);
  for (int32_t z = 0; z < depth; ++z) {
    for (int32_t x = 0; x < width; ++x) {
      const size_t i = static_cast<size_t>(z) * width + x;
      const float fx = static_cast<float>(x), fz = static_cast<float>(z);
      mesh.vertices[i] = {fx * scale.x, heights[i] * scale.y, fz * scale.z};
      // Divided by the point count, so with width 4 the last column gets 0.75, not 1.
      mesh.uvs[i] = {fx / static_cast<float>(width), fz / static_cast<float>(depth)};
      mesh.normals[i] = ReferenceNormal(heights, width, depth, scale, x, z);
    }
  }
  for (int32_t z = 0; z + 1 < depth; ++z) {
    for (int32_t x = 0; x + 1 < width; ++x) {
      const size_t q = static_cast<size_t>(z) * (width - 1) + x;
      const bool drawn = quadMask.empty() || (quadMask[q] & 1) != 0;
      const int32_t a = z * width + x;
      // With width 3, quad 0 gives 0, 4, 1 and 0, 3, 4.
      const int32_t corners[6] = {a, a + width + 1, a + 1, a, a + width, a + width + 1};
      for (int k = 0; k < 6; ++k) mesh.triangles[q * 6 + k] = drawn ? corners[k] : 0;
    }
  }
  return mesh;
}

}  // namespace gridmesh::testing
