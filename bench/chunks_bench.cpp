// The ring update of an engine's terrain: each frame a column of `count` chunks of side² points
// enters the ring around the camera and is meshed from one 4097² height map into the engine's
// buffers (separate position, normal and uv streams, 16-bit indices), on `workers` threads of
// the runtime's pool. `ring/<impl>/<side>x<count>/workers:<w>`:
//   gridmesh  MeshChunks: gather with apron, the plug-in's job, write into the buffers
//   plain     a plain loop per chunk with the same outputs straight from the map, one chunk per
//             task on the same pool (Runtime::ForEach)
//   build     the trap: Runtime::Build once per chunk, one after the other, each spread over
//             the pool (the window copied out first; its normals clamped at the window's edge)
// Counters: chunks_per_s, and the frame time's median and 99th percentile in microseconds.
// The label says `same bytes` when both wrote identical buffers for the first frame.
//
//   build/default/bench/gridmesh_chunks_bench --benchmark_out=chunks.json
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gridmesh/chunks.h>

namespace gridmesh::runtime {
namespace {

constexpr int32_t kMapSide = 4097;

struct MapData {
  std::vector<float> heights;
  HeightMap map;
  MapData() {
    heights.resize(static_cast<size_t>(kMapSide) * kMapSide);
    std::mt19937 rng(2026);
    std::uniform_real_distribution<float> h(-40.0f, 40.0f);
    for (float& v : heights) v = h(rng);
    map.heights = heights;
    map.width = kMapSide;
    map.depth = kMapSide;
    map.scale = {0.5f, 2.0f, 0.75f};
  }
};

const MapData& Map() {
  static const MapData data;
  return data;
}

Runtime& SharedRuntime() {
  static Runtime runtime(Plugin::Load(GRIDMESH_BENCH_PLUGIN));
  return runtime;
}

// One chunk's engine buffers.
struct Slot {
  std::vector<GridMeshFloat3> positions, normals;
  std::vector<GridMeshFloat2> uvs;
  std::vector<uint16_t> indices;
  explicit Slot(int32_t side) {
    const size_t n = static_cast<size_t>(side) * side;
    positions.resize(n);
    normals.resize(n);
    uvs.resize(n);
    indices.resize(6 * static_cast<size_t>(side - 1) * (side - 1));
  }
  ChunkTarget Target() {
    ChunkTarget t;
    t.positions = {positions.data(), positions.size() * sizeof(GridMeshFloat3), 0};
    t.normals = {normals.data(), normals.size() * sizeof(GridMeshFloat3), 0};
    t.uvs = {uvs.data(), uvs.size() * sizeof(GridMeshFloat2), 0};
    t.indices = indices.data();
    t.indexBytes = indices.size() * sizeof(uint16_t);
    t.indexFormat = IndexFormat::kUint16;
    return t;
  }
};

// What an engine programmer writes without gridmesh: the same outputs from the map in place,
// the same float operations in the same order (this file is built with -ffp-contract=off).
void PlainChunk(const HeightMap& map, const ChunkWindow& w, Slot& out) {
  const int32_t mw = map.width, md = map.depth;
  const int64_t stride = map.rowStride == 0 ? mw : map.rowStride;
  const GridMeshFloat3 s = map.scale;
  const float* h = map.heights.data();
  auto at = [&](int32_t x, int32_t z) { return h[x + z * stride] * s.y; };
  for (int32_t z = 0; z < w.depth; ++z) {
    const int32_t mz = w.z0 + z;
    const int32_t zb = std::max(0, std::min(mz - 1, md - 1)),
                  zt = std::max(0, std::min(mz + 1, md - 1));
    for (int32_t x = 0; x < w.width; ++x) {
      const int32_t mx = w.x0 + x;
      const size_t i = static_cast<size_t>(x + z * w.width);
      out.positions[i] = {float(mx) * s.x, h[mx + mz * stride] * s.y, float(mz) * s.z};
      out.uvs[i] = {float(mx) / float(mw), float(mz) / float(md)};
      const int32_t xl = std::max(0, std::min(mx - 1, mw - 1)),
                    xr = std::max(0, std::min(mx + 1, mw - 1));
      const float tx = ((((at(xl, mz) * -2.0f - at(xl, zb)) - at(xl, zt)) + at(xr, zb)) +
                        (at(xr, mz) + at(xr, mz))) +
                       at(xr, zt);
      const float tz = ((((at(mx, zb) * -2.0f - at(xl, zb)) - at(xr, zb)) + at(xl, zt)) +
                        (at(mx, zt) + at(mx, zt))) +
                       at(xr, zt);
      const float nx = -tx / s.x, ny = 8.0f, nz = -tz / s.z;
      const float r = 1.0f / std::sqrt((nx * nx + ny * ny) + nz * nz);
      out.normals[i] = {nx * r, ny * r, nz * r};
    }
  }
  uint16_t* t = out.indices.data();
  for (int32_t z = 0; z + 1 < w.depth; ++z) {
    for (int32_t x = 0; x + 1 < w.width; ++x, t += 6) {
      const auto a = static_cast<uint16_t>(x + z * w.width), b = static_cast<uint16_t>(a + 1),
                 c = static_cast<uint16_t>(a + w.width), d = static_cast<uint16_t>(c + 1);
      t[0] = a, t[1] = d, t[2] = b, t[3] = a, t[4] = c, t[5] = d;
    }
  }
}

enum class Impl { kGridmesh, kPlain, kBuild };

// The window's heights, packed, and the mesh Runtime::Build makes of them.
struct BuildScratch {
  std::vector<float> heights;
  Mesh mesh;
};

// The chunks entering at frame f: column f mod n of the map's n x n chunks, rows 0 ... count-1.
void FrameWindows(int64_t frame, int32_t side, std::vector<ChunkJob>& jobs) {
  const int32_t perSide = (kMapSide - 1) / (side - 1);
  const int32_t column = static_cast<int32_t>(frame % perSide);
  for (size_t k = 0; k < jobs.size(); ++k) {
    jobs[k].window = {column * (side - 1), static_cast<int32_t>(k) * (side - 1), side, side};
  }
}

void RunFrame(Impl impl, const HeightMap& map, std::vector<ChunkJob>& jobs,
              std::vector<ChunkResult>& results, std::vector<Slot>& slots, int workers) {
  Runtime& runtime = SharedRuntime();
  if (impl == Impl::kBuild) {
    static BuildScratch scratch;
    RunOptions options;
    options.threads = workers;
    for (const ChunkJob& job : jobs) {
      const ChunkWindow& w = job.window;
      scratch.heights.resize(static_cast<size_t>(w.width) * static_cast<size_t>(w.depth));
      for (int32_t z = 0; z < w.depth; ++z) {
        std::memcpy(scratch.heights.data() + static_cast<size_t>(z) * static_cast<size_t>(w.width),
                    map.heights.data() + w.x0 + static_cast<int64_t>(w.z0 + z) * map.width,
                    static_cast<size_t>(w.width) * sizeof(float));
      }
      if (runtime.Build({scratch.heights, {}, w.width, w.depth, map.scale}, scratch.mesh,
                        options)) {
        std::abort();
      }
    }
    return;
  }
  if (impl == Impl::kGridmesh) {
    if (MeshChunks(runtime, map, jobs, results, {}, workers) != 0) std::abort();
    return;
  }
  runtime.ForEach(
      static_cast<int64_t>(jobs.size()),
      [&](int64_t i, WorkerContext&) {
        PlainChunk(map, jobs[static_cast<size_t>(i)].window, slots[static_cast<size_t>(i)]);
      },
      workers);
}

bool SameBytes(const std::vector<Slot>& a, const std::vector<Slot>& b) {
  auto same = [](const auto& x, const auto& y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(x[0])) == 0;
  };
  for (size_t k = 0; k < a.size(); ++k) {
    if (!same(a[k].positions, b[k].positions) || !same(a[k].normals, b[k].normals) ||
        !same(a[k].uvs, b[k].uvs) || !same(a[k].indices, b[k].indices)) {
      return false;
    }
  }
  return true;
}

void Ring(benchmark::State& state, Impl impl, int32_t side, int32_t count, int workers) {
  const HeightMap& map = Map().map;
  std::vector<Slot> slots(static_cast<size_t>(count), Slot(side));
  std::vector<ChunkJob> jobs(static_cast<size_t>(count));
  for (size_t k = 0; k < jobs.size(); ++k) jobs[k].target = slots[k].Target();
  std::vector<ChunkResult> results(jobs.size());

  // Both ways on frame 0 must write the same bytes.
  std::vector<Slot> other(static_cast<size_t>(count), Slot(side));
  std::vector<ChunkJob> otherJobs = jobs;
  for (size_t k = 0; k < jobs.size(); ++k) otherJobs[k].target = other[k].Target();
  FrameWindows(0, side, jobs);
  FrameWindows(0, side, otherJobs);
  RunFrame(Impl::kGridmesh, map, jobs, results, slots, workers);
  RunFrame(Impl::kPlain, map, otherJobs, results, other, workers);
  const bool same = SameBytes(slots, other);
  if (impl == Impl::kBuild) RunFrame(impl, map, jobs, results, slots, workers);  // warm

  std::vector<double> frameMicros;
  frameMicros.reserve(1 << 16);
  int64_t frame = 1;
  for (auto _ : state) {
    FrameWindows(frame++, side, jobs);
    const auto start = std::chrono::steady_clock::now();
    RunFrame(impl, map, jobs, results, slots, workers);
    const auto end = std::chrono::steady_clock::now();
    frameMicros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  state.SetItemsProcessed(state.iterations() * count);
  std::sort(frameMicros.begin(), frameMicros.end());
  const auto quantile = [&](double q) {
    return frameMicros.empty()
               ? 0.0
               : frameMicros[std::min(
                     frameMicros.size() - 1,
                     static_cast<size_t>(q * static_cast<double>(frameMicros.size())))];
  };
  const double frames = static_cast<double>(frameMicros.size());
  double total = 0;
  for (double t : frameMicros) total += t;
  state.counters["chunks_per_s"] = frames > 0 ? frames * count / (total * 1e-6) : 0;
  state.counters["p50_us"] = quantile(0.5);
  state.counters["p99_us"] = quantile(0.99);
  state.SetLabel(impl == Impl::kBuild ? "other outputs" : same ? "same bytes" : "MISMATCH");
}

void RegisterAll() {
  for (int32_t side : {65, 129}) {
    for (int32_t count : {16, 31}) {
      for (int workers : {1, 4, 15}) {
        for (Impl impl : {Impl::kGridmesh, Impl::kPlain, Impl::kBuild}) {
          const char* implName = impl == Impl::kGridmesh ? "gridmesh/"
                                 : impl == Impl::kPlain  ? "plain/"
                                                         : "build/";
          const std::string name = std::string("ring/") + implName + std::to_string(side) + "x" +
                                   std::to_string(count) + "/workers:" + std::to_string(workers);
          benchmark::RegisterBenchmark(
              name.c_str(),
              [=](benchmark::State& state) { Ring(state, impl, side, count, workers); })
              ->UseRealTime()
              ->MinTime(0.5);
        }
      }
    }
  }
}

}  // namespace
}  // namespace gridmesh::runtime

int main(int argc, char** argv) {
  gridmesh::runtime::RegisterAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
