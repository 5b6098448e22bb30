// Simplification of a 4097² DEM (the default terrain upsampled four times,
// heights 0 to 200, cell 1) within a vertical error of 0.2:
//   tiled/threads:N   the tool's simplifier: 64-quad tiles, sides first,
//                     tiles in parallel on N threads
//   one_tile_serial   greedy insertion into one Delaunay triangulation of the
//                     whole grid on one thread: a plain serial heightmap mesher
//   order_for_gpu     vertex cache and fetch order of the tiled result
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
#include <string>
#include <thread>
#include <vector>

#include "gridmesh_tools/simplify.h"
#include "gridmesh_tools/terrain.h"

namespace gridmesh::tools {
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

void Tiled(benchmark::State& state) {
  const SurfaceGrid grid = Grid();
  std::vector<TileTriangles> tiles;
  for (auto _ : state) {
    tiles = SimplifyGrid(grid, {kMaxError, kTileQuads, static_cast<int>(state.range(0))});
    benchmark::DoNotOptimize(tiles.data());
  }
  Report(state, grid, tiles);
}

void OneTileSerial(benchmark::State& state) {
  const SurfaceGrid grid = Grid();
  std::vector<TileTriangles> tiles;
  for (auto _ : state) {
    tiles = SimplifyGrid(grid, {kMaxError, kSide - 1, 1});
    benchmark::DoNotOptimize(tiles.data());
  }
  Report(state, grid, tiles);
}

void OrderGpu(benchmark::State& state) {
  const SurfaceGrid grid = Grid();
  const auto tiles = SimplifyGrid(grid, {kMaxError, kTileQuads, 0});
  IndexedMesh mesh;
  for (auto _ : state) {
    mesh = OrderForGpu(grid, tiles);
    benchmark::DoNotOptimize(mesh.indices.data());
  }
  state.counters["acmr"] = AverageCacheMissRatio(mesh);
  state.counters["vertices"] = static_cast<double>(mesh.points.size());
}

const int kCores = static_cast<int>(std::thread::hardware_concurrency());
BENCHMARK(Tiled)
    ->Name("tiled/threads")
    ->Arg(1)
    ->Arg(kCores)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(OneTileSerial)->Name("one_tile_serial")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(OrderGpu)->Name("order_for_gpu")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace gridmesh::tools

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-dem") == 0) {
    const auto& heights = gridmesh::tools::Dem();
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
