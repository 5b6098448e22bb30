#include "gridmesh/terrain/light_mesh.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>

#include "gridmesh/terrain/simplify.h"
#include "gridmesh/terrain/tile_mesh.h"
#include "gridmesh/terrain/tiles.h"

namespace gridmesh::terrain {

namespace {

namespace fs = std::filesystem;
namespace rt = gridmesh::runtime;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string Format(const char* format, auto... args) {
  char text[512];
  std::snprintf(text, sizeof text, format, args...);
  return text;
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

// A folder of tile files written under a temporary name beside the target
// and renamed onto it when complete; removed when not, by an interrupt too.
class TileFolder {
 public:
  explicit TileFolder(const fs::path& target) : target_(target) {
    const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "." + string.
    std::string name = ".";
    name += target.filename().string();
    name += ".gridmesh-XXXXXX";
    temporary_ = CreateListedFolder((parent / name).string(), slot_);
    if (temporary_.empty()) {
      throw InputError("cannot create a folder beside '" + target.string() +
                       "'; check that its parent folder exists and is writable");
    }
  }
  ~TileFolder() {
    if (!committed_) {
      std::error_code ec;
      fs::remove_all(temporary_, ec);
      UnlistTemporary(slot_);
    }
  }
  TileFolder(const TileFolder&) = delete;
  TileFolder& operator=(const TileFolder&) = delete;

  void Write(const std::string& name, const std::function<void(std::ostream&)>& write) {
    std::ofstream out(temporary_ / name, std::ios::binary);
    write(out);
    out.flush();
    if (!out)
      throw std::runtime_error("writing " + (target_ / name).string() + " failed (disk full?)");
  }

  void Commit() {
    std::error_code ec;
    if (fs::is_directory(target_)) fs::remove(target_, ec);  // empty, as checked before
    fs::rename(temporary_, target_);
    committed_ = true;
    UnlistTemporary(slot_);
  }

 private:
  fs::path target_, temporary_;
  bool committed_ = false;
  int slot_ = -1;  // in the list of outputs an interrupt removes
};

}  // namespace

void CheckTileFolder(const fs::path& folder) {
  const fs::path parent = folder.parent_path().empty() ? fs::path(".") : folder.parent_path();
  if (!fs::is_directory(parent)) {
    throw InputError("-o '" + folder.string() + "': the folder '" + parent.string() +
                     "' does not exist; create it first");
  }
  if (fs::exists(folder) && !(fs::is_directory(folder) && fs::is_empty(folder))) {
    throw InputError("-o '" + folder.string() +
                     "' exists and is not an empty folder; name a new folder for the tiles");
  }
}

namespace {

// Runs one job over a tile and a one-point apron around it (where the grid
// goes on): the apron gives the normals of the tile's edge points the same
// neighbours as in the whole grid, so they come out the same to the bit.
// A tile's job runs whole on the runtime worker that made the tile, inside
// that worker's task, so as many tile jobs run at once as there are workers,
// as an engine streams terrain chunks.
class ApronJobs {
 public:
  ApronJobs(rt::Runtime& runtime, const ParallelLoop& loop, const HeightField& field,
            GridMeshFloat3 scale)
      : runtime_(runtime),
        loop_(loop),
        field_(field),
        scale_(scale),
        workers_(static_cast<size_t>(loop.workers())) {}

  int workers() const { return static_cast<int>(workers_.size()); }

  void Run(const TileWindow& tile, int worker) {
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
    const auto start = Clock::now();
    // On a runtime loop the job runs whole on the worker's own thread; on
    // any other loop it goes to the runtime's pool, one job at a time.
    rt::WorkerContext* context = loop_.context(worker);
    const rt::Grid grid{w.heights, {}, w.width, depth, scale_};
    if (const auto error = context ? context->Build(grid, w.mesh) : runtime_.Build(grid, w.mesh)) {
      throw std::runtime_error("the job of " + TileName(tile) + " failed: " + error->typeName +
                               ": " + error->message);
    }
    nanoseconds_ +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    ++jobs_;
  }

  // Grid point p of the worker's last tile: position and uv of the whole
  // grid, with the job's float operations; the normal from the tile's job.
  void Vertex(int worker, int32_t p, GridMeshFloat3& position, GridMeshFloat2& uv,
              GridMeshFloat3& normal) const {
    const Worker& w = workers_[static_cast<size_t>(worker)];
    const int32_t x = p % field_.width, z = p / field_.width;
    position = GridPosition(x, z, field_.heights[static_cast<size_t>(p)], scale_);
    uv = GridUv(x, z, field_.width, field_.depth);
    normal = w.mesh.normals[static_cast<size_t>(x - w.apron.x0) +
                            static_cast<size_t>(z - w.apron.z0) * w.width];
  }

  int64_t jobs() const { return jobs_; }
  // Seconds spent in the jobs, summed over the workers.
  double jobSeconds() const { return static_cast<double>(nanoseconds_.load()) * 1e-9; }

