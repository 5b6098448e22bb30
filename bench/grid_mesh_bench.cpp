// Grid points per second of the job on 256², 1024² and 4096² grids, on one
// thread and on every core:
//   per_access      the checked per-access path (the fast path turned off)
//   fast_<isa>      the fast path with one kernel, stores chosen as shipped
//   fast_<isa>_inplace / _streaming   the same with the stores forced
//   runtime_fast    the shipped plug-in (libgridmesh.so) run by the reference
//                   host runtime on its worker pool, as a host would run it
//   plain_scalar    an unchecked scalar loop producing the same outputs
//   memory_ordinary / memory_streaming  read the 5 input bytes and store the
//                   56 output bytes per point, nothing else, with ordinary or
//                   with non-temporal stores: the memory limit
//   interleaved     the cases the targets compare, one after another in each
//                   iteration (robust against a changing load)
// Each mesh case reports an output hash in its label: equal hashes across
// the cases of one grid show that all paths produce the same bytes.
// Buffers are 2 MiB aligned and advised into huge pages;
// GRIDMESH_BENCH_SMALL_PAGES=1 keeps them in ordinary pages.
//
//   build/default/bench/gridmesh_bench --benchmark_repetitions=3 --benchmark_out=run.json
//   python3 bench/ratios.py run.json
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <sys/mman.h>

#include <atomic>
#include <barrier>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gridmesh/runtime.h>

#include "host/host_function_table.h"
#include "host/parallel_for.h"
#include "job/fast/fast_path.h"
#include "job/grid_mesh_job.h"

