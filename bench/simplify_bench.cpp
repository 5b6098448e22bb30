// Simplification of a 4097² DEM (the default terrain upsampled four times,
// heights 0 to 200, cell 1) within a vertical error of 0.2:
//   tiled/runtime:N   the tool's simplifier: 64-quad tiles, sides first,
//                     tiles in parallel on a runtime's N workers
//                     (ParallelLoop::OnRuntime), as the tool runs it
//   tile_jobs/runtime:N       4096 jobs of 67 x 67 points (a tile and its
//                     apron) as tasks on one runtime's N workers, each run
//                     whole on its worker (WorkerContext::Build)
//   tile_jobs/runtime_each:N  the same jobs on N runtimes of one worker
//                     each, one per thread, through Build
//   one_tile_serial   greedy insertion into one Delaunay triangulation of the
//                     whole grid on one thread: a plain serial heightmap mesher
//                     (without the tool's vertex removal)
//   order_for_gpu     vertex cache and fetch order of the tiled result: each
//                     tile ordered, then the tiles merged (MergeTiles)
//   errors/serial/E   one_tile_serial within E = 0.2, 1 and 4 (0.1 %, 0.5 % and
//                     2 % of the height range)
//   errors/one_mesh/E/N  the tool's one light mesh within the same E on a
//                     runtime's N workers: a pass on 64-quad tiles, and again
//                     on 256-quad tiles where those hold few triangles
//                     (SingleMeshTileQuads); ratio = its triangles over the
//                     serial mesher's, error_ratio = its measured max error
//                     over the serial mesher's
//   max_triangles/N/W  --max-triangles N as the tool runs it (tiles chosen
//                     from N) on W workers: the passes its search took
// Each case reports the triangle count and the measured maximum error (every
// grid point rasterised against the result).
//
//   build/default/bench/gridmesh_simplify_bench
//   build/default/bench/gridmesh_simplify_bench --write-dem dem.f32   # the DEM for the tool
//   gridmesh dem.f32 --size 4097x4097 --max-error 0.2 -o light.glb
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gridmesh/runtime.h"
#include "gridmesh/terrain/default_terrain.h"
#include "gridmesh/terrain/simplify.h"

