// The worker pool and the two ways of running the job.
#include <gridmesh/runtime.h>
#include <gridmesh/runtime_testing.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <thread>

#include "host.h"

namespace gridmesh::runtime {
namespace {

int CoreCount() {
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

Error ArgumentError(std::string message) {
  return Error{GRIDMESH_ARGUMENT_EXCEPTION, std::move(message), std::nullopt};
}

std::string GridName(int32_t width, int32_t depth) {
  return std::to_string(width) + " x " + std::to_string(depth) + " grid";
}

// The runtime whose ForEach task this thread is running, so that a nested call on the same
// runtime fails instead of waiting for itself.
thread_local const Runtime* tForEachOf = nullptr;

constexpr const char* kNestedText =
    " was called from a task of the same Runtime's ForEach, which waits for that task; run the "
    "job with the task's WorkerContext::Build.";

// The refusals of Runtime::Build that need no run: sizes out of range, buffers of the wrong
// length.
std::optional<Error> CheckGrid(const Grid& grid) {
  const int32_t width = grid.width;
  const int32_t depth = grid.depth;
  if (width < 1 || depth < 1) {
    // The same refusal the library makes for such a record.
    return ArgumentError(GRIDMESH_GRID_SIZE_TEXT_WIDTH + std::to_string(width) +
                         GRIDMESH_GRID_SIZE_TEXT_DEPTH + std::to_string(depth) +
                         GRIDMESH_GRID_SIZE_TEXT_END);
  }
  if (!GridMeshGridFits(width, depth)) {
    return ArgumentError("a " + GridName(width, depth) +
                         " is too large: width * depth and 6 * (width - 1) * (depth - 1) must "
                         "stay below 2147483648. Split the grid into tiles.");
  }
  const int64_t points = static_cast<int64_t>(width) * depth;
  const int64_t quads = static_cast<int64_t>(width - 1) * (depth - 1);
  if (static_cast<int64_t>(grid.heights.size()) != points) {
    return ArgumentError("heights holds " + std::to_string(grid.heights.size()) +
                         " values, but a " + GridName(width, depth) + " needs " +
                         std::to_string(points) + ".");
  }
  if (!grid.quadMask.empty() && static_cast<int64_t>(grid.quadMask.size()) != quads) {
    return ArgumentError("quadMask holds " + std::to_string(grid.quadMask.size()) +
                         " bytes, but a " + GridName(width, depth) + " has " +
                         std::to_string(quads) +
                         " quads. Pass one byte per quad, or an empty mask to draw every quad.");
  }
  return std::nullopt;
}

// The run of a checked grid: `mesh` sized to it, `drawAll` holding the mask of a grid without
// one, the restrictions turned into version words and check decisions.
JobRun MakeBuildJob(const Grid& grid, Mesh& mesh, const RunOptions& options,
                    std::vector<uint8_t>& drawAll) {
  const int32_t width = grid.width;
  const int32_t depth = grid.depth;
  const int64_t points = static_cast<int64_t>(width) * depth;
  const int64_t quads = static_cast<int64_t>(width - 1) * (depth - 1);
  std::span<const uint8_t> mask = grid.quadMask;
  if (mask.empty()) {
    // Only ever filled with ones: a longer one from an earlier grid serves as it is.
    if (drawAll.size() < static_cast<size_t>(quads)) drawAll.assign(static_cast<size_t>(quads), 1);
    mask = std::span<const uint8_t>(drawAll.data(), static_cast<size_t>(quads));
  }
  mesh.vertices.resize(static_cast<size_t>(points));
  mesh.uvs.resize(static_cast<size_t>(points));
  mesh.normals.resize(static_cast<size_t>(points));
  mesh.triangles.resize(static_cast<size_t>(6 * quads));

  JobRun job;
  // The library only reads heights and the mask.
  const GridMeshJobBuffers buffers{.heights = grid.heights.data(),
                                   .quadMask = mask.data(),
                                   .vertices = mesh.vertices.data(),
                                   .uvs = mesh.uvs.data(),
                                   .normals = mesh.normals.data(),
                                   .triangles = mesh.triangles.data()};
  job.record = MakeRecord(width, depth, grid.scale, buffers);
  job.indexCount = static_cast<int32_t>(points);
  job.threads = options.threads;
  job.batchSize = options.batchSize;
  job.narrowedViews = options.narrowViews ? kOutputViewsNarrowed : 0;
  job.completedCounter = options.completedCounter;
  for (const AccessRestriction& restriction : options.restrictions) {
    BufferAccess& access = job.access[static_cast<size_t>(restriction.buffer)];
    // Bit 0 fails the job's read test, bit 1 its write test; the check then decides.
    access.refuseRead = access.refuseRead || restriction.refuseRead;
    access.refuseWrite = access.refuseWrite || restriction.refuseWrite;
    access.versionWord = 8u | (access.refuseRead ? 1u : 0u) | (access.refuseWrite ? 2u : 0u);
  }
  return job;
}

// Fills `run` (its slots already made) from `job`: the entry, the access words and each
// worker's record copy with its handles bound.
void BindRun(GridMeshJobEntryFn entry, const JobRun& job, detail::RunState& run) {
  run.entry = entry;
  run.narrowedViews = job.narrowedViews;
  run.access = job.access;
  run.completedCounter = job.completedCounter;
  for (int b = 0; b < kBufferCount; ++b) {
    run.versionWords[static_cast<size_t>(b)] = job.access[static_cast<size_t>(b)].versionWord;
  }
  for (size_t w = 0; w < run.slots.size(); ++w) {
    detail::WorkerSlot& slot = run.slots[w];
    slot.record = job.record;
    slot.run = &run;
    slot.index = static_cast<int>(w);
    if (job.bindAccessHandles) {
      for (int b = 0; b < kBufferCount; ++b) {
        GridMeshAccessHandle& handle = GridMeshJobView(&slot.record, b)->safety;
        handle.versionPtr = &run.versionWords[static_cast<size_t>(b)];
        handle.handleId = static_cast<uint32_t>(b);
      }
    }
  }
}

// The indices a run hands out when nothing fails: the whole index space, or the sum of the
// explicit ranges.
int64_t HandedOut(const JobRun& job, const detail::RunState& run) {
  if (run.useScheduler) return std::max(job.indexCount, 0);
  int64_t total = 0;
  for (const detail::WorkerSlot& slot : run.slots) {
    for (size_t r = 0; r < slot.explicitCount; ++r) {
      const testing::Range& range = slot.explicitRanges[r];
      total += std::max<int64_t>(0, static_cast<int64_t>(range.end) - range.begin);
    }
  }
  return total;
}

}  // namespace

const char* BufferName(Buffer buffer) {
  const char* name = GridMeshViewName(static_cast<int>(buffer));
  return name != nullptr ? name : "?";
}

GridMeshArrayView MakeView(void* buffer, int32_t count) {
  return GridMeshWholeView(buffer, count, {nullptr, kViewVersion, 0});
}

GridMeshJob MakeRecord(int32_t width, int32_t depth, GridMeshFloat3 scale,
                       const GridMeshJobBuffers& buffers) {
  std::array<GridMeshAccessHandle, kBufferCount> handles{};
  for (GridMeshAccessHandle& handle : handles) handle.version = kViewVersion;
  GridMeshJob record{};
  GridMeshFillJob(&record, width, depth, scale, &buffers, handles.data());
  return record;
}

namespace {

// One spin of a wait loop: tells the core that this thread only waits.
void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until `ready` holds or `limit` has passed; true if it holds. Between rounds it yields,
// so that on a machine with more runnable threads than cores the spinners leave the core to the
// thread they wait for (15 spinning workers otherwise made an empty frame slower than sleeping).
template <typename Ready>
bool SpinFor(std::chrono::microseconds limit, const Ready& ready) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      SpinPause();
    }
    if (std::chrono::steady_clock::now() >= until) return ready();
    std::this_thread::yield();
  }
}

}  // namespace