namespace gridmesh {
namespace {

// ---- buffers -------------------------------------------------------------

template <typename T>
struct Buffer {
  T* data = nullptr;
  size_t count = 0;
  Buffer() = default;
  // 2 MiB aligned and, where the kernel allows it, in huge pages, as a host
  // that cares about speed allocates large buffers: every case then streams
  // without a page walk every few kilobytes.
  explicit Buffer(size_t n) : count(n) {
    constexpr size_t kHuge = size_t{2} << 20;
    const size_t bytes = (n * sizeof(T) + kHuge - 1) / kHuge * kHuge;
    data = static_cast<T*>(std::aligned_alloc(kHuge, bytes));
    if (data == nullptr) {
      std::fprintf(stderr,
                   "gridmesh_bench: cannot allocate %zu bytes; the 4096² grid needs about "
                   "1 GB of free memory\n",
                   bytes);
      std::exit(1);
    }
    if (std::getenv("GRIDMESH_BENCH_SMALL_PAGES") == nullptr) madvise(data, bytes, MADV_HUGEPAGE);
    std::memset(static_cast<void*>(data), 0, bytes);  // touch every page now
  }
  ~Buffer() { std::free(data); }
  Buffer(Buffer&& other) noexcept : data(other.data), count(other.count) { other.data = nullptr; }
  Buffer& operator=(Buffer&& other) noexcept {
    std::swap(data, other.data);
    std::swap(count, other.count);
    return *this;
  }
};

struct Grid {
  int32_t side = 0;
  Buffer<float> heights;
  Buffer<uint8_t> mask;
  Buffer<float3> vertices;
  Buffer<float2> uvs;
  Buffer<float3> normals;
  Buffer<int32_t> triangles;
  uint32_t versionWord = 8;
  GridMeshJob record{};
};

template <typename T>
ArrayView<T> View(Buffer<T>& buffer, uint32_t* word, uint32_t id) {
  const auto length = static_cast<int32_t>(buffer.count);
  return ArrayView<T>{buffer.data, length, 0, length - 1, 0, {word, 8, id}, 0};
}

// One grid at a time: the 4096² one takes about 1 GB.
Grid& GridOfSide(int32_t side) {
  static std::unique_ptr<Grid> grid;
  if (grid && grid->side == side) return *grid;
  grid.reset();
  grid = std::make_unique<Grid>();
  Grid& g = *grid;
  g.side = side;
  const size_t points = size_t(side) * side;
  const size_t quads = size_t(side - 1) * (side - 1);
  g.heights = Buffer<float>(points);
  g.mask = Buffer<uint8_t>(quads);
  g.vertices = Buffer<float3>(points);
  g.uvs = Buffer<float2>(points);
  g.normals = Buffer<float3>(points);
  g.triangles = Buffer<int32_t>(6 * quads);
  uint32_t state = 12345;
  for (size_t i = 0; i < points; ++i) {
    state = state * 1664525u + 1013904223u;
    const float x = float(i % side), z = float(i / side);
    g.heights.data[i] =
        std::sin(x * 0.05f) * std::cos(z * 0.03f) * 40.0f + float(state >> 24) / 64.0f;
  }
  for (size_t q = 0; q < quads; ++q) g.mask.data[q] = (q % 7) != 3;
  g.record.heights = View(g.heights, &g.versionWord, 1);
  g.record.quadMask = View(g.mask, &g.versionWord, 2);
  g.record.width = side;
  g.record.depth = side;
  g.record.scale = {0.5f, 1.25f, 0.5f};
  g.record.vertices = View(g.vertices, &g.versionWord, 3);
  g.record.uvs = View(g.uvs, &g.versionWord, 4);
  g.record.normals = View(g.normals, &g.versionWord, 5);
  g.record.triangles = View(g.triangles, &g.versionWord, 6);
  return g;
}

uint64_t Hash(const void* data, size_t bytes, uint64_t h) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t word = 0;
  for (size_t k = 0; k + 8 <= bytes; k += 8) {
    std::memcpy(&word, p + k, 8);
    h = (h ^ word) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  return h;
}

std::string OutputHash(const Grid& g) {
  const size_t points = size_t(g.side) * g.side;
  uint64_t h = 0xcbf29ce484222325ull;
  h = Hash(g.vertices.data, 12 * points, h);
  h = Hash(g.uvs.data, 8 * points, h);
  h = Hash(g.normals.data, 12 * points, h);
  h = Hash(g.triangles.data, 4 * g.triangles.count, h);
  char text[32];
  std::snprintf(text, sizeof text, "hash=%016llx", static_cast<unsigned long long>(h));
  return text;
}

void ClearOutputs(Grid& g) {
  const size_t points = size_t(g.side) * g.side;
  std::memset(static_cast<void*>(g.vertices.data), 0, 12 * points);
  std::memset(static_cast<void*>(g.uvs.data), 0, 8 * points);
  std::memset(static_cast<void*>(g.normals.data), 0, 12 * points);
  std::memset(g.triangles.data, 0, 4 * g.triangles.count);
}

// ---- a minimal host over gridmesh_core ------------------------------------

constexpr int32_t kRangePoints = 16384;

struct Ranges {
  std::atomic<int32_t> next{0};
  int32_t total = 0;
};

uint8_t NextWorkRange(void* ranges, int32_t, int32_t* begin, int32_t* end) {
  auto& r = *static_cast<Ranges*>(ranges);
  const int32_t b = r.next.fetch_add(kRangePoints, std::memory_order_relaxed);
  if (b >= r.total) return 0;
  *begin = b;
  *end = std::min(r.total, b + kRangePoints);
  return 1;
}

// Narrows the per-point outputs to the range, as an engine's scheduler does.
void PatchViewRanges(void*, GridMeshJob* record, int32_t begin, int32_t count) {
  record->vertices.minIndex = record->uvs.minIndex = record->normals.minIndex = begin;
  record->vertices.maxIndex = record->uvs.maxIndex = record->normals.maxIndex = begin + count - 1;
}

[[noreturn]] void Unexpected(const char* what) {
  std::fprintf(stderr, "gridmesh_bench: unexpected host call: %s\n", what);
  std::abort();
}

void InstallHost() {
  gHostFunctions.checkRead = [](const AccessHandle*) { Unexpected("checkRead"); };
  gHostFunctions.checkWrite = [](const AccessHandle*) { Unexpected("checkWrite"); };
  gHostFunctions.nextWorkRange = NextWorkRange;
  gHostFunctions.patchViewRanges = PatchViewRanges;
  gHostFunctions.abort = [](const char*, const char* message) { Unexpected(message); };
  gHostFunctions.hostAbort = gHostFunctions.abort;
}

// Persistent workers, started once; each run hands every worker one call.
class Workers {
 public:
  explicit Workers(int32_t count) : start_(count + 1), done_(count + 1) {
    for (int32_t k = 0; k < count; ++k) {
      threads_.emplace_back([this, k] {
        for (;;) {
          start_.arrive_and_wait();
          if (stop_) return;
          task_(k);
          done_.arrive_and_wait();
        }
      });
    }
  }
  ~Workers() {
    stop_ = true;
    start_.arrive_and_wait();
    for (auto& t : threads_) t.join();
  }
  void Run(const std::function<void(int32_t)>& task) {
    task_ = task;
    start_.arrive_and_wait();
    done_.arrive_and_wait();
  }
  int32_t count() const { return static_cast<int32_t>(threads_.size()); }

