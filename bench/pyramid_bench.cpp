// The quantized-mesh pyramid of a DEM (the default terrain, heights 0 to
// 3200 m) in geographic cells of 180 / 2^20 degrees (0.62", about 19 m),
// its north-west corner on a level-14 tile corner at 7 E, 46 N, so that
// the finest level takes the DEM's points as they are: built and written
// with WritePyramid on a runtime's N workers, as the tool would run it.
// Counters: levels, tiles and bytes written. The same DEM as 3D Tiles
// (WriteTileset) besides.
//
//   build/default/bench/gridmesh_pyramid_bench --benchmark_filter=2049
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#include "gridmesh/runtime.h"
#include "gridmesh/terrain/default_terrain.h"
#include "gridmesh/terrain/pyramid.h"
#include "gridmesh/terrain/tileset.h"

namespace gridmesh::terrain {
namespace {

namespace fs = std::filesystem;
namespace rt = gridmesh::runtime;

const int kCores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

HeightField Dem(int32_t side) {
  HeightField field = MakeDefaultTerrain(side);
  for (float& h : field.heights) h *= 3200.0f / kDefaultTerrainHeight;
  field.georeference.emplace();
  field.georeference->crs = "WGS 84 (EPSG:4326)";
  field.georeference->geographic = true;
  return field;
}

GeographicExtent Extent(int32_t side) {
  const double cell = 180.0 / std::ldexp(1.0, 20);
  const double tile = 180.0 / std::ldexp(1.0, 14);
  const double west = -180.0 + std::floor(187.0 / tile) * tile;
  const double north = 90.0 - std::floor(44.0 / tile) * tile;
  return {west, north - (side - 1) * cell, west + (side - 1) * cell, north};
}

void Count(benchmark::State& state, const PyramidSummary& summary) {
  state.counters["levels"] = summary.levels;
  state.counters["tiles"] = static_cast<double>(summary.tiles);
  state.counters["MB"] = static_cast<double>(summary.bytes) * 1e-6;
  state.counters["finest_error"] = summary.measuredErrors.back();
}

// Writes the pyramid as often as the state asks into a scratch folder
// (`write(runtime, loop, folder)`), then counts the last one.
template <typename Write>
void Measure(benchmark::State& state, const char* name, const Write& write) {
  rt::Runtime runtime(rt::Plugin::Load(GRIDMESH_BENCH_PLUGIN));
  const ParallelLoop loop = ParallelLoop::OnRuntime(runtime, static_cast<int>(state.range(1)));
  const fs::path folder = fs::temp_directory_path() / ("gridmesh-" + std::string(name) + "-bench-" +
                                                       std::to_string(::getpid()));
  PyramidSummary summary;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(folder);
    state.ResumeTiming();
    summary = write(runtime, loop, folder);
  }
  fs::remove_all(folder);
  Count(state, summary);
}

// Both DEMs on one worker and on all, once each.
void Sides(benchmark::internal::Benchmark* b) {
  b->ArgNames({"side", "workers"})
      ->Args({2049, 1})
      ->Args({2049, kCores})
      ->Args({4097, 1})
      ->Args({4097, kCores})
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();
}

void Pyramid(benchmark::State& state) {
  const auto side = static_cast<int32_t>(state.range(0));
  const HeightField field = Dem(side);
  Measure(state, "pyramid",
          [&](rt::Runtime& runtime, const ParallelLoop& loop, const fs::path& folder) {
            PyramidOptions options;
            options.loop = loop;
            return WritePyramid(runtime, field, Extent(side), options, folder);
          });
}

BENCHMARK(Pyramid)->Name("pyramid")->Apply(Sides);

// The same DEM as 3D Tiles on its own grid (64 · 2^L + 1 points a side:
// taken as it is), a grid of its own in 19 m cells; its copy, which the
// writer takes, made inside the clock.
void Tileset(benchmark::State& state) {
  const auto side = static_cast<int32_t>(state.range(0));
  HeightField dem = Dem(side);
  dem.georeference.reset();
  Measure(state, "tileset",
          [&](rt::Runtime& runtime, const ParallelLoop& loop, const fs::path& folder) {
            TilesetOptions options;
            options.scale = {19.0f, 1.0f, 19.0f};
            options.loop = loop;
            return WriteTileset(runtime, dem, options, folder);
          });
}

BENCHMARK(Tileset)->Name("tileset")->Apply(Sides);

// Both pyramids of the 4097² DEM in parts: --memory 64 MiB (a part holds
// about a sixteenth of the finest level), read window by window from the
// DEM held in memory, so the figures are the parts' own cost (the apron,
// the first pass) against the build in one piece above.
void InParts(benchmark::internal::Benchmark* b) {
  b->ArgNames({"side", "workers"})
      ->Args({4097, 1})
      ->Args({4097, kCores})
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();
}

void PyramidInParts(benchmark::State& state) {
  const auto side = static_cast<int32_t>(state.range(0));
  HeightField field = Dem(side);
  const GeographicExtent e = Extent(side);
  const double cellX = (e.east - e.west) / (side - 1), cellZ = (e.north - e.south) / (side - 1);
  field.georeference->geoTransform =
      std::array<double, 6>{e.west - 0.5 * cellX, cellX, 0.0, e.north + 0.5 * cellZ, 0.0, -cellZ};
  const std::unique_ptr<DemSource> source = HeldDem(field);
  Measure(state, "pyramid-parts",
          [&](rt::Runtime& runtime, const ParallelLoop& loop, const fs::path& folder) {
            PyramidOptions options;
            options.memoryBytes = int64_t{64} << 20;
            options.loop = loop;
            return WritePyramid(runtime, *source, options, folder);
          });
}

BENCHMARK(PyramidInParts)->Name("pyramid_in_parts")->Apply(InParts);

void TilesetInParts(benchmark::State& state) {
  const auto side = static_cast<int32_t>(state.range(0));
  HeightField dem = Dem(side);
  dem.georeference.reset();
  const std::unique_ptr<DemSource> source = HeldDem(dem);
  Measure(state, "tileset-parts",
          [&](rt::Runtime& runtime, const ParallelLoop& loop, const fs::path& folder) {
            TilesetOptions options;
            options.scale = {19.0f, 1.0f, 19.0f};
            options.memoryBytes = int64_t{64} << 20;
            options.loop = loop;
            return WriteTileset(runtime, *source, options, folder);
          });
}

BENCHMARK(TilesetInParts)->Name("tileset_in_parts")->Apply(InParts);

}  // namespace
}  // namespace gridmesh::terrain

BENCHMARK_MAIN();