// Worker threads, started on demand and parked on a condition variable between runs. A run is
// published as a generation; workers whose index is below the run's worker count take part,
// each calling the run's work with its index.
// Runs that follow each other closely (an engine's chunks, frame after frame) would pay a
// sleep and a wake-up of every worker, and of the caller, between them, tens of microseconds
// on a busy machine: so a worker that finished spins a short while for the next generation
// before it sleeps, and the caller spins for the last worker before it does. The condition
// variables stay the only way anything waits for long; the atomics only say when to look.
struct Runtime::Pool {
  // How long a finished worker, and a caller whose run is nearly done, spin before sleeping.
  static constexpr std::chrono::microseconds kSpin{100};

  std::mutex mutex;
  std::condition_variable start;
  std::condition_variable done;
  std::vector<std::thread> threads;
  uint64_t generation = 0;
  const std::function<void(int)>* work = nullptr;
  int participants = 0;
  int pending = 0;
  bool stop = false;
  // Copies of generation and pending, written under the mutex, read by the spins without it.
  std::atomic<uint64_t> published{0};
  std::atomic<int> running{0};
  detail::StealingScheduler scheduler;  // reused by every run of this pool

  ~Pool() {
    {
      std::lock_guard lock(mutex);
      stop = true;
      published.fetch_add(1, std::memory_order_release);
    }
    start.notify_all();
    for (auto& thread : threads) thread.join();
  }