 private:
  std::barrier<> start_, done_;
  std::vector<std::thread> threads_;
  std::function<void(int32_t)> task_;
  bool stop_ = false;
};

int32_t AllCores() {
  return static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
}

Workers& WorkersOf(int32_t count) {
  static std::unique_ptr<Workers> workers;
  if (!workers || workers->count() != count) {
    workers.reset();
    workers = std::make_unique<Workers>(count);
  }
  return *workers;
}

// Runs `body(worker)` on `threads` threads (the calling one when 1).
void OnThreads(int32_t threads, const std::function<void(int32_t)>& body) {
  if (threads == 1) {
    body(0);
  } else {
    WorkersOf(threads).Run(body);
  }
}

// ---- the cases -----------------------------------------------------------

void RunJob(Grid& g, int32_t threads) {
  Ranges ranges;
  ranges.total = g.side * g.side;
  OnThreads(threads, [&](int32_t worker) {
    GridMeshJob record = g.record;  // each worker patches its own copy
    RunParallelFor(&record, nullptr, nullptr, &ranges, worker);
  });
}

// What a user would write without the checks: the same float operations in
// the same order, plain scalar code.
void PlainScalar(Grid& g, int32_t zBegin, int32_t zEnd) {
  const int32_t w = g.side, d = g.side;
  const float3 s = g.record.scale;
  const float* h = g.heights.data;
  for (int32_t z = zBegin; z < zEnd; ++z) {
    for (int32_t x = 0; x < w; ++x) {
      const int32_t i = x + z * w;
      const float fx = float(x), fz = float(z);
      g.vertices.data[i] = {fx * s.x, h[i] * s.y, fz * s.z};
      g.uvs.data[i] = {fx / float(w), fz / float(d)};
      const int32_t xl = std::max(0, std::min(x - 1, w - 1)),
                    xr = std::max(0, std::min(x + 1, w - 1));
      const int32_t zb = std::max(0, std::min(z - 1, d - 1)),
                    zt = std::max(0, std::min(z + 1, d - 1));
      auto at = [&](int32_t cx, int32_t cz) { return h[cx + cz * w] * s.y; };
      const float tx = ((((at(xl, z) * -2.0f - at(xl, zb)) - at(xl, zt)) + at(xr, zb)) +
                        (at(xr, z) + at(xr, z))) +
                       at(xr, zt);
      const float tz = ((((at(x, zb) * -2.0f - at(xl, zb)) - at(xr, zb)) + at(xl, zt)) +
                        (at(x, zt) + at(x, zt))) +
                       at(xr, zt);
      const float nx = -tx / s.x, ny = 8.0f, nz = -tz / s.z;
      const float r = 1.0f / std::sqrt((nx * nx + ny * ny) + nz * nz);
      g.normals.data[i] = {nx * r, ny * r, nz * r};
      if (x < w - 1 && z < d - 1) {
        const int32_t q = x + z * (w - 1);
        int32_t* t = g.triangles.data + 6 * q;
        if (g.mask.data[q] & 1) {
          const int32_t a = i, b = a + 1, c = a + w, e = a + w + 1;
          t[0] = a, t[1] = e, t[2] = b, t[3] = a, t[4] = c, t[5] = e;
        } else {
          t[0] = t[1] = t[2] = t[3] = t[4] = t[5] = 0;
        }
      }
    }
  }
}

// The memory limit: per point, load the height and the mask byte, store 56
// bytes. 16 points per step, so each output advances by whole 64-byte lines.
template <bool Streaming>
__attribute__((target("avx2"), always_inline)) inline void Store(float* p, __m256 x) {
  if constexpr (Streaming) {
    _mm256_stream_ps(p, x);
  } else {
    _mm256_store_ps(p, x);
  }
}

template <bool Streaming>
__attribute__((target("avx2"))) void MemoryLimit(Grid& g, size_t begin, size_t end) {
  const float* h = g.heights.data;
  const uint8_t* m = g.mask.data;
  auto* v = reinterpret_cast<float*>(g.vertices.data);
  auto* uv = reinterpret_cast<float*>(g.uvs.data);
  auto* n = reinterpret_cast<float*>(g.normals.data);
  auto* t = reinterpret_cast<float*>(g.triangles.data);
  const size_t quads = g.mask.count;
  const auto store = Store<Streaming>;
  for (size_t i = begin; i < end; i += 16) {
    const __m256 a = _mm256_load_ps(h + i), b = _mm256_load_ps(h + i + 8);
    const size_t q = std::min(i, quads - 16);
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + q));
    const __m256 x =
        _mm256_add_ps(_mm256_add_ps(a, b), _mm256_castsi256_ps(_mm256_cvtepu8_epi32(bytes)));
    for (int k = 0; k < 6; ++k) store(v + 3 * i + 8 * k, x), store(n + 3 * i + 8 * k, x);
    for (int k = 0; k < 4; ++k) store(uv + 2 * i + 8 * k, x);
    if (q == i) {
      for (int k = 0; k < 12; ++k) store(t + 6 * i + 8 * k, x);
    }
  }
  if constexpr (Streaming) _mm_sfence();
}

