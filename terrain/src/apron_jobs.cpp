/*
 * Builds a tile's mesh with normals that see past the tile's edges. A job runs over the tile plus
 * a one-point apron, and its normals are then picked per vertex, while positions and texture
 * coordinates come from whole-grid coordinates. Each job refills the buffers of its worker number,
 * so two threads must not use the same number at once.
 */
#include "apron_jobs.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

namespace gridmesh::terrain {

TileMesh ApronJobs::Mesh(const SurfaceGrid& grid, const TileTriangles& tile, int worker) {
  TileMesh mesh;
  mesh.name = TileName(tile.window);
  mesh.window = tile.window;
  IndexedMesh ordered = OrderTileForGpu(grid, tile);
  // A tile without triangles keeps its name and window but runs no job.
  if (ordered.indices.empty()) return mesh;
  Run(tile.window, worker);
  const Worker& w = workers_[static_cast<size_t>(worker)];
  const size_t n = ordered.points.size();
  mesh.vertices.resize(n);
  mesh.uvs.resize(n);
  mesh.normals.resize(n);
  for (size_t k = 0; k < n; ++k) {
    const int32_t p = ordered.points[k];
    // p indexes the whole grid, not the apron: with width 1000, p = 2003 gives x = 3, z = 2.
    const int32_t x = p % field_.width, z = p / field_.width;
    mesh.vertices[k] = GridPosition(x, z, field_.heights[static_cast<size_t>(p)], scale_);
    mesh.uvs[k] = GridUv(x, z, field_.width, field_.depth);
    mesh.normals[k] = w.Normal(p, field_.width);
  }
  mesh.points = std::move(ordered.points);
  mesh.indices = std::move(ordered.indices);
  ComputeBounds(mesh);
  return mesh;
}

std::optional<runtime::Error> ApronJob::Run(runtime::Runtime& runtime,
                                            runtime::WorkerContext* context,
                                            std::span<const float> grid, int32_t gridWidth,
                                            int32_t gridDepth, const TileWindow& tile,
                                            GridMeshFloat3 scale) {
  apron = ApronWindow(tile, gridWidth, gridDepth);
  // Both ends count: a tile from x = 64 to 128 inside a wider grid gets the apron 63 to 129, 67
  // points.
  width = apron.x1 - apron.x0 + 1;
  const int32_t depth = apron.z1 - apron.z0 + 1;
  heights.resize(static_cast<size_t>(width) * depth);
  for (int32_t z = 0; z < depth; ++z) {
    const float* row = grid.data() + apron.x0 + static_cast<size_t>(apron.z0 + z) * gridWidth;
    std::copy(row, row + width, heights.begin() + static_cast<ptrdiff_t>(z) * width);
  }
  const runtime::Grid job{heights, {}, width, depth, scale};
  // A null context falls back to the runtime itself.
  return context ? context->Build(job, mesh) : runtime.Build(job, mesh);
}

void ApronJobs::Run(const TileWindow& tile, int worker) {
  const auto start = std::chrono::steady_clock::now();
  if (const auto error =
          workers_[static_cast<size_t>(worker)].Run(runtime_, loop_.context(worker), field_.heights,
                                                    field_.width, field_.depth, tile, scale_)) {
    throw std::runtime_error("the job of " + TileName(tile) + " failed: " + error->typeName + ": " +
                             error->message);
  }
  // Reached only when the job succeeded, so a failed one adds neither time nor count.
  nanoseconds_ +=
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  ++jobs_;
}

}  // namespace gridmesh::terrain