  void Grow(int count) {
    std::lock_guard lock(mutex);
    while (static_cast<int>(threads.size()) < count) {
      const int index = static_cast<int>(threads.size());
      threads.emplace_back([this, index, seen = generation] { Loop(index, seen); });
    }
  }

  void Loop(int index, uint64_t seen) {
    // With no frame linked, a worker's chain-head word points at a marker of its own, so a
    // word left pointing elsewhere shows in the run's report.
    static thread_local char marker;
    *detail::ChainHeadWord() = &marker;
    std::unique_lock lock(mutex);
    for (;;) {
      if (!stop && generation == seen) {
        lock.unlock();
        SpinFor(kSpin, [&] { return published.load(std::memory_order_acquire) != seen; });
        lock.lock();
      }
      start.wait(lock, [&] { return stop || generation != seen; });
      if (stop) return;
      seen = generation;
      if (index >= participants) continue;
      const std::function<void(int)>* run = work;
      lock.unlock();
      (*run)(index);
      lock.lock();
      running.store(pending - 1, std::memory_order_release);
      if (--pending == 0) done.notify_all();
    }
  }

  // Runs work(0) ... work(workers - 1) on the first `workers` threads and waits for all of
  // them, calling `progress` with `completed` while it waits.
  void Execute(int workers, const std::function<void(int)>& run,
               const std::function<void(int64_t, int64_t)>& progress,
               std::chrono::milliseconds interval, const std::atomic<int64_t>& completed,
               int64_t total) {
    Grow(workers);
    std::unique_lock lock(mutex);
    work = &run;
    participants = workers;
    pending = workers;
    running.store(workers, std::memory_order_relaxed);
    ++generation;
    published.store(generation, std::memory_order_release);
    start.notify_all();
    if (!progress) {
      lock.unlock();
      SpinFor(kSpin, [&] { return running.load(std::memory_order_acquire) == 0; });
      lock.lock();
    }
    while (pending > 0) {
      if (progress) {
        done.wait_for(lock, interval, [&] { return pending == 0; });
        if (pending == 0) break;
        lock.unlock();
        progress(completed.load(std::memory_order_relaxed), total);
        lock.lock();
      } else {
        done.wait(lock, [&] { return pending == 0; });
      }
    }
    work = nullptr;
    lock.unlock();
    if (progress) progress(completed.load(std::memory_order_relaxed), total);
  }
};

Runtime::Runtime(std::shared_ptr<const Plugin> plugin)
    : plugin_(std::move(plugin)), pool_(std::make_unique<Pool>()) {
  if (!plugin_) throw LoadError("gridmesh::runtime::Runtime needs a loaded plug-in");
}

Runtime::~Runtime() = default;

int Runtime::poolSize() const {
  std::lock_guard lock(pool_->mutex);
  return static_cast<int>(pool_->threads.size());
}

