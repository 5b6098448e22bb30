// The index order for the GPU: each tile's triangles ordered for the vertex
// cache, vertices numbered in order of first use.
#include <meshoptimizer.h>

#include <unordered_map>

#include "gridmesh/terrain/simplify.h"

namespace gridmesh::terrain {

IndexedMesh OrderForGpu(const SurfaceGrid& grid, std::span<const TileTriangles> tiles,
                        const ParallelLoop& loop) {
  std::vector<std::vector<int32_t>> ordered(tiles.size());
  loop(static_cast<int64_t>(tiles.size()), [&](int64_t i, int) {
    const std::vector<int32_t>& t = tiles[static_cast<size_t>(i)].triangles;
    if (t.empty()) return;
    // Tile-local vertex numbers for meshoptimizer, over the tile's window.
    const TileWindow& w = tiles[static_cast<size_t>(i)].window;
    const int32_t tw = w.x1 - w.x0 + 1;
    std::vector<int32_t> slot(static_cast<size_t>(tw) * (w.z1 - w.z0 + 1), -1);
    std::vector<int32_t> points;
    std::vector<unsigned int> local(t.size());
    for (size_t k = 0; k < t.size(); ++k) {
      const int32_t p = t[k];
      int32_t& n = slot[static_cast<size_t>(p % grid.width - w.x0) +
                        static_cast<size_t>(p / grid.width - w.z0) * tw];
      if (n < 0) {
        n = static_cast<int32_t>(points.size());
        points.push_back(p);
      }
      local[k] = static_cast<unsigned int>(n);
    }
    std::vector<unsigned int> cached(t.size());
    meshopt_optimizeVertexCache(cached.data(), local.data(), local.size(), points.size());
    std::vector<int32_t>& out = ordered[static_cast<size_t>(i)];
    out.resize(t.size());
    for (size_t k = 0; k < t.size(); ++k) out[k] = points[cached[k]];
  });
  // Numbers by first use; only points on a tile's sides can be shared.
  IndexedMesh mesh;
  std::unordered_map<int32_t, int32_t> shared;
  for (size_t i = 0; i < tiles.size(); ++i) {
    const TileWindow& w = tiles[i].window;
    const int32_t tw = w.x1 - w.x0 + 1;
    std::vector<int32_t> inside(static_cast<size_t>(tw) * (w.z1 - w.z0 + 1), -1);
    for (const int32_t p : ordered[i]) {
      const int32_t x = p % grid.width, z = p / grid.width;
      const bool onSide = x == w.x0 || x == w.x1 || z == w.z0 || z == w.z1;
      const auto next = static_cast<int32_t>(mesh.points.size());
      int32_t& local = inside[static_cast<size_t>(x - w.x0) + static_cast<size_t>(z - w.z0) * tw];
      if (local < 0) local = onSide ? shared.try_emplace(p, next).first->second : next;
      if (local == next) mesh.points.push_back(p);
      mesh.indices.push_back(static_cast<uint32_t>(local));
    }
  }
  return mesh;
}

double AverageCacheMissRatio(const IndexedMesh& mesh) {
  if (mesh.indices.empty()) return 0.0;
  return meshopt_analyzeVertexCache(mesh.indices.data(), mesh.indices.size(), mesh.points.size(),
                                    16, 0, 0)
      .acmr;
}

}  // namespace gridmesh::terrain
