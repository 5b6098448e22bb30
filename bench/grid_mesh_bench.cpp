// Grid points per second of the job on the work an engine brings, each
// benchmark one kind of work: `work/<side>x<chunks>/range:<r>/threads:<t>`
// runs `chunks` distinct grids of side² points, one job after another, each
// cut into ranges of r indices taken by t threads. Every iteration runs
// the work's cases one after another, so that a change in the machine's
// load falls on all of them; each counter is the case's best iteration, in
// million grid points per second:
//   fast            the fast path as shipped (gridmesh_core, automatic kernel
//                   and stores)
//   fast_inplace / fast_streaming   the same with the stores forced
//   fast_<isa>      the fast path with one kernel (side-by-side works)
//   per_access      the checked per-access path (the fast path turned off)
//   runtime_fast    the shipped plug-in run by the reference host runtime
//   plain_scalar    an unchecked scalar loop over the same ranges, producing
//                   the same outputs: what a user would otherwise write
//   memory_ordinary / memory_streaming  read the 5 input bytes and store the
//                   56 output bytes per point, nothing else, with ordinary or
//                   non-temporal stores, in ranges of 4096: the memory limit
// Works whose outputs exceed the last-level cache clean the caches before
// every case (`cold`); `warm` works run each case once untimed before
// timing it, so that its buffers are in the cache.
// The label holds a hash of the outputs; it reads MISMATCH when a mesh case
// produced other bytes than `fast`.
//
//   build/default/bench/gridmesh_bench --benchmark_out=run.json
//   python3 bench/ratios.py run.json
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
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
#include "job/grid_mesh_job.h"
#if __has_include("job/fast/fast_path.h")
#include "job/fast/fast_path.h"
#else
#include "job/fast_path.h"  // the tree before job/fast/, for before-and-after runs
#endif