namespace gridmesh::terrain {
namespace {

constexpr int32_t kSide = 4097;
constexpr double kMaxError = 0.2;
constexpr int32_t kTileQuads = 64;  // the tool's default

// The default terrain (1025², heights 0 to 160) upsampled four times with
// Catmull-Rom splines, as a 4 m DEM resampled to 1 m cells is, and scaled to
// heights 0 to 200.
const std::vector<float>& Dem() {
  static const std::vector<float> heights = [] {
    const HeightField source = MakeDefaultTerrain(kDefaultTerrainSize);
    const int32_t n = source.width;
    const auto at = [&](int32_t x, int32_t z) {
      x = std::clamp(x, 0, n - 1);
      z = std::clamp(z, 0, n - 1);
      return static_cast<double>(
          source.heights[static_cast<size_t>(x) + static_cast<size_t>(z) * n]);
    };
    const auto spline = [](double p0, double p1, double p2, double p3, double t) {
      return p1 +
             0.5 * t *
                 (p2 - p0 + t * (2 * p0 - 5 * p1 + 4 * p2 - p3 + t * (3 * (p1 - p2) + p3 - p0)));
    };
    std::vector<float> out(static_cast<size_t>(kSide) * kSide);
    for (int32_t z = 0; z < kSide; ++z) {
      const int32_t iz = z / 4;
      const double tz = (z % 4) / 4.0;
      for (int32_t x = 0; x < kSide; ++x) {
        const int32_t ix = x / 4;
        const double tx = (x % 4) / 4.0;
        double rows[4];
        for (int k = 0; k < 4; ++k) {
          rows[k] = spline(at(ix - 1, iz - 1 + k), at(ix, iz - 1 + k), at(ix + 1, iz - 1 + k),
                           at(ix + 2, iz - 1 + k), tx);
        }
        const double h =
            spline(rows[0], rows[1], rows[2], rows[3], tz) * (200.0 / kDefaultTerrainHeight);
        out[static_cast<size_t>(x) + static_cast<size_t>(z) * kSide] =
            static_cast<float>(std::clamp(h, 0.0, 200.0));
      }
    }
    return out;
  }();
  return heights;
}

SurfaceGrid Grid() {
  return {kSide, kSide, Dem(), {}};
}

void Report(benchmark::State& state, const SurfaceGrid& grid,
            const std::vector<TileTriangles>& tiles) {
  state.counters["triangles"] = static_cast<double>(CountTriangles(tiles));
  state.counters["max_error"] = MeasureVerticalError(grid, tiles).maxError;
}

namespace rt = gridmesh::runtime;

std::shared_ptr<const rt::Plugin> Plugin() {
  static const auto plugin = rt::Plugin::Load(GRIDMESH_BENCH_PLUGIN);
  return plugin;
}

void TiledOnRuntime(benchmark::State& state) {
  const SurfaceGrid grid = Grid();
  rt::Runtime runtime(Plugin());
  const ParallelLoop loop = ParallelLoop::OnRuntime(runtime, static_cast<int>(state.range(0)));
  std::vector<TileTriangles> tiles;
  for (auto _ : state) {
    tiles = SimplifyGrid(grid, {kMaxError, kTileQuads, loop});
    benchmark::DoNotOptimize(tiles.data());
  }
  Report(state, grid, tiles);
}

// The heights of the 4096 tiles with their one-point aprons, 67 x 67 points
// each (clipped at the grid's border).
struct ApronTile {
  int32_t width = 0, depth = 0;
  std::vector<float> heights;
};
const std::vector<ApronTile>& ApronTiles() {
  static const std::vector<ApronTile> tiles = [] {
    std::vector<ApronTile> out;
    for (const TileWindow& w : CutTiles(kSide, kSide, kTileQuads)) {
      const int32_t x0 = std::max(w.x0 - 1, 0), z0 = std::max(w.z0 - 1, 0);
      const int32_t x1 = std::min(w.x1 + 1, kSide - 1), z1 = std::min(w.z1 + 1, kSide - 1);
      ApronTile tile{x1 - x0 + 1, z1 - z0 + 1, {}};
      for (int32_t z = z0; z <= z1; ++z) {
        const float* row = Dem().data() + static_cast<size_t>(z) * kSide;
        tile.heights.insert(tile.heights.end(), row + x0, row + x1 + 1);
      }
      out.push_back(std::move(tile));
    }
    return out;
  }();
  return tiles;
}

void TileJobsOnRuntime(benchmark::State& state) {
  const auto& tiles = ApronTiles();
  const int workers = static_cast<int>(state.range(0));
  rt::Runtime runtime(Plugin());
  std::vector<rt::Mesh> meshes(static_cast<size_t>(workers));
  for (auto _ : state) {
    runtime.ForEach(
        static_cast<int64_t>(tiles.size()),
        [&](int64_t i, rt::WorkerContext& worker) {
          const ApronTile& t = tiles[static_cast<size_t>(i)];
          if (worker.Build({t.heights, {}, t.width, t.depth, {1, 1, 1}},
                           meshes[static_cast<size_t>(worker.worker())])) {
            throw std::runtime_error("a tile job failed");
          }
        },
        workers);
  }
  state.counters["jobs/s"] = benchmark::Counter(static_cast<double>(tiles.size()),
                                                benchmark::Counter::kIsIterationInvariantRate);
}

void TileJobsOnRuntimeEach(benchmark::State& state) {
  const auto& tiles = ApronTiles();
  const int workers = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<rt::Runtime>> runtimes;
  for (int w = 0; w < workers; ++w) runtimes.push_back(std::make_unique<rt::Runtime>(Plugin()));
  std::vector<rt::Mesh> meshes(static_cast<size_t>(workers));
  rt::RunOptions options;
  options.threads = 1;
  // The tasks come from one more runtime; each runs its jobs on a runtime of its own.
  rt::Runtime pool(Plugin());
  const ParallelLoop loop = ParallelLoop::OnRuntime(pool, workers);
  for (auto _ : state) {
    loop(static_cast<int64_t>(tiles.size()), [&](int64_t i, int w) {
      const ApronTile& t = tiles[static_cast<size_t>(i)];
      if (runtimes[static_cast<size_t>(w)]->Build({t.heights, {}, t.width, t.depth, {1, 1, 1}},
                                                  meshes[static_cast<size_t>(w)], options)) {
        throw std::runtime_error("a tile job failed");
      }
    });
  }
  state.counters["jobs/s"] = benchmark::Counter(static_cast<double>(tiles.size()),
                                                benchmark::Counter::kIsIterationInvariantRate);
}

// Plain greedy insertion over one tile of the whole grid, on one thread.
void RunSerial(benchmark::State& state, double maxError) {
  const SurfaceGrid grid = Grid();
  std::vector<TileTriangles> tiles;
  for (auto _ : state) {
    tiles = SimplifyGrid(grid, {maxError, kSide - 1, {}, false});
    benchmark::DoNotOptimize(tiles.data());
  }
  Report(state, grid, tiles);
}

void OneTileSerial(benchmark::State& state) {
  RunSerial(state, kMaxError);
}

void OrderGpu(benchmark::State& state) {
  const SurfaceGrid grid = Grid();
  const auto tiles = SimplifyGrid(grid, {kMaxError, kTileQuads, {}});
  IndexedMesh mesh;
  for (auto _ : state) {
    mesh = OrderForGpu(grid, tiles);
    benchmark::DoNotOptimize(mesh.indices.data());
  }
  state.counters["acmr"] = AverageCacheMissRatio(mesh);
  state.counters["vertices"] = static_cast<double>(mesh.points.size());
}

// E = 0.2, 1 and 4 by the benchmark's argument (per mille of the height range).
double ErrorOf(int64_t perMille) {
  return 200.0 * static_cast<double>(perMille) / 1000.0;
}

// The serial mesher's result at each error, once.
const std::vector<TileTriangles>& Serial(int64_t perMille) {
  static std::vector<std::vector<TileTriangles>> results(21);
  std::vector<TileTriangles>& r = results[static_cast<size_t>(perMille)];
  if (r.empty()) r = SimplifyGrid(Grid(), {ErrorOf(perMille), kSide - 1, {}, false});
  return r;
}

void SerialAtError(benchmark::State& state) {
  RunSerial(state, ErrorOf(state.range(0)));
}

void OneMeshAtError(benchmark::State& state) {
  const SurfaceGrid grid = Grid();
  const double maxError = ErrorOf(state.range(0));
  rt::Runtime runtime(Plugin());
  const ParallelLoop loop = ParallelLoop::OnRuntime(runtime, static_cast<int>(state.range(1)));
  std::vector<TileTriangles> tiles;
  int32_t side = kTileQuads;
  for (auto _ : state) {
    tiles = SimplifyGrid(grid, {maxError, kTileQuads, loop});
    side = SingleMeshTileQuads(kSide, kSide, CountTriangles(tiles));
    if (side != kTileQuads) tiles = SimplifyGrid(grid, {maxError, side, loop});
    benchmark::DoNotOptimize(tiles.data());
  }
  Report(state, grid, tiles);
  const std::vector<TileTriangles>& serial = Serial(state.range(0));
  state.counters["tile_quads"] = side;
  state.counters["ratio"] =
      static_cast<double>(CountTriangles(tiles)) / static_cast<double>(CountTriangles(serial));
  state.counters["error_ratio"] =
      state.counters["max_error"] / MeasureVerticalError(grid, serial).maxError;
}

void MaxTriangles(benchmark::State& state) {
  const SurfaceGrid grid = Grid();
  rt::Runtime runtime(Plugin());
  const ParallelLoop loop = ParallelLoop::OnRuntime(runtime, static_cast<int>(state.range(1)));
  const int64_t n = state.range(0);
  CountSearch search;
  for (auto _ : state) {
    search = SimplifyToCount(grid, n, SingleMeshTileQuads(kSide, kSide, n), loop);
    benchmark::DoNotOptimize(search.tiles.data());
  }
  Report(state, grid, search.tiles);
  state.counters["passes"] = search.passes;
  state.counters["bound"] = search.bound;
}

const int kCores = static_cast<int>(std::thread::hardware_concurrency());
BENCHMARK(TiledOnRuntime)
    ->Name("tiled/runtime")
    ->Arg(1)
    ->Arg(kCores)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(TileJobsOnRuntime)
    ->Name("tile_jobs/runtime")
    ->Arg(1)
    ->Arg(kCores)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(TileJobsOnRuntimeEach)
    ->Name("tile_jobs/runtime_each")
    ->Arg(1)
    ->Arg(kCores)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(OneTileSerial)->Name("one_tile_serial")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(SerialAtError)
    ->Name("errors/serial")
    ->Arg(1)
    ->Arg(5)
    ->Arg(20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(OneMeshAtError)
    ->Name("errors/one_mesh")
    ->ArgsProduct({{1, 5, 20}, {1, kCores}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(MaxTriangles)
    ->Name("max_triangles")
    ->ArgsProduct({{1000, 13000, 80000, 500000}, {kCores}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(OrderGpu)->Name("order_for_gpu")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace gridmesh::terrain

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-dem") == 0) {
    const auto& heights = gridmesh::terrain::Dem();
    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(heights.data()),
              static_cast<std::streamsize>(heights.size() * sizeof(float)));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", argv[2]);
      return 1;
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