namespace detail {

// The hooks of runtime/testing, and the two reports built from a finished run.
struct RunAccess {
  static void SetUp(const JobRun& job, const testing::TestRun* test, RunState& run) {
    run.additional = test != nullptr ? test->additional : nullptr;
    run.onWorkerStart = test != nullptr ? &test->onWorkerStart : nullptr;
    run.onWorkerEnd = test != nullptr ? &test->onWorkerEnd : nullptr;
    const bool useScheduler = test == nullptr || test->explicitRanges.empty();
    run.useScheduler = useScheduler;
    const int workers = useScheduler ? (job.threads > 0 ? job.threads : CoreCount())
                                     : static_cast<int>(test->explicitRanges.size());
    run.slots.resize(static_cast<size_t>(workers));
    if (test == nullptr) return;
    for (int w = 0; w < workers; ++w) {
      WorkerSlot& slot = run.slots[static_cast<size_t>(w)];
      if (!useScheduler) {
        const auto& list = test->explicitRanges[static_cast<size_t>(w)];
        slot.explicitRanges = list.data();
        slot.explicitCount = list.size();
      }
      slot.trace = test->trace;
      if (!test->trace) continue;
      // Explicit lists give the exact count; a scheduled worker gets room for twice its share
      // of batches, which steals of small remainders rarely exceed.
      const int32_t batch = job.batchSize > 0
                                ? job.batchSize
                                : StealingScheduler::AutomaticBatch(workers, job.indexCount);
      const size_t expected =
          test->traceCapacity > 0 ? test->traceCapacity
          : useScheduler
              ? 2 * static_cast<size_t>(std::max(job.indexCount, 0)) / static_cast<size_t>(batch) +
                    64
              : slot.explicitCount + 2;
      slot.patches.reserve(std::min<size_t>(expected, size_t{1} << 20));
      slot.requestLog.reserve(std::min<size_t>(expected, size_t{1} << 20));
    }
  }

  template <typename Report>
  static Report ReportOf(RunState& run) {
    Report report;
    report.error = std::move(run.error);
    report.failures = run.failures.load();
    report.failedWorker = run.failedWorker;
    report.completed = run.completed.load();
    report.workers.resize(run.slots.size());
    for (size_t w = 0; w < run.slots.size(); ++w) {
      const WorkerSlot& slot = run.slots[w];
      auto& worker = report.workers[w];
      worker.rangesTaken = slot.rangesTaken;
      worker.indicesCompleted = slot.indicesCompleted;
      worker.readChecks = slot.readChecks;
      worker.writeChecks = slot.writeChecks;
      worker.failed = slot.failed;
    }
    return report;
  }

  static testing::TestReport Run(Runtime& runtime, const testing::TestRun& job) {
    RunState run;
    SetUp(job, &job, run);
    {
      std::lock_guard runLock(runtime.runMutex_);
      runtime.RunLocked(job, run, {}, std::chrono::milliseconds(50));
    }
    testing::TestReport report = ReportOf<testing::TestReport>(run);
    for (size_t w = 0; w < run.slots.size(); ++w) {
      WorkerSlot& slot = run.slots[w];
      testing::TestWorkerReport& worker = report.workers[w];
      worker.chainHeadBefore = slot.chainHeadBefore;
      worker.chainHeadAtExit = slot.chainHeadAtExit;
      worker.chainHeadAfter = slot.chainHeadAfter;
      worker.patches = std::move(slot.patches);
      worker.requests = std::move(slot.requestLog);
      worker.traceCut = slot.traceCut;
      worker.recordAfter = slot.record;
    }
    return report;
  }
};

}  // namespace detail

testing::TestReport testing::Run(Runtime& runtime, const TestRun& run) {
  return detail::RunAccess::Run(runtime, run);
}

RunReport Runtime::Run(const JobRun& job) {
  if (tForEachOf == this) throw std::logic_error(std::string("Runtime::Run") + kNestedText);
  detail::RunState run;
  detail::RunAccess::SetUp(job, nullptr, run);
  {
    std::lock_guard runLock(runMutex_);
    RunLocked(job, run, {}, std::chrono::milliseconds(50));
  }
  return detail::RunAccess::ReportOf<RunReport>(run);
}

void Runtime::RunLocked(const JobRun& job, detail::RunState& run,
                        const std::function<void(int64_t, int64_t)>& progress,
                        std::chrono::milliseconds interval) {
  const int workers = static_cast<int>(run.slots.size());
  if (!job.bindAccessHandles) {
    if (auto error = detail::CheckHandlesBound(job.record)) {
      run.error = std::move(error);
      return;
    }
  }
  BindRun(plugin_->jobEntry(), job, run);
  run.handedOut = HandedOut(job, run);
  if (run.useScheduler) {
    const int32_t batch = job.batchSize > 0
                              ? job.batchSize
                              : detail::StealingScheduler::AutomaticBatch(workers, job.indexCount);
    pool_->scheduler.Reset(workers, job.indexCount, batch);
    run.scheduler = &pool_->scheduler;
  }

  if (workers > 0) {
    const std::function<void(int)> work = [&run](int worker) {
      detail::ExecuteWorker(run.slots[static_cast<size_t>(worker)]);
    };
    pool_->Execute(workers, work, progress, interval, run.completed, job.indexCount);
  }
  detail::CheckEveryIndexRan(run);
}

