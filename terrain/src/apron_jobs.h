// Tile meshes with the whole grid's vertices: one job per tile over the tile
// and a one-point apron around it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gridmesh/runtime.h"
#include "gridmesh/terrain/height_field.h"
#include "gridmesh/terrain/parallel.h"
#include "gridmesh/terrain/simplify.h"
#include "gridmesh/terrain/tile_mesh.h"

namespace gridmesh::terrain {

// One worker's job over a tile and the one-point apron around it (where the
// grid of `gridWidth` points a row goes on), its heights gathered into the
// worker's own buffer and kept with the job's outputs until the next run.
struct ApronJob {
  TileWindow apron;
  int32_t width = 0;
  std::vector<float> heights;
  runtime::Mesh mesh;

  // On `context` (a runtime loop's worker), the job runs whole on the
  // worker's own thread; without one it goes to `runtime`'s pool.
  std::optional<runtime::Error> Run(runtime::Runtime& runtime, runtime::WorkerContext* context,
                                    std::span<const float> grid, int32_t gridWidth,
                                    int32_t gridDepth, const TileWindow& tile,
                                    GridMeshFloat3 scale);
  // The job's normal at grid point p (x + z * gridWidth) of the last run.
  GridMeshFloat3 Normal(int32_t p, int32_t gridWidth) const {
    const int32_t x = p % gridWidth - apron.x0, z = p / gridWidth - apron.z0;
    return mesh.normals[static_cast<size_t>(x) + static_cast<size_t>(z) * width];
  }
};

// Runs one job over a tile and a one-point apron around it (where the grid
// goes on): the apron gives the normals of the tile's edge points the same
// neighbours as in the whole grid, so they come out the same to the bit.
// A tile's job runs whole on the runtime worker that made the tile, inside
// that worker's task, so as many tile jobs run at once as there are workers,
// as an engine streams terrain chunks.
class ApronJobs {
 public:
  ApronJobs(runtime::Runtime& runtime, const ParallelLoop& loop, const HeightField& field,
            GridMeshFloat3 scale)
      : runtime_(runtime),
        loop_(loop),
        field_(field),
        scale_(scale),
        workers_(static_cast<size_t>(loop.workers())) {}

  // The mesh of `tile` (triangles of `grid`, the field's heights in output
  // units), made on `worker` of the loop: its triangles in GPU order, and
  // for each vertex the position and uv of the whole grid, with the job's
  // float operations, and the normal from the tile's job. A tile without
  // triangles runs no job.
  TileMesh Mesh(const SurfaceGrid& grid, const TileTriangles& tile, int worker);

  int workers() const { return static_cast<int>(workers_.size()); }
  int64_t jobs() const { return jobs_; }
  // Seconds spent in the jobs, summed over the workers.
  double jobSeconds() const { return static_cast<double>(nanoseconds_.load()) * 1e-9; }

 private:
  using Worker = ApronJob;
  // Runs the job of `tile` and its apron on `worker`, leaving its mesh there.
  void Run(const TileWindow& tile, int worker);

  runtime::Runtime& runtime_;
  const ParallelLoop& loop_;
  const HeightField& field_;
  GridMeshFloat3 scale_;
  std::vector<Worker> workers_;
  std::atomic<int64_t> jobs_{0};
  std::atomic<int64_t> nanoseconds_{0};
};

}  // namespace gridmesh::terrain
