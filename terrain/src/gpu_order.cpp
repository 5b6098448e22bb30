// The index order for the GPU: each tile's triangles ordered for the vertex
// cache, vertices numbered in order of first use.
#include <meshoptimizer.h>

#include <algorithm>
#include <utility>

#include "gridmesh/terrain/simplify.h"
#include "gridmesh/terrain/tile_mesh.h"

namespace gridmesh::terrain {

// Numbers the tile's points from 0, lets meshoptimizer reorder the triangles, then numbers the
// points again in the new order. In the result, points holds grid indices and indices refers to
// positions in points. An empty tile gives an empty mesh.
IndexedMesh OrderTileForGpu(const SurfaceGrid& grid, const TileTriangles& tile) {
  IndexedMesh mesh;
  const std::vector<int32_t>& t = tile.triangles;
  if (t.empty()) return mesh;
  // Tile-local vertex numbers for meshoptimizer, over the tile's window.
  const TileWindow& w = tile.window;
  // The window includes both ends: x0 = 64 and x1 = 128 make 65 columns.
  const int32_t tw = w.x1 - w.x0 + 1;
  std::vector<int32_t> slot(static_cast<size_t>(tw) * (w.z1 - w.z0 + 1), -1);
  const auto slotOf = [&](int32_t p) -> int32_t& {
    // Turns a grid index into a window cell. With grid width 100, x0 = 10 and z0 = 20, point 2012
    // is column 12, row 20, which is slot 2. Points outside the window must not be passed.
    return slot[static_cast<size_t>(p % grid.width - w.x0) +
                static_cast<size_t>(p / grid.width - w.z0) * tw];
  };
  std::vector<int32_t> points;
  std::vector<unsigned int> local(t.size());
  for (size_t k = 0; k < t.size(); ++k) {
    // A reference into the table, so the assignment below records the number for later uses of the
    // same point.
    int32_t& n = slotOf(t[k]);
    if (n < 0) {
      n = static_cast<int32_t>(points.size());
      points.push_back(t[k]);
    }
    local[k] = static_cast<unsigned int>(n);
  }
  std::vector<unsigned int> cached(t.size());
  meshopt_optimizeVertexCache(cached.data(), local.data(), local.size(), points.size());
  // Renumbered in the cache order's first use.
  std::fill(slot.begin(), slot.end(), -1);
  mesh.indices.reserve(t.size());
  for (const unsigned int c : cached) {
    const int32_t p = points[c];
    int32_t& n = slotOf(p);
    if (n < 0) {
      n = static_cast<int32_t>(mesh.points.size());
      mesh.points.push_back(p);
    }
    mesh.indices.push_back(static_cast<uint32_t>(n));
  }
  return mesh;
}

// Tiles are ordered in parallel, each task writing only its own element of the presized vector, so
// no lock is needed; merging waits until the loop is done.
IndexedMesh OrderForGpu(const SurfaceGrid& grid, std::span<const TileTriangles> tiles,
                        const ParallelLoop& loop) {
  std::vector<TileMesh> ordered(tiles.size());
  loop(static_cast<int64_t>(tiles.size()), [&](int64_t i, int) {
    const TileTriangles& tile = tiles[static_cast<size_t>(i)];
    IndexedMesh mesh = OrderTileForGpu(grid, tile);
    TileMesh& out = ordered[static_cast<size_t>(i)];
    out.window = tile.window;
    out.points = std::move(mesh.points);
    out.indices = std::move(mesh.indices);
  });
  TileMesh merged = MergeTiles(grid.width, grid.depth, ordered);
  return {std::move(merged.points), std::move(merged.indices)};
}

double AverageCacheMissRatio(std::span<const uint32_t> indices, size_t vertexCount) {
  if (indices.empty()) return 0.0;
  // Simulates a cache of 16 vertices. The ratio is vertices transformed per triangle, 3 at worst
  // when nothing is reused.
  return meshopt_analyzeVertexCache(indices.data(), indices.size(), vertexCount, 16, 0, 0).acmr;
}

}  // namespace gridmesh::terrain