namespace gridmesh {
namespace {

// ---- buffers -------------------------------------------------------------

template <typename T>
struct Buffer {
  T* data = nullptr;
  size_t count = 0;
  Buffer() = default;
  // Large buffers 2 MiB aligned and advised into huge pages, as a host that
  // cares about speed allocates them; small ones 4 KiB aligned.
  explicit Buffer(size_t n) : count(n) {
    constexpr size_t kHuge = size_t{2} << 20;
    const size_t align = n * sizeof(T) >= kHuge ? kHuge : 4096;
    const size_t bytes = std::max<size_t>(1, (n * sizeof(T) + align - 1) / align) * align;
    data = static_cast<T*>(std::aligned_alloc(align, bytes));
    if (data == nullptr) {
      std::fprintf(stderr,
                   "gridmesh_bench: cannot allocate %zu bytes; the 4096² grid needs about "
                   "1 GB of free memory\n",
                   bytes);
      std::exit(1);
    }
    if (align == kHuge && std::getenv("GRIDMESH_BENCH_SMALL_PAGES") == nullptr) {
      madvise(data, bytes, MADV_HUGEPAGE);
    }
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

// The record of a grid: every view over its whole buffer, all handles on
// the grid's one version word with ids 1 to 6 in record order.
#ifdef GRIDMESH_VIEWS
GridMeshJob WholeRecord(Grid& g) {
  const GridMeshJobBuffers buffers{g.heights.data, g.mask.data,    g.vertices.data,
                                   g.uvs.data,     g.normals.data, g.triangles.data};
  GridMeshAccessHandle handles[GRIDMESH_VIEW_COUNT];
  for (int32_t k = 0; k < GRIDMESH_VIEW_COUNT; ++k) {
    handles[k] = {&g.versionWord, 8, static_cast<uint32_t>(k + 1)};
  }
  ::GridMeshJob record;
  GridMeshFillJob(&record, g.side, g.side, {0.5f, 1.25f, 0.5f}, &buffers, handles);
  return std::bit_cast<GridMeshJob>(record);
}
#else  // the tree before the header's table of views, for before-and-after runs
template <typename T>
ArrayView<T> View(Buffer<T>& buffer, size_t count, uint32_t* word, uint32_t id) {
  const auto length = static_cast<int32_t>(count);
  return ArrayView<T>{buffer.data, length, 0, length - 1, 0, {word, 8, id}, 0};
}
GridMeshJob WholeRecord(Grid& g) {
  const size_t points = size_t(g.side) * g.side, quads = size_t(g.side - 1) * (g.side - 1);
  GridMeshJob record{};
  record.heights = View(g.heights, points, &g.versionWord, 1);
  record.quadMask = View(g.mask, quads, &g.versionWord, 2);
  record.width = record.depth = g.side;
  record.scale = {0.5f, 1.25f, 0.5f};
  record.vertices = View(g.vertices, points, &g.versionWord, 3);
  record.uvs = View(g.uvs, points, &g.versionWord, 4);
  record.normals = View(g.normals, points, &g.versionWord, 5);
  record.triangles = View(g.triangles, 6 * quads, &g.versionWord, 6);
  return record;
}
#endif

void FillGrid(Grid& g, int32_t side, uint32_t seed) {
  g.side = side;
  const size_t points = size_t(side) * side;
  const size_t quads = size_t(side - 1) * (side - 1);
  g.heights = Buffer<float>(points);
  g.mask = Buffer<uint8_t>(std::max<size_t>(quads, 16));
  g.vertices = Buffer<float3>(points);
  g.uvs = Buffer<float2>(points);
  g.normals = Buffer<float3>(points);
  g.triangles = Buffer<int32_t>(6 * quads);
  uint32_t state = 12345 + seed;
  for (size_t i = 0; i < points; ++i) {
    state = state * 1664525u + 1013904223u;
    const float x = float(i % side), z = float(i / side);
    g.heights.data[i] =
        std::sin(x * 0.05f) * std::cos(z * 0.03f) * 40.0f + float(state >> 24) / 64.0f;
  }
  for (size_t q = 0; q < quads; ++q) g.mask.data[q] = (q % 7) != 3;
  g.record = WholeRecord(g);
}

// One set of grids at a time: the 4096² grid takes about 1 GB.
std::vector<Grid>& GridsOf(int32_t side, int32_t chunks) {
  static std::vector<Grid> grids;
  if (!grids.empty() && grids[0].side == side && int32_t(grids.size()) == chunks) return grids;
  grids.clear();
  grids = std::vector<Grid>(chunks);
  for (int32_t k = 0; k < chunks; ++k) FillGrid(grids[k], side, uint32_t(k));
  return grids;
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

uint64_t OutputHash(const std::vector<Grid>& grids) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (const Grid& g : grids) {
    const size_t points = size_t(g.side) * g.side;
    h = Hash(g.vertices.data, 12 * points, h);
    h = Hash(g.uvs.data, 8 * points, h);
    h = Hash(g.normals.data, 12 * points, h);
    h = Hash(g.triangles.data, 4 * g.triangles.count, h);
  }
  return h;
}

void ClearOutputs(std::vector<Grid>& grids) {
  for (Grid& g : grids) {
    const size_t points = size_t(g.side) * g.side;
    std::memset(static_cast<void*>(g.vertices.data), 0, 12 * points);
    std::memset(static_cast<void*>(g.uvs.data), 0, 8 * points);
    std::memset(static_cast<void*>(g.normals.data), 0, 12 * points);
    std::memset(g.triangles.data, 0, 4 * g.triangles.count);
  }
}

// Writes and reads three times the last-level cache (32 MiB on the test
// machine), so that the next case finds none of the grids' lines there.
void CleanCaches() {
  static Buffer<uint64_t> scratch((size_t{96} << 20) / 8);
  std::memset(scratch.data, 1, scratch.count * 8);
  uint64_t sum = 0;
  for (size_t k = 0; k < scratch.count; k += 8) sum += scratch.data[k];
  benchmark::DoNotOptimize(sum);
}

// ---- a minimal host over gridmesh_core ------------------------------------

struct Ranges {
  std::atomic<int32_t> next{0};
  int32_t total = 0;
  int32_t size = 4096;
};

uint8_t NextWorkRange(void* ranges, int32_t, int32_t* begin, int32_t* end) {
  auto& r = *static_cast<Ranges*>(ranges);
  const int32_t b = r.next.fetch_add(r.size, std::memory_order_relaxed);
  if (b >= r.total) return 0;
  *begin = b;
  *end = std::min(r.total, b + r.size);
  return 1;
}

// Narrows the per-point outputs to the range, as an engine's scheduler does.
void PatchViewRanges(void*, ::GridMeshJob* record, int32_t begin, int32_t count) {
  record->vertices.minIndex = record->uvs.minIndex = record->normals.minIndex = begin;
  record->vertices.maxIndex = record->uvs.maxIndex = record->normals.maxIndex = begin + count - 1;
}

[[noreturn]] void Unexpected(const char* what) {
  std::fprintf(stderr, "gridmesh_bench: unexpected host call: %s\n", what);
  std::abort();
}

void InstallHost() {
  // What jobs.initialize does: ask the processor once (cpuid traps to the
  // hypervisor on a virtual machine, so it must not run per range).
  InitializeFastPath();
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

// What a user would write without the checks, for the indices [begin, end):
// the same float operations in the same order, plain scalar code.
void PlainScalar(Grid& g, int32_t begin, int32_t end) {
  const int32_t w = g.side, d = g.side;
  const float3 s = g.record.scale;
  const float* h = g.heights.data;
  int32_t x = begin % w, z = begin / w;
  for (int32_t i = begin; i < end; ++i) {
    const float fx = float(x), fz = float(z);
    g.vertices.data[i] = {fx * s.x, h[i] * s.y, fz * s.z};
    g.uvs.data[i] = {fx / float(w), fz / float(d)};
    const int32_t xl = std::max(0, std::min(x - 1, w - 1)),
                  xr = std::max(0, std::min(x + 1, w - 1));
    const int32_t zb = std::max(0, std::min(z - 1, d - 1)),
                  zt = std::max(0, std::min(z + 1, d - 1));
    auto at = [&](int32_t cx, int32_t cz) { return h[cx + cz * w] * s.y; };
    const float tx =
        ((((at(xl, z) * -2.0f - at(xl, zb)) - at(xl, zt)) + at(xr, zb)) + (at(xr, z) + at(xr, z))) +
        at(xr, zt);
    const float tz =
        ((((at(x, zb) * -2.0f - at(xl, zb)) - at(xr, zb)) + at(xl, zt)) + (at(x, zt) + at(x, zt))) +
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
    if (++x == w) x = 0, ++z;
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
  const size_t quads = size_t(g.side - 1) * (g.side - 1);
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

struct CaseSetup {
  const char* name;
  Case kind;
  FastPathIsa isa = FastPathIsa::kAuto;
  FastPathStores stores = FastPathStores::kAuto;
};

struct Work {
  int32_t side, chunks, range, threads;
  bool cold;  // clean the caches before each case
};

// One run of one case over every grid of the work, one job after another.
void RunOnce(const CaseSetup& setup, std::vector<Grid>& grids, const Work& work) {
  ForceFastPathIsa(setup.kind == Case::kPerAccess ? FastPathIsa::kPerAccess : setup.isa);
  ForceFastPathStores(setup.stores);
  for (Grid& g : grids) {
    const int32_t points = g.side * g.side;
    switch (setup.kind) {
      case Case::kPerAccess:
      case Case::kFast: {
        Ranges ranges;
        ranges.total = points;
        ranges.size = work.range;
        OnThreads(work.threads, [&](int32_t worker) {
          GridMeshJob record = g.record;  // each worker patches its own copy
          RunParallelFor(&record, nullptr, nullptr, &ranges, worker);
        });
        break;
      }
      case Case::kRuntime: {
        runtime::JobRun job;
        job.record = std::bit_cast<::GridMeshJob>(g.record);
        job.indexCount = points;
        job.threads = work.threads;
        job.batchSize = work.range;
        const runtime::RunReport report = RuntimeOf(work.threads).Run(job);
        if (report.error) Unexpected(report.error->message.c_str());
        break;
      }
      case Case::kPlainScalar: {
        Ranges ranges;
        ranges.total = points;
        ranges.size = work.range;
        OnThreads(work.threads, [&](int32_t worker) {
          int32_t begin = 0, end = 0;
          while (NextWorkRange(&ranges, worker, &begin, &end) != 0) PlainScalar(g, begin, end);
        });
        break;
      }
      case Case::kMemoryOrdinary:
      case Case::kMemoryStreaming: {
        constexpr size_t kMemoryRange = 4096;  // a multiple of 16
        std::atomic<size_t> next{0};
        const size_t end = size_t(points) / 16 * 16;
        OnThreads(work.threads, [&](int32_t) {
          for (size_t b = next.fetch_add(kMemoryRange); b < end; b = next.fetch_add(kMemoryRange)) {
            const size_t e = std::min(end, b + kMemoryRange);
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
  }
  ForceFastPathIsa(FastPathIsa::kAuto);
  ForceFastPathStores(FastPathStores::kAuto);
}

bool IsMesh(Case kind) {
  return kind != Case::kMemoryOrdinary && kind != Case::kMemoryStreaming;
}

void RunWork(benchmark::State& state, const Work& work, const std::vector<CaseSetup>& cases) {
  std::vector<Grid>& grids = GridsOf(work.side, work.chunks);
  InstallHost();
  std::vector<double> best(cases.size(), 1e30);
  for (auto _ : state) {
    for (size_t k = 0; k < cases.size(); ++k) {
      // Cold: no line of the grids in the cache. Warm: the case's own lines
      // there, whatever the case before left (streamed stores evict them).
      if (work.cold) {
        CleanCaches();
      } else {
        RunOnce(cases[k], grids, work);
      }
      const auto start = std::chrono::steady_clock::now();
      RunOnce(cases[k], grids, work);
      benchmark::ClobberMemory();
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      best[k] = std::min(best[k], seconds);
    }
  }
  const double points = double(work.side) * work.side * work.chunks;
  for (size_t k = 0; k < cases.size(); ++k) {
    state.counters[cases[k].name] = points / best[k] / 1e6;
  }
  // Every mesh case once more on cleared outputs: the same bytes as fast.
  std::string label;
  uint64_t reference = 0;
  for (const CaseSetup& c : cases) {
    if (!IsMesh(c.kind)) continue;
    ClearOutputs(grids);
    RunOnce(c, grids, work);
    const uint64_t h = OutputHash(grids);
    if (label.empty()) {
      reference = h;
      char text[32];
      std::snprintf(text, sizeof text, "hash=%016llx", static_cast<unsigned long long>(h));
      label = text;
    } else if (h != reference) {
      label += std::string(" MISMATCH:") + c.name;
    }
  }
  state.SetLabel(label);
}

void Register(const char* kind, const Work& work, std::vector<CaseSetup> cases,
              int32_t iterations) {
  if (!__builtin_cpu_supports("avx2")) {
    std::erase_if(cases, [](const CaseSetup& c) { return !IsMesh(c.kind); });
  }
  if (!IsFastPathIsaSupported(FastPathIsa::kAvx2)) {
    std::erase_if(cases, [](const CaseSetup& c) { return c.isa == FastPathIsa::kAvx2; });
  }
  const std::string name = std::string(kind) + "/" + std::to_string(work.side) + "x" +
                           std::to_string(work.chunks) + "/range:" + std::to_string(work.range) +
                           "/threads:" + std::to_string(work.threads) +
                           (work.cold ? "/cold" : "/warm");
  auto* b = benchmark::RegisterBenchmark(
      name.c_str(), [=](benchmark::State& state) { RunWork(state, work, cases); });
  b->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(iterations);
}

void RegisterAll() {
  const CaseSetup fast{"fast", Case::kFast};
  const CaseSetup inPlace{"fast_inplace", Case::kFast, FastPathIsa::kAuto,
                          FastPathStores::kInPlace};
  const CaseSetup streaming{"fast_streaming", Case::kFast, FastPathIsa::kAuto,
                            FastPathStores::kStreaming};
  const CaseSetup perAccess{"per_access", Case::kPerAccess};
  const CaseSetup runtimeFast{"runtime_fast", Case::kRuntime};
  const CaseSetup plain{"plain_scalar", Case::kPlainScalar};
  const CaseSetup memoryOrdinary{"memory_ordinary", Case::kMemoryOrdinary};
  const CaseSetup memoryStreaming{"memory_streaming", Case::kMemoryStreaming};
  const int32_t all = AllCores();

  // Ranges of 8 to 16384 indices on a 1024² grid, one thread: against the
  // plain loop and the memory limit, and both store modes forced.
  for (const int32_t range : {8, 16, 32, 64, 128, 256, 1024, 4096, 16384}) {
    Register("work", {1024, 1, range, 1, true},
             {fast, inPlace, streaming, plain, memoryOrdinary, memoryStreaming}, 8);
  }
  // Where streaming starts to pay: a grid far past the cache.
  for (const int32_t range : {256, 1024, 4096, 16384}) {
    Register("work", {4096, 1, range, 1, true}, {fast, inPlace, streaming}, 3);
  }
  // Grids that stay in the cache: the same store loop on warm buffers.
  for (const int32_t side : {33, 65, 129, 257, 513}) {
    Register("work", {side, 1, 4096, 1, false}, {fast, inPlace, streaming, memoryOrdinary},
             side <= 129 ? 2000 : 200);
  }
  // Many distinct chunks, one job each, back to back (about 4.2 million
  // points in all, past the cache).
  for (const auto& [side, chunks] : {std::pair{33, 4000}, {65, 1000}, {129, 256}, {257, 64}}) {
    Register("work", {side, chunks, 4096, 1, true},
             {fast, inPlace, streaming, memoryOrdinary, memoryStreaming}, 8);
  }
  Register("work", {65, 1000, 64, 1, true}, {fast, memoryOrdinary, memoryStreaming}, 8);
  // A large grid on 1 to all threads, with the checked path, the plain loop
  // and the shipped plug-in through the runtime on all of them.
  std::vector<int32_t> threadCounts = {1, 2, 4, all};
  std::erase_if(threadCounts, [&](int32_t t) { return t > all; });
  threadCounts.erase(std::unique(threadCounts.begin(), threadCounts.end()), threadCounts.end());
  for (const int32_t threads : threadCounts) {
    std::vector<CaseSetup> cases = {fast, memoryOrdinary, memoryStreaming};
    if (threads == 1 || threads == all) {
      cases.insert(cases.end(), {perAccess, plain, runtimeFast});
    }
    Register("work", {4096, 1, 4096, threads, true}, cases, threads == 1 ? 3 : 6);
  }
  Register("work", {1024, 1, 4096, all, true}, {fast, runtimeFast, memoryOrdinary, memoryStreaming},
           12);
  // Each kernel side by side, stores as shipped.
  std::vector<CaseSetup> kernels = {
      {"fast_scalar", Case::kFast, FastPathIsa::kScalar},
      {"fast_sse2", Case::kFast, FastPathIsa::kSse2},
      {"fast_avx2", Case::kFast, FastPathIsa::kAvx2},
  };
  Register("kernels", {257, 1, 4096, 1, false}, kernels, 200);
  Register("kernels", {1024, 1, 4096, 1, true}, kernels, 6);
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
