// The worker pool and the two ways of running the job.
#include <gridmesh/runtime.h>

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

GridMeshArrayView& ViewOf(GridMeshJob& record, Buffer buffer) {
  switch (buffer) {
    case Buffer::kHeights:
      return record.heights;
    case Buffer::kQuadMask:
      return record.quadMask;
    case Buffer::kVertices:
      return record.vertices;
    case Buffer::kUvs:
      return record.uvs;
    case Buffer::kNormals:
      return record.normals;
    case Buffer::kTriangles:
      break;
  }
  return record.triangles;
}

Error ArgumentError(std::string message) {
  return Error{GRIDMESH_ARGUMENT_EXCEPTION, std::move(message), std::nullopt};
}

std::string GridName(int32_t width, int32_t depth) {
  return std::to_string(width) + " x " + std::to_string(depth) + " grid";
}

}  // namespace

const char* BufferName(Buffer buffer) {
  switch (buffer) {
    case Buffer::kHeights:
      return "heights";
    case Buffer::kQuadMask:
      return "quadMask";
    case Buffer::kVertices:
      return "vertices";
    case Buffer::kUvs:
      return "uvs";
    case Buffer::kNormals:
      return "normals";
    case Buffer::kTriangles:
      return "triangles";
  }
  return "?";
}

GridMeshArrayView MakeView(void* buffer, int32_t count) {
  GridMeshArrayView view{};
  view.buffer = buffer;
  view.length = count;
  view.minIndex = 0;
  view.maxIndex = count - 1;
  view.safety.version = 8;
  return view;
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

RunReport Runtime::Run(const JobRun& job) {
  std::lock_guard runLock(runMutex_);
  return RunLocked(job, {}, std::chrono::milliseconds(50));
}

RunReport Runtime::RunLocked(const JobRun& job,
                             const std::function<void(int64_t, int64_t)>& progress,
                             std::chrono::milliseconds interval) {
  const bool useScheduler = job.explicitRanges.empty();
  const int workers = useScheduler ? (job.threads > 0 ? job.threads : CoreCount())
                                   : static_cast<int>(job.explicitRanges.size());

  detail::RunState run;
  run.entry = plugin_->jobEntry();
  run.additional = job.additional;
  run.narrowedViews = job.narrowedViews;
  run.useScheduler = useScheduler;
  run.access = job.access;
  run.completedCounter = job.completedCounter;
  run.onWorkerStart = &job.onWorkerStart;
  run.onWorkerEnd = &job.onWorkerEnd;
  for (int b = 0; b < kBufferCount; ++b) {
    run.versionWords[static_cast<size_t>(b)] = job.access[static_cast<size_t>(b)].versionWord;
  }
  int32_t batch = 1;
  if (useScheduler) {
    batch = job.batchSize > 0 ? job.batchSize
                              : detail::StealingScheduler::AutomaticBatch(workers, job.indexCount);
    pool_->scheduler.Reset(workers, job.indexCount, batch);
    run.scheduler = &pool_->scheduler;
  }

  run.slots.resize(static_cast<size_t>(workers));
  for (int w = 0; w < workers; ++w) {
    detail::WorkerSlot& slot = run.slots[static_cast<size_t>(w)];
    slot.record = job.record;
    slot.run = &run;
    slot.index = w;
    if (job.bindAccessHandles) {
      for (int b = 0; b < kBufferCount; ++b) {
        GridMeshAccessHandle& handle = ViewOf(slot.record, static_cast<Buffer>(b)).safety;
        handle.versionPtr = &run.versionWords[static_cast<size_t>(b)];
        handle.handleId = static_cast<uint32_t>(b);
      }
    }
    if (!useScheduler) {
      const auto& list = job.explicitRanges[static_cast<size_t>(w)];
      slot.explicitRanges = list.data();
      slot.explicitCount = list.size();
    }
    slot.trace = job.trace;
    if (job.trace) {
      // Explicit lists give the exact count; a scheduled worker gets room for twice its share of
      // batches, which steals of small remainders rarely exceed. Beyond that the trace is cut.
      const size_t expected = useScheduler ? 2 * static_cast<size_t>(std::max(job.indexCount, 0)) /
                                                     static_cast<size_t>(batch) +
                                                 64
                                           : slot.explicitCount + 2;
      slot.patches.reserve(std::min<size_t>(expected, size_t{1} << 20));
      slot.requestLog.reserve(std::min<size_t>(expected, size_t{1} << 20));
    }
  }

  if (workers > 0) {
    pool_->Execute(run, workers, progress, interval, job.indexCount);
  }

  RunReport report;
  report.error = std::move(run.error);
  report.failures = run.failures.load();
  report.failedWorker = run.failedWorker;
  report.completed = run.completed.load();
  report.workers.reserve(run.slots.size());
  for (auto& slot : run.slots) {
    WorkerReport w;
    w.rangesTaken = slot.rangesTaken;
    w.indicesCompleted = slot.indicesCompleted;
    w.readChecks = slot.readChecks;
    w.writeChecks = slot.writeChecks;
    w.failed = slot.failed;
    w.chainHeadBefore = slot.chainHeadBefore;
    w.chainHeadAtExit = slot.chainHeadAtExit;
    w.chainHeadAfter = slot.chainHeadAfter;
    w.patches = std::move(slot.patches);
    w.requests = std::move(slot.requestLog);
    w.recordAfter = slot.record;
    report.workers.push_back(std::move(w));
  }
  return report;
}

std::optional<Error> Runtime::Build(const Grid& grid, Mesh& mesh, const RunOptions& options) {
  const int32_t width = grid.width;
  const int32_t depth = grid.depth;
  if (width < 1 || depth < 1) {
    // The same refusal the library makes for such a record.
    return ArgumentError("GridMeshJob width and depth must be at least 1 (width " +
                         std::to_string(width) + ", depth " + std::to_string(depth) + ").");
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
  auto n = static_cast<int32_t>(points);
  auto q = static_cast<int32_t>(quads);
  // The library only reads heights and the mask.
  job.record.heights = MakeView(const_cast<float*>(grid.heights.data()), n);
  job.record.quadMask = MakeView(const_cast<uint8_t*>(mask.data()), q);
  job.record.width = width;
  job.record.depth = depth;
  job.record.scale = grid.scale;
  job.record.vertices = MakeView(mesh.vertices.data(), n);
  job.record.uvs = MakeView(mesh.uvs.data(), n);
  job.record.normals = MakeView(mesh.normals.data(), n);
  job.record.triangles = MakeView(mesh.triangles.data(), 6 * q);
  job.indexCount = n;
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
  return RunLocked(job, options.progress, options.progressInterval).error;
}

}  // namespace gridmesh::runtime