std::optional<Error> Runtime::Build(const Grid& grid, Mesh& mesh, const RunOptions& options) {
  if (tForEachOf == this) {
    return Error{"System.InvalidOperationException", std::string("Runtime::Build") + kNestedText,
                 std::nullopt};
  }
  if (auto error = CheckGrid(grid)) return error;
  std::lock_guard runLock(runMutex_);
  const JobRun job = MakeBuildJob(grid, mesh, options, drawAll_);
  detail::RunState run;
  detail::RunAccess::SetUp(job, nullptr, run);
  RunLocked(job, run, options.progress, options.progressInterval);
  return std::move(run.error);
}

void Runtime::ForEach(int64_t count, const Task& task, int threads) {
  if (tForEachOf == this) throw std::logic_error(std::string("Runtime::ForEach") + kNestedText);
  if (count <= 0) return;
  const int workers =
      static_cast<int>(std::min<int64_t>(threads > 0 ? threads : CoreCount(), count));
  std::atomic<int64_t> next{0};
  std::atomic<bool> stop{false};
  std::exception_ptr failure;
  std::mutex failureMutex;
  const std::function<void(int)> work = [&](int worker) {
    WorkerContext context(*this, worker, *scratch_[static_cast<size_t>(worker)]);
    tForEachOf = this;
    for (int64_t i = 0; !stop.load(std::memory_order_relaxed) &&
                        (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      try {
        task(i, context);
      } catch (...) {
        const std::lock_guard lock(failureMutex);
        if (!failure) failure = std::current_exception();
        stop.store(true, std::memory_order_relaxed);
      }
    }
    tForEachOf = nullptr;
  };
  const std::atomic<int64_t> noProgress{0};
  {
    std::lock_guard runLock(runMutex_);
    while (scratch_.size() < static_cast<size_t>(workers)) {
      scratch_.push_back(std::make_unique<detail::WorkerScratch>());
    }
    pool_->Execute(workers, work, {}, std::chrono::milliseconds(50), noProgress, 0);
  }
  // The pool's wait orders every task's writes before this point.
  if (failure) std::rethrow_exception(failure);
}

std::optional<Error> WorkerContext::Build(const Grid& grid, Mesh& mesh, const RunOptions& options) {
  return detail::BuildOnThisThread(runtime_.plugin().jobEntry(), grid, mesh, options,
                                   scratch_.drawAll, scratch_.run);
}

std::optional<Error> detail::BuildOnThisThread(GridMeshJobEntryFn entry, const Grid& grid,
                                               Mesh& mesh, const RunOptions& options,
                                               std::vector<uint8_t>& drawAll, RunState& run,
                                               std::optional<testing::Range> only) {
  if (auto error = CheckGrid(grid)) return error;
  const JobRun job = MakeBuildJob(grid, mesh, options, drawAll);
  // One worker with one range: the whole index space (or `only`), on this thread. The run's
  // storage is kept: resetting allocates nothing.
  run.failed.store(false, std::memory_order_relaxed);
  run.failures.store(0, std::memory_order_relaxed);
  run.completed.store(0, std::memory_order_relaxed);
  run.error.reset();
  run.failedWorker = -1;
  run.useScheduler = false;
  run.slots.resize(1);
  run.slots[0] = WorkerSlot{};
  const testing::Range whole = only.value_or(testing::Range{0, job.indexCount});
  run.slots[0].explicitRanges = &whole;
  run.slots[0].explicitCount = 1;
  BindRun(entry, job, run);
  run.handedOut = std::max(0, whole.end - whole.begin);
  ExecuteWorker(run.slots[0]);
  CheckEveryIndexRan(run);
  std::optional<Error> error = std::move(run.error);
  run.error.reset();
  return error;
}

}  // namespace gridmesh::runtime
