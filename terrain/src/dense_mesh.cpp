// The job's grid as the files hold it: the surface, its closed base, and
// only the vertices that kept triangles reference.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "gridmesh/terrain/mesh_writers.h"
#include "gridmesh/terrain/solid.h"

namespace gridmesh::terrain {

namespace {

constexpr size_t kBlock = size_t{1} << 16;

size_t Blocks(size_t count) {
  return (count + kBlock - 1) / kBlock;
}

// Each block's count turned into the count of the blocks before it; the
// total.
size_t ExclusiveSums(std::vector<size_t>& counts) {
  size_t total = 0;
  for (size_t& c : counts) total += std::exchange(c, total);
  return total;
}

}  // namespace

// In blocks of vertices and of triangles on the loop: the used vertices
// marked (the same byte set by any block, atomically), counted and
// numbered block by block, then copied.
std::optional<PartBuffers> ReferencedVertices(const MeshPart& part, const ParallelLoop& loop) {
  const size_t n = part.vertices.size();
  const std::span<const int32_t> t = part.triangles;
  const size_t triangles = t.size() / 3;
  std::vector<uint8_t> used(n, 0);
  std::vector<size_t> keptBefore(Blocks(triangles));
  loop(static_cast<int64_t>(keptBefore.size()), [&](int64_t b, int) {
    size_t kept = 0;
    const size_t begin = static_cast<size_t>(b) * kBlock;
    for (size_t k = begin; k < std::min(triangles, begin + kBlock); ++k) {
      const int32_t* s = &t[3 * k];
      if (IsDegenerate(s[0], s[1], s[2])) continue;
      ++kept;
      for (int j = 0; j < 3; ++j) {
        std::atomic_ref<uint8_t>(used[static_cast<size_t>(s[j])])
            .store(1, std::memory_order_relaxed);
      }
    }
    keptBefore[static_cast<size_t>(b)] = kept;
  });
  std::vector<size_t> usedBefore(Blocks(n));
  loop(static_cast<int64_t>(usedBefore.size()), [&](int64_t b, int) {
    const size_t begin = static_cast<size_t>(b) * kBlock;
    const auto end = used.begin() + static_cast<ptrdiff_t>(std::min(n, begin + kBlock));
    usedBefore[static_cast<size_t>(b)] =
        static_cast<size_t>(std::count(used.begin() + static_cast<ptrdiff_t>(begin), end, 1));
  });
  const size_t count = ExclusiveSums(usedBefore);
  if (count == n || count == 0) return std::nullopt;
  const size_t kept = ExclusiveSums(keptBefore);
  PartBuffers out;
  out.vertices.resize(count);
  out.uvs.resize(count);
  out.normals.resize(count);
  out.triangles.resize(3 * kept);
  std::vector<int32_t> number(n, -1);  // the new number of each used vertex
  loop(static_cast<int64_t>(usedBefore.size()), [&](int64_t b, int) {
    size_t next = usedBefore[static_cast<size_t>(b)];
    const size_t begin = static_cast<size_t>(b) * kBlock;
    for (size_t i = begin; i < std::min(n, begin + kBlock); ++i) {
      if (used[i] == 0) continue;
      number[i] = static_cast<int32_t>(next);
      out.vertices[next] = part.vertices[i];
      out.uvs[next] = part.uvs[i];
      out.normals[next] = part.normals[i];
      ++next;
    }
  });
  loop(static_cast<int64_t>(keptBefore.size()), [&](int64_t b, int) {
    int32_t* to = &out.triangles[3 * keptBefore[static_cast<size_t>(b)]];
    const size_t begin = static_cast<size_t>(b) * kBlock;
    for (size_t k = begin; k < std::min(triangles, begin + kBlock); ++k) {
      const int32_t* s = &t[3 * k];
      if (IsDegenerate(s[0], s[1], s[2])) continue;
      for (int j = 0; j < 3; ++j) *to++ = number[static_cast<size_t>(s[j])];
    }
  });
  return out;
}

void DropUnreferencedVertices(MeshData& mesh) {
  for (MeshPart& part : mesh.parts) {
    std::optional<PartBuffers> compact = ReferencedVertices(part, mesh.loop);
    if (!compact) continue;
    auto held = std::make_shared<const PartBuffers>(std::move(*compact));
    part = held->Part();
    mesh.buffers.push_back(std::move(held));
  }
}

MeshData MeshOf(const MeshView& view, const DenseMeshOptions& options) {
  MeshData mesh = MeshOf(view, options.up);
  mesh.loop = options.loop;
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
