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
  if (ordered.indices.empty()) return mesh;
  Run(tile.window, worker);
  const Worker& w = workers_[static_cast<size_t>(worker)];
  const size_t n = ordered.points.size();
  mesh.vertices.resize(n);
  mesh.uvs.resize(n);
  mesh.normals.resize(n);
  for (size_t k = 0; k < n; ++k) {
    const int32_t p = ordered.points[k];
    const int32_t x = p % field_.width, z = p / field_.width;
    mesh.vertices[k] = GridPosition(x, z, field_.heights[static_cast<size_t>(p)], scale_);
    mesh.uvs[k] = GridUv(x, z, field_.width, field_.depth);
    mesh.normals[k] = w.mesh.normals[static_cast<size_t>(x - w.apron.x0) +
                                     static_cast<size_t>(z - w.apron.z0) * w.width];
  }
  mesh.points = std::move(ordered.points);
  mesh.indices = std::move(ordered.indices);
  ComputeBounds(mesh);
  return mesh;
}

void ApronJobs::Run(const TileWindow& tile, int worker) {
  Worker& w = workers_[static_cast<size_t>(worker)];
  w.apron = ApronWindow(tile, field_.width, field_.depth);
  w.width = w.apron.x1 - w.apron.x0 + 1;
  const int32_t depth = w.apron.z1 - w.apron.z0 + 1;
  w.heights.resize(static_cast<size_t>(w.width) * depth);
  for (int32_t z = 0; z < depth; ++z) {
    const float* row =
        field_.heights.data() + w.apron.x0 + static_cast<size_t>(w.apron.z0 + z) * field_.width;
    std::copy(row, row + w.width, w.heights.begin() + static_cast<ptrdiff_t>(z) * w.width);
  }
  const auto start = std::chrono::steady_clock::now();
  // On a runtime loop the job runs whole on the worker's own thread; on
  // any other loop it goes to the runtime's pool, one job at a time.
  runtime::WorkerContext* context = loop_.context(worker);
  const runtime::Grid grid{w.heights, {}, w.width, depth, scale_};
  if (const auto error = context ? context->Build(grid, w.mesh) : runtime_.Build(grid, w.mesh)) {
    throw std::runtime_error("the job of " + TileName(tile) + " failed: " + error->typeName + ": " +
                             error->message);
  }
  nanoseconds_ +=
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  ++jobs_;
}

}  // namespace gridmesh::terrain