enum class Case { kPerAccess, kFast, kRuntime, kPlainScalar, kMemoryOrdinary, kMemoryStreaming };

// The plug-in and a runtime per thread count. Loading the plug-in fills the
// plug-in's own table of host functions; gridmesh_core's stays ours.
runtime::Runtime& RuntimeOf(int32_t threads) {
  static std::shared_ptr<const runtime::Plugin> plugin;
  static std::unique_ptr<runtime::Runtime> instance;
  static int32_t instanceThreads = 0;
  if (!plugin) plugin = runtime::Plugin::Load(GRIDMESH_BENCH_PLUGIN);
  if (!instance || instanceThreads != threads) {
    instance.reset();
    instance = std::make_unique<runtime::Runtime>(plugin);
    instanceThreads = threads;
  }
  return *instance;
}

void RunThroughRuntime(Grid& g, int32_t threads) {
  runtime::JobRun job;
  job.record = std::bit_cast<::GridMeshJob>(g.record);
  job.indexCount = g.side * g.side;
  job.threads = threads;
  const runtime::RunReport report = RuntimeOf(threads).Run(job);
  if (report.error) Unexpected(report.error->message.c_str());
}

struct CaseSetup {
  Case kind;
  FastPathIsa isa = FastPathIsa::kAuto;
  FastPathStores stores = FastPathStores::kAuto;
};

// One run of one case over the whole grid.
void RunOnce(const CaseSetup& setup, Grid& g, int32_t threads) {
  const int32_t side = g.side;
  const size_t points = size_t(side) * side;
  ForceFastPathIsa(setup.kind == Case::kPerAccess ? FastPathIsa::kPerAccess : setup.isa);
  ForceFastPathStores(setup.stores);
  switch (setup.kind) {
    case Case::kPerAccess:
    case Case::kFast:
      RunJob(g, threads);
      break;
    case Case::kRuntime:
      RunThroughRuntime(g, threads);
      break;
    case Case::kPlainScalar: {
      // Whole rows, taken as the runtime's workers take ranges.
      const int32_t rows = std::max(1, kRangePoints / side);
      std::atomic<int32_t> next{0};
      OnThreads(threads, [&](int32_t) {
        for (int32_t z = next.fetch_add(rows); z < side; z = next.fetch_add(rows)) {
          PlainScalar(g, z, std::min(side, z + rows));
        }
      });
      break;
    }
    case Case::kMemoryOrdinary:
    case Case::kMemoryStreaming: {
      // Ranges of kRangePoints (a multiple of 16), taken as the runtime's
      // workers take them, so that a worker the machine delays holds up no
      // fixed share.
      std::atomic<size_t> next{0};
      const size_t end = points / 16 * 16;
      OnThreads(threads, [&](int32_t) {
        for (size_t b = next.fetch_add(kRangePoints); b < end; b = next.fetch_add(kRangePoints)) {
          const size_t e = std::min(end, b + kRangePoints);
          if (setup.kind == Case::kMemoryStreaming) {
            MemoryLimit<true>(g, b, e);
          } else {
            MemoryLimit<false>(g, b, e);
          }
        }
      });
      break;
    }
  }
  ForceFastPathIsa(FastPathIsa::kAuto);
  ForceFastPathStores(FastPathStores::kAuto);
}

void RunCase(benchmark::State& state, CaseSetup setup, int32_t side, int32_t threads) {
  Grid& g = GridOfSide(side);
  InstallHost();
  const bool mesh = setup.kind != Case::kMemoryOrdinary && setup.kind != Case::kMemoryStreaming;
  if (mesh) ClearOutputs(g);
  for (auto _ : state) {
    RunOnce(setup, g, threads);
    benchmark::ClobberMemory();
  }
  state.counters["points"] =
      benchmark::Counter(double(side) * side, benchmark::Counter::kIsIterationInvariantRate);
  if (mesh) state.SetLabel(OutputHash(g));
}

