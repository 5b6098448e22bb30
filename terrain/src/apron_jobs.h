// Tile meshes with the whole grid's vertices: one job per tile over the tile
// and a one-point apron around it.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "gridmesh/runtime.h"
#include "gridmesh/terrain/height_field.h"
#include "gridmesh/terrain/parallel.h"
#include "gridmesh/terrain/simplify.h"
#include "gridmesh/terrain/tile_mesh.h"

namespace gridmesh::terrain {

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
  struct Worker {
    TileWindow apron;
    int32_t width = 0;
    std::vector<float> heights;
    runtime::Mesh mesh;
  };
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
