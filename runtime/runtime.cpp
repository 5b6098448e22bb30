// The worker pool and the two ways of running the job.
#include <gridmesh/runtime.h>
#include <gridmesh/runtime_testing.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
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

// Worker threads, started on demand and parked on a condition variable between runs. A run is
// published as a generation; workers whose index is below the run's worker count take part.
struct Runtime::Pool {
  std::mutex mutex;
  std::condition_variable start;
  std::condition_variable done;
  std::vector<std::thread> threads;
  uint64_t generation = 0;
  detail::RunState* task = nullptr;
  int participants = 0;
  int pending = 0;
  bool stop = false;
  detail::StealingScheduler scheduler;  // reused by every run of this pool

  ~Pool() {
    {
      std::lock_guard lock(mutex);
      stop = true;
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
      start.wait(lock, [&] { return stop || generation != seen; });
      if (stop) return;
      seen = generation;
      if (index >= participants) continue;
      detail::RunState* run = task;
      lock.unlock();
      detail::ExecuteWorker(run->slots[static_cast<size_t>(index)]);
      lock.lock();
      if (--pending == 0) done.notify_all();
    }
  }

  void Execute(detail::RunState& run, int workers,
               const std::function<void(int64_t, int64_t)>& progress,
               std::chrono::milliseconds interval, int64_t total) {
    Grow(workers);
    std::unique_lock lock(mutex);
    task = &run;
    participants = workers;
    pending = workers;
    ++generation;
    start.notify_all();
    while (pending > 0) {
      if (progress) {
        done.wait_for(lock, interval, [&] { return pending == 0; });
        if (pending == 0) break;
        lock.unlock();
        progress(run.completed.load(std::memory_order_relaxed), total);
        lock.lock();
      } else {
        done.wait(lock, [&] { return pending == 0; });
      }
    }
    task = nullptr;
    lock.unlock();
    if (progress) progress(run.completed.load(std::memory_order_relaxed), total);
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
  run.entry = plugin_->jobEntry();
  run.narrowedViews = job.narrowedViews;
  run.access = job.access;
  run.completedCounter = job.completedCounter;
  for (int b = 0; b < kBufferCount; ++b) {
    run.versionWords[static_cast<size_t>(b)] = job.access[static_cast<size_t>(b)].versionWord;
  }
  if (run.useScheduler) {
    const int32_t batch = job.batchSize > 0
                              ? job.batchSize
                              : detail::StealingScheduler::AutomaticBatch(workers, job.indexCount);
    pool_->scheduler.Reset(workers, job.indexCount, batch);
    run.scheduler = &pool_->scheduler;
  }

  for (int w = 0; w < workers; ++w) {
    detail::WorkerSlot& slot = run.slots[static_cast<size_t>(w)];
    slot.record = job.record;
    slot.run = &run;
    slot.index = w;
    if (job.bindAccessHandles) {
      for (int b = 0; b < kBufferCount; ++b) {
        GridMeshAccessHandle& handle = GridMeshJobView(&slot.record, b)->safety;
        handle.versionPtr = &run.versionWords[static_cast<size_t>(b)];
        handle.handleId = static_cast<uint32_t>(b);
      }
    }
  }

  if (workers > 0) {
    pool_->Execute(run, workers, progress, interval, job.indexCount);
  }
}

std::optional<Error> Runtime::Build(const Grid& grid, Mesh& mesh, const RunOptions& options) {
  const int32_t width = grid.width;
  const int32_t depth = grid.depth;
  if (width < 1 || depth < 1) {
    // The same refusal the library makes for such a record.
    return ArgumentError(GRIDMESH_GRID_SIZE_TEXT_WIDTH + std::to_string(width) +
                         GRIDMESH_GRID_SIZE_TEXT_DEPTH + std::to_string(depth) +
                         GRIDMESH_GRID_SIZE_TEXT_END);
  }
  const int64_t points = static_cast<int64_t>(width) * depth;
  const int64_t quads = static_cast<int64_t>(width - 1) * (depth - 1);
  constexpr int64_t kLimit = std::numeric_limits<int32_t>::max();
  if (points > kLimit || 6 * quads > kLimit) {
    return ArgumentError("a " + GridName(width, depth) +
                         " is too large: width * depth and 6 * (width - 1) * (depth - 1) must "
                         "stay below 2147483648. Split the grid into tiles.");
  }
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

  std::lock_guard runLock(runMutex_);
  std::span<const uint8_t> mask = grid.quadMask;
  if (mask.empty()) {
    drawAll_.assign(static_cast<size_t>(quads), 1);
    mask = drawAll_;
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
  detail::RunState run;
  detail::RunAccess::SetUp(job, nullptr, run);
  RunLocked(job, run, options.progress, options.progressInterval);
  return std::move(run.error);
}

}  // namespace gridmesh::runtime