// The cases the targets compare, one after another in every iteration, so
// that a change in the machine's load between cases falls on all of them:
// the shipped fast path (on gridmesh_core on one thread, through the
// runtime on several), the per-access path, the plain loop and both memory
// limits. Each counter is the case's best iteration, in million points per
// second.
void RunInterleaved(benchmark::State& state, int32_t side, int32_t threads) {
  Grid& g = GridOfSide(side);
  InstallHost();
  struct Entry {
    const char* counter;
    CaseSetup setup;
    double best;
  };
  Entry entries[] = {
      {"fast", {threads == 1 ? Case::kFast : Case::kRuntime}, 1e30},
      {"per_access", {Case::kPerAccess}, 1e30},
      {"plain_scalar", {Case::kPlainScalar}, 1e30},
      {"memory_ordinary", {Case::kMemoryOrdinary}, 1e30},
      {"memory_streaming", {Case::kMemoryStreaming}, 1e30},
  };
  for (auto _ : state) {
    for (Entry& entry : entries) {
      const auto start = std::chrono::steady_clock::now();
      RunOnce(entry.setup, g, threads);
      benchmark::ClobberMemory();
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      entry.best = std::min(entry.best, seconds);
    }
  }
  for (const Entry& entry : entries) {
    state.counters[entry.counter] = double(side) * side / entry.best / 1e6;
  }
}

void RegisterAll() {
  struct Named {
    const char* name;
    CaseSetup setup;
  };
  std::vector<Named> cases = {
      {"per_access", {Case::kPerAccess}},
      {"runtime_fast", {Case::kRuntime}},
      {"plain_scalar", {Case::kPlainScalar}},
      {"fast_scalar", {Case::kFast, FastPathIsa::kScalar}},
      {"fast_sse2", {Case::kFast, FastPathIsa::kSse2}},
      {"fast_sse2_inplace", {Case::kFast, FastPathIsa::kSse2, FastPathStores::kInPlace}},
      {"fast_sse2_streaming", {Case::kFast, FastPathIsa::kSse2, FastPathStores::kStreaming}},
  };
  if (IsFastPathIsaSupported(FastPathIsa::kAvx2)) {
    cases.push_back({"fast_avx2", {Case::kFast, FastPathIsa::kAvx2}});
    cases.push_back(
        {"fast_avx2_inplace", {Case::kFast, FastPathIsa::kAvx2, FastPathStores::kInPlace}});
    cases.push_back(
        {"fast_avx2_streaming", {Case::kFast, FastPathIsa::kAvx2, FastPathStores::kStreaming}});
  }
  if (__builtin_cpu_supports("avx2")) {
    cases.push_back({"memory_ordinary", {Case::kMemoryOrdinary}});
    cases.push_back({"memory_streaming", {Case::kMemoryStreaming}});
  }
  if (__builtin_cpu_supports("avx2")) {
    for (const int32_t side : {1024, 4096}) {
      for (const int32_t threads : {1, AllCores()}) {
        const std::string name =
            "interleaved/" + std::to_string(side) + "/threads:" + std::to_string(threads);
        auto* b = benchmark::RegisterBenchmark(
            name.c_str(), [=](benchmark::State& state) { RunInterleaved(state, side, threads); });
        b->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(side == 4096 ? 4 : 12);
      }
    }
  }
  for (const int32_t side : {256, 1024, 4096}) {
    for (const int32_t threads : {1, AllCores()}) {
      for (const Named& c : cases) {
        const std::string name = std::string(c.name) + "/" + std::to_string(side) +
                                 "/threads:" + std::to_string(threads);
        const CaseSetup setup = c.setup;
        auto* b = benchmark::RegisterBenchmark(
            name.c_str(), [=](benchmark::State& state) { RunCase(state, setup, side, threads); });
        b->UseRealTime()->Unit(benchmark::kMillisecond);
        if (side == 4096 &&
            (c.setup.kind == Case::kPerAccess || c.setup.kind == Case::kPlainScalar ||
             c.setup.isa == FastPathIsa::kScalar)) {
          b->Iterations(threads == 1 ? 2 : 6);
        }
      }
    }
  }
}

}  // namespace
}  // namespace gridmesh

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  gridmesh::RegisterAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
