/*
 * Turns a finished dense mesh into a lighter or tiled one and writes it. WriteLightMesh chooses
 * triangles per tile window, by error bound, by triangle count or without simplifying, and
 * measures a simplified result against the grid before writing. It then either merges the windows
 * into one mesh with the dense mesh's attributes, or runs a job per tile to obtain normals. Tiles
 * go into one file or through TileFolder, which expects a target that CheckTileFolder has
 * accepted. The returned lines are the summary.
 */
#include "light_mesh.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "gridmesh_tools/simplify.h"
#include "gridmesh_tools/tiles.h"

namespace gridmesh::tools {

namespace {

namespace fs = std::filesystem;
namespace rt = gridmesh::runtime;
using Clock = std::chrono::steady_clock;

// The steady clock keeps durations right when the system time is changed.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes what printf takes, so strings are passed as char pointers and 64-bit counts are cast to
// match %lld. Text beyond 511 characters is cut off.
std::string Format(const char* format, auto... args) {
  char text[512];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// The smallest bound (to a bisection's precision) whose mesh has at most
// maxTriangles triangles; the coarsest mesh the tiles allow when none has.
std::vector<TileTriangles> SimplifyToCount(const SurfaceGrid& grid, int32_t tileQuads, int threads,
                                           int64_t maxTriangles, double& bound, int& passes) {
  // An empty grid keeps both at 0, which leaves a bound of 0 and skips the bisection below.
  float low = 0.0f, high = 0.0f;
  if (!grid.heights.empty()) {
    const auto [lo, hi] = std::minmax_element(grid.heights.begin(), grid.heights.end());
    low = *lo;
    high = *hi;
  }
  // The full height range is the loosest bound worth trying. It is subtracted in double to keep
  // float rounding out of it.
  double lo = 0.0, hi = static_cast<double>(high) - static_cast<double>(low);
  std::vector<TileTriangles> best = SimplifyGrid(grid, {hi, tileQuads, threads});
  bound = hi;
  passes = 1;
  if (CountTriangles(best) > maxTriangles) return best;
  // `hi` is a bound whose mesh fits the limit; `lo` is 0 or one whose mesh does not. With a range
  // of 160 the first try is 80; if that fits, 40; if 40 does not, 60. Thirty halvings narrow 160
  // to about 1.5e-7, and a flat grid skips the loop.
  for (int i = 0; i < 30 && hi > 0.0; ++i) {
    const double mid = 0.5 * (lo + hi);
    std::vector<TileTriangles> tiles = SimplifyGrid(grid, {mid, tileQuads, threads});
    ++passes;
    const int64_t count = CountTriangles(tiles);
    if (count <= maxTriangles) {
      best = std::move(tiles);
      bound = hi = mid;
      // Integer division sets the margin: a limit of 1000 stops at 990 or more, while a limit
      // below 100 stops early only on an exact hit.
      if (count >= maxTriangles - maxTriangles / 100) break;  // within 1 %
    } else {
      lo = mid;
    }
  }
  return best;
}

// A folder of tile files written under a temporary name beside the target
// and renamed onto it when complete; removed when not.
class TileFolder {
 public:
  // The temporary folder shares the target's parent so that the final rename stays within one file
  // system. mkdtemp replaces the trailing X's in place, which is why the pattern is a mutable
  // string that ends in them. The target must come without a trailing slash, since the filename of
  // "tiles/" is empty.
  explicit TileFolder(const fs::path& target) : target_(target) {
    const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "." + string.
    std::string name = ".";
    name += target.filename().string();
    name += ".gridmesh-XXXXXX";
    std::string pattern = (parent / name).string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw InputError("cannot create a folder beside '" + target.string() +
                       "'; check that its parent folder exists and is writable");
    }
    temporary_ = pattern;
  }
  // The error_code overload keeps a failed removal from throwing while another exception is on its
  // way up.
  ~TileFolder() {
    if (!committed_) {
      std::error_code ec;
      fs::remove_all(temporary_, ec);
    }
  }
  TileFolder(const TileFolder&) = delete;
  TileFolder& operator=(const TileFolder&) = delete;

  // A failed open, a failed write and a full disk all show up in the stream state, so one test
  // after the flush covers them. The message names the final path, not the temporary one.
  void Write(const std::string& name, const std::function<void(std::ostream&)>& write) {
    std::ofstream out(temporary_ / name, std::ios::binary);
    write(out);
    out.flush();
    if (!out)
      throw std::runtime_error("writing " + (target_ / name).string() + " failed (disk full?)");
  }

  // remove() deletes no folder with content, and its error is ignored because the rename then
  // decides. If the rename throws, committed_ is still false and the destructor clears the
  // temporary folder.
  void Commit() {
    std::error_code ec;
    if (fs::is_directory(target_)) fs::remove(target_, ec);  // empty, as checked before
    fs::rename(temporary_, target_);
    committed_ = true;
  }

 private:
  fs::path target_, temporary_;
  bool committed_ = false;
};

}  // namespace

// Creates and deletes nothing; a missing folder and an empty one both pass.
void CheckTileFolder(const fs::path& folder) {
  const fs::path parent = folder.parent_path().empty() ? fs::path(".") : folder.parent_path();
  if (!fs::is_directory(parent)) {
    throw InputError("-o '" + folder.string() + "': the folder '" + parent.string() +
                     "' does not exist; create it first");
  }
  // is_directory comes first because is_empty is also true for a file of zero bytes.
  if (fs::exists(folder) && !(fs::is_directory(folder) && fs::is_empty(folder))) {
    throw InputError("-o '" + folder.string() +
                     "' exists and is not an empty folder; name a new folder for the tiles");
  }
}

std::vector<std::string> WriteLightMesh(rt::Runtime& runtime, const HeightField& field,
                                        GridMeshFloat3 scale, const rt::Mesh& dense,
                                        const LightRequest& request, const LightOutput& output) {
  std::vector<std::string> lines;
  const int threads = request.threads;
  // The job's own heights in output units: the vertices' y.
  std::vector<float> heights(dense.vertices.size());
  // These heights already include the scale, so error bounds and measured errors are in output
  // units.
  for (size_t i = 0; i < heights.size(); ++i) heights[i] = dense.vertices[i].y;
  const SurfaceGrid grid{field.width, field.depth, heights, field.quadMask};
  // Tiles of 65 points have 64 quads and share their edge points. Without tiles, 256 is just the
  // size of the windows that are simplified.
  const int32_t tileQuads = request.tilePoints > 0 ? request.tilePoints - 1 : 256;

  const auto start = Clock::now();
  std::vector<TileTriangles> tiles;
  if (request.maxTriangles) {
    double bound = 0.0;
    int passes = 0;
    tiles = SimplifyToCount(grid, tileQuads, threads, *request.maxTriangles, bound, passes);
    lines.push_back(Format("simplified in %d passes to a bound of %.6g", passes, bound));
  } else if (request.maxError) {
    tiles = SimplifyGrid(grid, {*request.maxError, tileQuads, threads});
  } else {
    tiles = DenseTiles(grid, tileQuads);
  }
  const double simplifySeconds = SecondsSince(start);
  const int64_t triangles = CountTriangles(tiles);
  if (request.Simplifies()) {
    const auto checkStart = Clock::now();
    const ErrorReport report = MeasureVerticalError(grid, tiles, threads);
    if (report.uncoveredPoints != 0) {
      throw std::runtime_error("the simplified mesh leaves " +
                               std::to_string(report.uncoveredPoints) +
                               " kept grid points uncovered; please report this");
    }
    // Applies to a requested bound only; under a triangle limit the measured error is reported
    // instead.
    if (request.maxError && report.maxError > *request.maxError) {
      throw std::runtime_error("the simplified mesh is " + Format("%.9g", report.maxError) +
                               " off the grid, over the bound; please report this");
    }
    lines.push_back(Format(
        "%lld triangles within %.6g (measured max error %.6g), %.3f s on %d "
        "tiles of %d quads, checked in %.3f s",
        static_cast<long long>(triangles), request.maxError ? *request.maxError : report.maxError,
        report.maxError, simplifySeconds, static_cast<int>(tiles.size()), tileQuads,
        SecondsSince(checkStart)));
  }

  if (request.tilePoints == 0) {
    const IndexedMesh mesh = OrderForGpu(grid, tiles, threads);
    std::vector<GridMeshFloat3> vertices, normals;
    std::vector<GridMeshFloat2> uvs;
    vertices.reserve(mesh.points.size());
    normals.reserve(mesh.points.size());
    uvs.reserve(mesh.points.size());
    // Each entry is a grid point's index, so the light mesh keeps the dense mesh's exact positions
    // and its full-detail normals.
    for (const int32_t p : mesh.points) {
      vertices.push_back(dense.vertices[static_cast<size_t>(p)]);
      normals.push_back(dense.normals[static_cast<size_t>(p)]);
      uvs.push_back(dense.uvs[static_cast<size_t>(p)]);
    }
    const std::vector<int32_t> indices(mesh.indices.begin(), mesh.indices.end());
    lines.push_back(Format("%zu vertices, %lld triangles, average cache miss ratio %.3f",
                           mesh.points.size(), static_cast<long long>(triangles),
                           AverageCacheMissRatio(mesh)));
    MeshData data;
    data.up = output.up;
    data.description = Format("%d x %d grid, simplified", field.width, field.depth);
    if (indices.empty()) {
      // Nothing kept: the points alone, as for the dense mesh.
      data.parts.push_back(PartOf(
          {field.width, field.depth, dense.vertices, dense.uvs, dense.normals, dense.triangles}));
    } else {
      data.parts.push_back({vertices, uvs, normals, indices});
    }
    WriteMesh(*output.format, data, output.file->stream());
    return lines;
  }

  // Tiles: one job per tile over the tile and a one-point apron; the apron
  // gives the edge points' normals the neighbours they have in the whole grid.
  std::vector<TileMesh> meshes(tiles.size());
  rt::RunOptions runOptions;
  runOptions.threads = threads;
  runOptions.batchSize = request.batchSize;
  const auto jobsStart = Clock::now();
  std::vector<float> apronHeights;
  rt::Mesh tileJob;
  for (size_t t = 0; t < tiles.size(); ++t) {
    const TileWindow& w = tiles[t].window;
    TileMesh& tile = meshes[t];
    tile.name = TileName(w);
    tile.window = w;
    const IndexedMesh mesh = OrderForGpu(grid, {&tiles[t], 1}, 1);
    // The tile stays in the list with its name and window but without triangles; it costs no job,
    // and later steps test for empty indices.
    if (mesh.indices.empty()) continue;
    const TileWindow a = ApronWindow(w, field.width, field.depth);
    const int32_t aw = a.x1 - a.x0 + 1, ad = a.z1 - a.z0 + 1;
    apronHeights.resize(static_cast<size_t>(aw) * ad);
    for (int32_t z = 0; z < ad; ++z) {
      // Copies the unscaled input heights, since the job below applies `scale` itself. Window ends
      // are inclusive: an apron from 63 to 129 is 67 points wide.
      const float* row = field.heights.data() + a.x0 + static_cast<size_t>(a.z0 + z) * field.width;
      std::copy(row, row + aw, apronHeights.begin() + static_cast<ptrdiff_t>(z) * aw);
    }
    // An empty mask is passed because only the job's normals are used; the triangles come from the
    // simplifier.
    if (const auto error = runtime.Build({apronHeights, {}, aw, ad, scale}, tileJob, runOptions)) {
      throw std::runtime_error("the job of " + tile.name + " failed: " + error->typeName + ": " +
                               error->message);
    }
    tile.points = mesh.points;
    tile.indices = mesh.indices;
    for (const int32_t p : mesh.points) {
      // With a width of 1025, point 2060 is x = 10, z = 2. Positions and texture coordinates use
      // these whole-grid coordinates, so shared edges agree between tiles, while the normal is
      // looked up relative to the apron's corner.
      const int32_t x = p % field.width, z = p / field.width;
      tile.vertices.push_back(GridPosition(x, z, field.heights[static_cast<size_t>(p)], scale));
      tile.uvs.push_back(GridUv(x, z, field.width, field.depth));
      tile.normals.push_back(
          tileJob.normals[static_cast<size_t>(x - a.x0) + static_cast<size_t>(z - a.z0) * aw]);
    }
    ComputeBounds(tile);
  }
  const double jobsSeconds = SecondsSince(jobsStart);
  int64_t jobs = 0;
  for (const TileMesh& tile : meshes) jobs += tile.indices.empty() ? 0 : 1;
  lines.push_back(Format("%lld tile jobs of up to %d x %d points in %.3f s (%.0f jobs/s)",
                         static_cast<long long>(jobs), request.tilePoints, request.tilePoints,
                         jobsSeconds,
                         jobsSeconds > 0 ? static_cast<double>(jobs) / jobsSeconds : 0.0));
  if (output.file != nullptr) {
    WriteTilesGlb(meshes, output.file->stream());
  } else {
    TileFolder folder(output.folder);
    for (const TileMesh& tile : meshes) {
      if (tile.indices.empty()) continue;
      folder.Write(tile.name + ".glb", [&](std::ostream& out) { WriteTilesGlb({&tile, 1}, out); });
    }
    // Goes through the same temporary folder, so the index and its tiles appear together at
    // Commit(); an exception before that removes them all.
    folder.Write("tiles.json", [&](std::ostream& out) {
      out << TilesJson(meshes, field.width, field.depth, request.tilePoints);
    });
    folder.Commit();
    lines.push_back(Format("wrote %s/ (%lld tile files and tiles.json)", output.folder.c_str(),
                           static_cast<long long>(jobs)));
  }
  return lines;
}

}  // namespace gridmesh::tools