 private:
  struct Worker {
    TileWindow apron;
    int32_t width = 0;
    std::vector<float> heights;
    rt::Mesh mesh;
  };
  rt::Runtime& runtime_;
  const ParallelLoop& loop_;
  const HeightField& field_;
  GridMeshFloat3 scale_;
  std::vector<Worker> workers_;
  std::atomic<int64_t> jobs_{0};
  std::atomic<int64_t> nanoseconds_{0};
};

}  // namespace

std::vector<std::string> WriteLightMesh(rt::Runtime& runtime, const ParallelLoop& loop,
                                        const HeightField& field, GridMeshFloat3 scale,
                                        const LightRequest& request, const LightOutput& output) {
  std::vector<std::string> lines;
  const auto start = Clock::now();
  // Every parallel step, the simplifier's included, runs on `loop`; on a
  // runtime loop a tile's job then runs on the worker whose task made the tile.
  ApronJobs jobs(runtime, loop, field, scale);
  // The job's heights in output units (its vertices' y), with its operation.
  // Left uninitialised and filled by the workers, so its pages are first touched in parallel.
  const std::unique_ptr<float[]> heights(new float[field.heights.size()]);
  loop(field.depth, [&](int64_t z, int) {
    const size_t row = static_cast<size_t>(z) * field.width;
    for (size_t i = row; i < row + static_cast<size_t>(field.width); ++i) {
      heights[i] = field.heights[i] * scale.y;
    }
  });
  const SurfaceGrid grid{
      field.width, field.depth, {heights.get(), field.heights.size()}, field.quadMask};
  const int32_t tileQuads = request.tilePoints > 0 ? request.tilePoints - 1 : kLightTileQuads;
  const size_t tileCount = CutTiles(field.width, field.depth, tileQuads).size();

  // Each tile, as soon as it is made, on the worker that made it: its check,
  // its cache order, its job and its vertices.
  std::vector<ErrorReport> reports(tileCount);
  std::vector<TileMesh> meshes(tileCount);
  const auto finish = [&](size_t t, const TileTriangles& tile, int worker) {
    if (request.Simplifies()) reports[t] = MeasureVerticalError(grid, {&tile, 1});
    TileMesh& mesh = meshes[t];
    mesh.name = TileName(tile.window);
    mesh.window = tile.window;
    IndexedMesh ordered = OrderTileForGpu(grid, tile);
    if (ordered.indices.empty()) return;
    jobs.Run(tile.window, worker);
    const size_t n = ordered.points.size();
    mesh.vertices.resize(n);
    mesh.uvs.resize(n);
    mesh.normals.resize(n);
    for (size_t k = 0; k < n; ++k) {
      jobs.Vertex(worker, ordered.points[k], mesh.vertices[k], mesh.uvs[k], mesh.normals[k]);
    }
    mesh.points = std::move(ordered.points);
    mesh.indices = std::move(ordered.indices);
    ComputeBounds(mesh);
  };
  const auto finishAll = [&](const std::vector<TileTriangles>& tiles) {
    loop(static_cast<int64_t>(tiles.size()), [&](int64_t t, int worker) {
      finish(static_cast<size_t>(t), tiles[static_cast<size_t>(t)], worker);
    });
  };

  std::vector<TileTriangles> tiles;
  if (request.maxTriangles) {
    double bound = 0.0;
    int passes = 0;
    tiles = SimplifyToCount(grid, tileQuads, loop, *request.maxTriangles, bound, passes);
    finishAll(tiles);
    lines.push_back(Format("simplified in %d passes to a bound of %.6g", passes, bound));
    if (CountTriangles(tiles) > *request.maxTriangles) {
      lines.push_back(
          Format("the tiles need at least %lld triangles, more than --max-triangles "
                 "%lld; larger tiles (--tile) need fewer",
                 static_cast<long long>(CountTriangles(tiles)),
                 static_cast<long long>(*request.maxTriangles)));
    }
  } else if (request.maxError) {
    tiles = SimplifyGrid(grid, {*request.maxError, tileQuads, loop}, finish);
  } else {
    tiles = DenseTiles(grid, tileQuads);
    finishAll(tiles);
  }
  const double seconds = SecondsSince(start);
  const int64_t triangles = CountTriangles(tiles);
  if (triangles == 0) {
    throw InputError(
        "no triangle is left (every quad is dropped, or the grid is one point wide "
        "or deep); a light mesh needs at least one kept quad");
  }
  if (request.Simplifies()) {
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
        report.maxError, static_cast<int>(tiles.size()), tileQuads));
  }
  // Jobs per second of the workers' time in jobs: the jobs over the time
  // each worker spent in them, on average. The workers simplify between
  // jobs, so the tiles' whole time is the last figure.
  const auto jobCount = static_cast<double>(jobs.jobs());
  const double perWorker = jobs.jobSeconds() / jobs.workers();
  lines.push_back(
      Format("%lld tile jobs (tile and apron, up to %d x %d points) on the runtime's %d "
             "workers, %.2f ms each, %.0f jobs/s of the workers' time in jobs; simplified "
             "and all tiles done in %.3f s",
             static_cast<long long>(jobs.jobs()), tileQuads + 3, tileQuads + 3, jobs.workers(),
             jobCount > 0 ? 1e3 * jobs.jobSeconds() / jobCount : 0.0,
             perWorker > 0 ? jobCount / perWorker : 0.0, seconds));

  if (request.tilePoints == 0) {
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
    WriteMesh(*output.format, data, output.file->stream());
  } else if (output.file != nullptr) {
    WriteTilesGlb(meshes, output.file->stream());
  } else {
    TileFolder folder(output.folder);
    for (const TileMesh& tile : meshes) {
      if (tile.indices.empty()) continue;
      folder.Write(tile.name + ".glb", [&](std::ostream& out) { WriteTilesGlb({&tile, 1}, out); });
    }
    folder.Write("tiles.json", [&](std::ostream& out) {
      out << TilesJson(meshes, field.width, field.depth, request.tilePoints);
    });
    folder.Commit();
    lines.push_back(Format("wrote %s/ (%lld tile files and tiles.json)", output.folder.c_str(),
                           static_cast<long long>(jobs.jobs())));
  }
  lines.push_back(
      Format("light mesh made and written in %.3f s, from the heights read to the "
             "file complete",
             SecondsSince(start)));
  return lines;
}

}  // namespace gridmesh::terrain
