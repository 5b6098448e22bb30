// The job's grid as the files hold it: the surface, its closed base, and
// only the vertices that kept triangles reference.
#include <algorithm>
#include <memory>

#include "gridmesh/terrain/mesh_writers.h"
#include "gridmesh/terrain/solid.h"

namespace gridmesh::terrain {

std::optional<PartBuffers> ReferencedVertices(const MeshPart& part) {
  // New number of every vertex a kept triangle uses; -1 for the others.
  std::vector<int32_t> number(part.vertices.size(), -1);
  const std::span<const int32_t> t = part.triangles;
  size_t kept = 0;
  for (size_t i = 0; i + 2 < t.size(); i += 3) {
    if (IsDegenerate(t[i], t[i + 1], t[i + 2])) continue;
    ++kept;
    for (size_t k = i; k < i + 3; ++k) number[static_cast<size_t>(t[k])] = 0;
  }
  const auto used = static_cast<size_t>(std::count(number.begin(), number.end(), 0));
  if (used == part.vertices.size() || used == 0) return std::nullopt;
  PartBuffers out;
  out.vertices.reserve(used);
  out.uvs.reserve(used);
  out.normals.reserve(used);
  for (size_t i = 0; i < number.size(); ++i) {
    if (number[i] < 0) continue;
    number[i] = static_cast<int32_t>(out.vertices.size());
    out.vertices.push_back(part.vertices[i]);
    out.uvs.push_back(part.uvs[i]);
    out.normals.push_back(part.normals[i]);
  }
  out.triangles.reserve(3 * kept);
  for (size_t i = 0; i + 2 < t.size(); i += 3) {
    if (IsDegenerate(t[i], t[i + 1], t[i + 2])) continue;
    for (size_t k = i; k < i + 3; ++k) out.triangles.push_back(number[static_cast<size_t>(t[k])]);
  }
  return out;
}

void DropUnreferencedVertices(MeshData& mesh) {
  for (MeshPart& part : mesh.parts) {
    std::optional<PartBuffers> compact = ReferencedVertices(part);
    if (!compact) continue;
    auto held = std::make_shared<const PartBuffers>(std::move(*compact));
    part = held->Part();
    mesh.buffers.push_back(std::move(held));
  }
}

MeshData MeshOf(const MeshView& view, const DenseMeshOptions& options) {
  MeshData mesh = MeshOf(view, options.up);
  if (options.base) {
    // Closed on the whole grid, whose layout the base's scan of the quads needs.
    auto base = std::make_shared<const PartBuffers>(
        MakeSolidBase(mesh.parts[0], LowestY(mesh.parts[0]) - *options.base));
    mesh.parts.push_back(base->Part());
    mesh.buffers.push_back(std::move(base));
    mesh.description += ", closed solid";
  }
  if (!options.keepAllVertices) DropUnreferencedVertices(mesh);
  return mesh;
}

}  // namespace gridmesh::terrain
