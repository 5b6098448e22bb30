#include "gridmesh/terrain/light_mesh.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "apron_jobs.h"
#include "gridmesh/terrain/simplify.h"
#include "gridmesh/terrain/tile_folder.h"
#include "gridmesh/terrain/tile_mesh.h"
#include "gridmesh/terrain/tiles.h"

namespace gridmesh::terrain {

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string Format(const char* format, auto... args) {
  char text[512];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// The job's heights in output units (its vertices' y), with its operation.
// Left uninitialised and filled by the workers, so its pages are first
// touched in parallel.
std::unique_ptr<float[]> ScaleHeights(const HeightField& field, float scaleY,
                                      const ParallelLoop& loop) {
  std::unique_ptr<float[]> heights(new float[field.heights.size()]);
  loop(field.depth, [&](int64_t z, int) {
    const size_t row = static_cast<size_t>(z) * field.width;
    for (size_t i = row; i < row + static_cast<size_t>(field.width); ++i) {
      heights[i] = field.heights[i] * scaleY;
    }
  });
  return heights;
}

// The smallest bound (to a bisection's precision) whose mesh has at most
// maxTriangles triangles; the coarsest mesh the tiles allow when none has.
std::vector<TileTriangles> SimplifyToCount(const SurfaceGrid& grid, int32_t tileQuads,
                                           const ParallelLoop& loop, int64_t maxTriangles,
                                           double& bound, int& passes) {
  float low = 0.0f, high = 0.0f;
  if (!grid.heights.empty()) {
    const auto [lo, hi] = std::minmax_element(grid.heights.begin(), grid.heights.end());
    low = *lo;
    high = *hi;
  }
  double lo = 0.0, hi = static_cast<double>(high) - static_cast<double>(low);
  std::vector<TileTriangles> best = SimplifyGrid(grid, {hi, tileQuads, loop});
  bound = hi;
  passes = 1;
  if (CountTriangles(best) > maxTriangles) return best;
  for (int i = 0; i < 30 && hi > 0.0; ++i) {
    const double mid = 0.5 * (lo + hi);
    std::vector<TileTriangles> tiles = SimplifyGrid(grid, {mid, tileQuads, loop});
    ++passes;
    const int64_t count = CountTriangles(tiles);
    if (count <= maxTriangles) {
      best = std::move(tiles);
      bound = hi = mid;
      if (count >= maxTriangles - maxTriangles / 100) break;  // within 1 %
    } else {
      lo = mid;
    }
  }
  return best;
}

// The tiles' meshes and, when simplified, their checks, each made on the
// worker that made the tile as soon as it is done.
struct FinishedTiles {
  std::vector<ErrorReport> reports;
  std::vector<TileMesh> meshes;
};

// The tiles: simplified within the bound, to the count, or dense; each
// finished by `finish` on the worker that made it.
std::vector<TileTriangles> MakeTiles(const SurfaceGrid& grid, int32_t tileQuads,
                                     const LightRequest& request, const ParallelLoop& loop,
                                     const TileDone& finish, LightSummary& summary) {
  const auto finishAll = [&](const std::vector<TileTriangles>& tiles) {
    loop(static_cast<int64_t>(tiles.size()), [&](int64_t t, int worker) {
      finish(static_cast<size_t>(t), tiles[static_cast<size_t>(t)], worker);
    });
  };
  if (request.maxTriangles) {
    double bound = 0.0;
    int passes = 0;
    std::vector<TileTriangles> tiles =
        SimplifyToCount(grid, tileQuads, loop, *request.maxTriangles, bound, passes);
    finishAll(tiles);
    summary.lines.push_back(Format("simplified in %d passes to a bound of %.6g", passes, bound));
    if (const int64_t count = CountTriangles(tiles); count > *request.maxTriangles) {
      summary.warnings.push_back(Format(
          "--max-triangles %lld cannot be met: the light mesh has %lld triangles, the least its "
          "tiles of %d x %d points allow%s",
          static_cast<long long>(*request.maxTriangles), static_cast<long long>(count),
          tileQuads + 1, tileQuads + 1,
          request.tilePoints > 0 ? "; larger tiles (--tile) need fewer" : ""));
    }
    return tiles;
  }
  if (request.maxError) return SimplifyGrid(grid, {*request.maxError, tileQuads, loop}, finish);
  std::vector<TileTriangles> tiles = DenseTiles(grid, tileQuads);
  finishAll(tiles);
  return tiles;
}

// Every kept point of every tile within the bound and covered: a fault of
// the simplifier's, not of the input, stops the run.
void CheckBound(std::span<const ErrorReport> reports, const LightRequest& request,
                int64_t triangles, size_t tiles, int32_t tileQuads,
                std::vector<std::string>& lines) {
  ErrorReport report;
  for (const ErrorReport& r : reports) {
    report.maxError = std::max(report.maxError, r.maxError);
    report.uncoveredPoints += r.uncoveredPoints;
  }
  if (report.uncoveredPoints != 0) {
    throw std::runtime_error("the simplified mesh leaves " +
                             std::to_string(report.uncoveredPoints) +
                             " kept grid points uncovered; please report this");
  }
  if (request.maxError && report.maxError > *request.maxError) {
    throw std::runtime_error("the simplified mesh is " + Format("%.9g", report.maxError) +
                             " off the grid, over the bound; please report this");
  }
  lines.push_back(Format(
      "%lld triangles within %.6g (measured max error %.6g) on %d tiles of "
      "%d quads",
      static_cast<long long>(triangles), request.maxError ? *request.maxError : report.maxError,
      report.maxError, static_cast<int>(tiles), tileQuads));
}

// Jobs per second of the workers' time in jobs: the jobs over the time each
// worker spent in them, on average. The workers simplify between jobs, so
// the tiles' whole time is the last figure.
std::string JobsLine(const ApronJobs& jobs, int32_t tileQuads, double seconds) {
  const auto jobCount = static_cast<double>(jobs.jobs());
  const double perWorker = jobs.jobSeconds() / jobs.workers();
  return Format(
      "%lld tile jobs (tile and apron, up to %d x %d points) on the runtime's %d "
      "workers, %.2f ms each, %.0f jobs/s of the workers' time in jobs; simplified "
      "and all tiles done in %.3f s",
      static_cast<long long>(jobs.jobs()), tileQuads + 3, tileQuads + 3, jobs.workers(),
      jobCount > 0 ? 1e3 * jobs.jobSeconds() / jobCount : 0.0,
      perWorker > 0 ? jobCount / perWorker : 0.0, seconds);
}

// One mesh: the tiles merged, shared side points once.
void WriteOneMesh(const HeightField& field, std::span<const TileMesh> meshes, int64_t triangles,
                  const LightOutput& output, const ParallelLoop& loop,
                  std::vector<std::string>& lines) {
  const TileMesh merged = MergeTiles(field.width, field.depth, meshes);
  lines.push_back(Format("%zu vertices, %lld triangles, average cache miss ratio %.3f",
                         merged.points.size(), static_cast<long long>(triangles),
                         AverageCacheMissRatio(merged.indices, merged.points.size())));
  const std::vector<int32_t> indices(merged.indices.begin(), merged.indices.end());
  MeshData data;
  data.up = output.up;
  data.description = Format("%d x %d grid, simplified", field.width, field.depth);
  data.parts.push_back({merged.vertices, merged.uvs, merged.normals, indices});
  data.loop = loop;
  if (output.addParts) output.addParts(merged, data);
  WriteMesh(*output.format, data, output.file->stream());
}

// A folder of one .glb per tile with triangles and tiles.json.
void WriteTileFolder(const HeightField& field, std::span<const TileMesh> meshes, int32_t tilePoints,
                     OutputFolder& folder, int64_t files, std::vector<std::string>& lines) {
  for (const TileMesh& tile : meshes) {
    if (tile.indices.empty()) continue;
    folder.Write(tile.name + ".glb", [&](std::ostream& out) { WriteTilesGlb({&tile, 1}, out); });
  }
  folder.Write("tiles.json", [&](std::ostream& out) {
    out << TilesJson(meshes, field.width, field.depth, tilePoints);
  });
  lines.push_back(Format("wrote %s/ (%lld tile files and tiles.json)", folder.target().c_str(),
                         static_cast<long long>(files)));
}

}  // namespace

LightSummary WriteLightMesh(runtime::Runtime& runtime, const ParallelLoop& loop,
                            const HeightField& field, GridMeshFloat3 scale,
                            const LightRequest& request, const LightOutput& output) {
  LightSummary summary;
  std::vector<std::string>& lines = summary.lines;
  const auto start = Clock::now();
  const std::unique_ptr<float[]> heights = ScaleHeights(field, scale.y, loop);
  const SurfaceGrid grid{
      field.width, field.depth, {heights.get(), field.heights.size()}, field.quadMask};
  const int32_t tileQuads = request.tilePoints > 0 ? request.tilePoints - 1 : kLightTileQuads;

  // Every parallel step, the simplifier's included, runs on `loop`; on a
  // runtime loop a tile's job then runs on the worker whose task made the
  // tile, right after making it: its check, its cache order, its job and
  // its vertices.
  ApronJobs jobs(runtime, loop, field, scale);
  const size_t tileCount = CutTiles(field.width, field.depth, tileQuads).size();
  FinishedTiles finished{std::vector<ErrorReport>(tileCount), std::vector<TileMesh>(tileCount)};
  const auto finish = [&](size_t t, const TileTriangles& tile, int worker) {
    if (request.Simplifies()) finished.reports[t] = MeasureVerticalError(grid, {&tile, 1});
    finished.meshes[t] = jobs.Mesh(grid, tile, worker);
  };
  const std::vector<TileTriangles> tiles =
      MakeTiles(grid, tileQuads, request, loop, finish, summary);
  const double seconds = SecondsSince(start);

  summary.triangles = CountTriangles(tiles);
  const int64_t triangles = summary.triangles;
  if (triangles == 0) {
    throw InputError(
        "no triangle is left (every quad is dropped, or the grid is one point wide "
        "or deep); a light mesh needs at least one kept quad");
  }
  if (request.Simplifies()) {
    CheckBound(finished.reports, request, triangles, tiles.size(), tileQuads, lines);
  }
  lines.push_back(JobsLine(jobs, tileQuads, seconds));

  if (request.tilePoints == 0) {
    WriteOneMesh(field, finished.meshes, triangles, output, loop, lines);
  } else if (output.file != nullptr) {
    WriteTilesGlb(finished.meshes, output.file->stream());
  } else {
    WriteTileFolder(field, finished.meshes, request.tilePoints, *output.folder, jobs.jobs(), lines);
  }
  lines.push_back(
      Format("light mesh made and written in %.3f s, from the heights read to the "
             "file complete",
             SecondsSince(start)));
  return summary;
}

}  // namespace gridmesh::terrain
