#include "gridmesh_tools/solid.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace gridmesh::tools {

float LowestY(const MeshPart& surface) {
  float lowest = std::numeric_limits<float>::infinity();
  for (const GridMeshFloat3& v : surface.vertices) lowest = std::min(lowest, v.y);
  return lowest;
}

SolidBase MakeSolidBase(const MeshPart& surface, float floorY) {
  SolidBase base;
  const std::span<const int32_t> t = surface.triangles;
  // Directed edges of the kept triangles, as (from << 32 | to), sorted.
  std::vector<uint64_t> edges;
  edges.reserve(static_cast<size_t>(CountKeptTriangles(t)) * 3);
  auto key = [](int32_t from, int32_t to) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(from)) << 32) | static_cast<uint32_t>(to);
  };
  for (size_t i = 0; i + 2 < t.size(); i += 3) {
    if (IsDegenerate(t[i], t[i + 1], t[i + 2])) continue;
    edges.insert(edges.end(), {key(t[i], t[i + 1]), key(t[i + 1], t[i + 2]), key(t[i + 2], t[i])});
  }
  std::sort(edges.begin(), edges.end());

  // Walls, in the order of the sorted edges: four vertices each, so that
  // their normals are their own.
  for (const uint64_t e : edges) {
    const auto u = static_cast<int32_t>(e >> 32);
    const auto v = static_cast<int32_t>(e & 0xffffffffu);
    if (std::binary_search(edges.begin(), edges.end(), key(v, u))) continue;
    const GridMeshFloat3 pu = surface.vertices[static_cast<size_t>(u)];
    const GridMeshFloat3 pv = surface.vertices[static_cast<size_t>(v)];
    // The interior lies to the left of u -> v seen from above; outward is
    // the edge direction turned a quarter to the right, (-dz, dx).
    const float dx = pv.x - pu.x, dz = pv.z - pu.z;
    const float length = std::sqrt(dx * dx + dz * dz);
    const GridMeshFloat3 outward = length > 0.0f
                                       ? GridMeshFloat3{(0.0f - dz) / length, 0.0f, dx / length}
                                       : GridMeshFloat3{0.0f, 0.0f, 0.0f};
    const auto first = static_cast<int32_t>(base.vertices.size());
    base.vertices.insert(base.vertices.end(), {pu, pv, {pu.x, floorY, pu.z}, {pv.x, floorY, pv.z}});
    const GridMeshFloat2 uu = surface.uvs[static_cast<size_t>(u)];
    const GridMeshFloat2 uv = surface.uvs[static_cast<size_t>(v)];
    base.uvs.insert(base.uvs.end(), {uu, uv, uu, uv});
    base.normals.insert(base.normals.end(), 4, outward);
    const int32_t tu = first, tv = first + 1, bu = first + 2, bv = first + 3;
    // (v, u, u') and (v, u', v'): run the shared top edge as v -> u, the
    // bottom edge as u' -> v'.
    base.triangles.insert(base.triangles.end(), {tv, tu, bu, tv, bu, bv});
  }

  // Bottom: the surface's vertices at floorY, its triangles reversed.
  const auto offset = static_cast<int32_t>(base.vertices.size());
  for (size_t i = 0; i < surface.vertices.size(); ++i) {
    const GridMeshFloat3& p = surface.vertices[i];
    base.vertices.push_back({p.x, floorY, p.z});
    base.uvs.push_back(surface.uvs[i]);
    base.normals.push_back({0.0f, -1.0f, 0.0f});
  }
  for (size_t i = 0; i + 2 < t.size(); i += 3) {
    if (IsDegenerate(t[i], t[i + 1], t[i + 2])) continue;
    base.triangles.insert(base.triangles.end(),
                          {t[i] + offset, t[i + 2] + offset, t[i + 1] + offset});
  }
  return base;
}

}  // namespace gridmesh::tools
