#include "gridmesh/terrain/light_mesh.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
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

// The tiles' meshes and, when simplified, their checks, each made on the
// worker that made the tile as soon as it is done.
struct FinishedTiles {
  std::vector<ErrorReport> reports;
  std::vector<TileMesh> meshes;
};

// What finishes a tile: its check when simplified, and its job's mesh.
class TileFinisher {
 public:
  TileFinisher(const SurfaceGrid& grid, ApronJobs& jobs, bool checks)
      : grid_(grid), jobs_(jobs), checks_(checks) {}

  // Ready for `count` tiles, forgetting any finished before.
  void Expect(size_t count) {
    finished_.reports.assign(count, {});
    finished_.meshes.assign(count, {});
  }
  void operator()(size_t t, const TileTriangles& tile, int worker) {
    if (checks_) finished_.reports[t] = MeasureVerticalError(grid_, {&tile, 1});
    finished_.meshes[t] = jobs_.Mesh(grid_, tile, worker);
  }
  void All(const std::vector<TileTriangles>& tiles, const ParallelLoop& loop) {
    Expect(tiles.size());
    loop(static_cast<int64_t>(tiles.size()), [&](int64_t t, int worker) {
      (*this)(static_cast<size_t>(t), tiles[static_cast<size_t>(t)], worker);
    });
  }
  const FinishedTiles& finished() const { return finished_; }

 private:
  const SurfaceGrid& grid_;
  ApronJobs& jobs_;
  bool checks_;
  FinishedTiles finished_;
};

// The tiles: simplified within the bound, to the count, or dense; each
// finished by `finish`. `tileQuads` is the output tiles' side, or 0 for one
// mesh, and comes back as the side simplified on: for one mesh the tiles
// grow where its triangles are few (SingleMeshTileQuads), from the count
// asked or from a first pass on the smallest tiles.
std::vector<TileTriangles> MakeTiles(const SurfaceGrid& grid, int32_t& tileQuads,
                                     const LightRequest& request, const ParallelLoop& loop,
                                     TileFinisher& finish, LightSummary& summary) {
  const bool oneMesh = tileQuads == 0;
  if (request.maxTriangles) {
    const int64_t asked = *request.maxTriangles;
    if (oneMesh) tileQuads = SingleMeshTileQuads(grid.width, grid.depth, asked);
    CountSearch search = SimplifyToCount(grid, asked, tileQuads, loop);
    // One mesh may take tiles as large as the simplifier allows, when its
    // usual ones are too many for N.
    const int32_t largest = std::min(kMaxTileQuads, std::max(grid.width, grid.depth) - 1);
    if (oneMesh && CountTriangles(search.tiles) > asked && tileQuads < largest) {
      tileQuads = largest;
      const int passes = search.passes;
      search = SimplifyToCount(grid, asked, tileQuads, loop);
      search.passes += passes;
    }
    summary.lines.push_back(
        Format("simplified in %d passes to a bound of %.6g", search.passes, search.bound));
    if (const int64_t least = CountTriangles(search.tiles); least > asked) {
      const std::string what =
          oneMesh ? std::string("this grid allows")
                  : Format("tiles of %d x %d points allow", tileQuads + 1, tileQuads + 1);
      throw InputError(
          Format("--max-triangles %lld is below the least %s, %lld triangles; give "
                 "at least %lld%s",
                 static_cast<long long>(asked), what.c_str(), static_cast<long long>(least),
                 static_cast<long long>(least), oneMesh ? "" : ", or a larger --tile"));
    }
    finish.All(search.tiles, loop);
    return std::move(search.tiles);
  }
  if (request.maxError) {
    const int32_t first = oneMesh ? kLightTileQuads : tileQuads;
    finish.Expect(CutTiles(grid.width, grid.depth, first).size());
    std::vector<TileTriangles> tiles =
        SimplifyGrid(grid, {*request.maxError, first, loop}, std::ref(finish));
    tileQuads = first;
    if (oneMesh) {
      const int32_t side = SingleMeshTileQuads(grid.width, grid.depth, CountTriangles(tiles));
      if (side != first) {
        tileQuads = side;
        tiles = SimplifyGrid(grid, {*request.maxError, side, loop});
        finish.All(tiles, loop);
      }
    }
    return tiles;
  }
  if (oneMesh) tileQuads = kLightTileQuads;
  std::vector<TileTriangles> tiles = DenseTiles(grid, tileQuads);
  finish.All(tiles, loop);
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
  data.placement = output.placement;
  if (output.addParts) output.addParts(merged, data);
  WriteMesh(*output.format, data, output.file->stream());
}

// A folder of one .glb per tile with triangles and tiles.json.
void WriteTileFolder(const HeightField& field, std::span<const TileMesh> meshes, int32_t tilePoints,
                     const LightOutput& output, int64_t files, std::vector<std::string>& lines) {
  OutputFolder& folder = *output.folder;
  for (const TileMesh& tile : meshes) {
    if (tile.indices.empty()) continue;
    folder.Write(tile.name + ".glb", [&](std::ostream& out) {
      WriteTilesGlb({&tile, 1}, out, output.placement);
    });
  }
  folder.Write("tiles.json", [&](std::ostream& out) {
    out << TilesJson(meshes, field.width, field.depth, tilePoints, output.placement);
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
  int32_t tileQuads = request.tilePoints > 0 ? request.tilePoints - 1 : 0;

  // Every parallel step, the simplifier's included, runs on `loop`; on a
  // runtime loop a tile's job then runs on the worker whose task made the
  // tile, right after making it: its check, its cache order, its job and
  // its vertices.
  ApronJobs jobs(runtime, loop, field, scale);
  TileFinisher finish(grid, jobs, request.Simplifies());
  const std::vector<TileTriangles> tiles =
      MakeTiles(grid, tileQuads, request, loop, finish, summary);
  const FinishedTiles& finished = finish.finished();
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
    WriteTilesGlb(finished.meshes, output.file->stream(), output.placement);
  } else {
    WriteTileFolder(field, finished.meshes, request.tilePoints, output, jobs.jobs(), lines);
  }
  lines.push_back(
      Format("light mesh made and written in %.3f s, from the heights read to the "
             "file complete",
             SecondsSince(start)));
  return summary;
}

}  // namespace gridmesh::terrain
