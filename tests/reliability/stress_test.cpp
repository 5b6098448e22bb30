// Many jobs of random sizes on a pool of worker threads, each job spread
// over every worker through a shared work-stealing cursor, a fraction of
// them made to fail at a random index: a heights view narrowed for the one
// range that holds the index, a permission refused there, an index past the
// end, or a width of 0.
//
// Checked for every job: the failures that the workers report (exactly one
// for a fault at one index; the same "System.ArgumentException" from every
// worker that got a range for a width of 0), their exact texts, every output byte (the
// ranges that finished against the whole-grid reference, the failing range
// against the per-access model, everything else untouched), and each
// worker's chain-head word, which must hold its value from before every
// entry afterwards. Under the asan preset LeakSanitizer checks the process
// for leaks at exit; under tsan every access is race-checked.
//
// Size: GRIDMESH_STRESS_JOBS jobs (default 1000) on GRIDMESH_STRESS_WORKERS
// workers (default: one per core, at least 2); GRIDMESH_STRESS_SEED picks
// the jobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gridmesh/gridmesh.h"
#include "host/abort_frame.h"
#include "host/exports.h"
#include "job/grid_mesh_job.h"
#include "job_input.h"
#include "reference_job.h"
#include "stress_support.h"

namespace gridmesh::reliability {
namespace {

// The version that the host's patch puts into the normals view of the
// faulty range; the host's check refuses every handle that carries it.
constexpr uint32_t kRefusedVersion = 0x5a5a5a58u;

struct HostAbort {
  std::string typeName, message;
  bool chainRestored;  // the chain-head word held its value from before the entry
};
struct HostRefusal {
  bool write;
  uint32_t handleId;
};

struct Failure {
  int worker;
  int32_t begin, end;  // the range the worker was processing
  Outcome outcome;
};

// One job, shared by every worker.
struct Job {
  StressGrid grid;
  std::vector<uint8_t> buffers[kViewCount];
  uint32_t versionWords[kViewCount] = {8, 8, 8, 8, 8, 8};
  ::GridMeshJob record{};

  std::atomic<int32_t> cursor{0};
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::vector<std::vector<IndexRange>> ranges;  // per worker, as handed out
  std::vector<Failure> failures;

  bool HoldsFault(int32_t begin, int32_t count) const {
    return grid.faultIndex >= begin && grid.faultIndex - begin < count;
  }
};

// What the host knows about the worker thread it is called on.
struct WorkerState {
  int index = 0;
  void* chainBefore = nullptr;
  void* frameAtRefusal = nullptr;
  bool frameOkAtRefusal = false;
};
thread_local WorkerState* tWorker = nullptr;
thread_local void* tChainHead = nullptr;

void** FrameChainHead() {
  return &tChainHead;
}

uint8_t NextWorkRange(void* ranges, int32_t jobIndex, int32_t* begin, int32_t* end) {
  Job& job = *static_cast<Job*>(ranges);
  if (job.cancelled.load(std::memory_order_relaxed)) return 0;
  const int32_t first = job.cursor.fetch_add(job.grid.chunk, std::memory_order_relaxed);
  if (first >= job.grid.count) return 0;
  *begin = first;
  *end = std::min(first + job.grid.chunk, job.grid.count);
  std::lock_guard lock(job.mutex);
  job.ranges[jobIndex].emplace_back(*begin, *end);
  return 1;
}

// The patch bits the host applies to a range (job_input.h), as the model
// gets them for the failing range.
uint8_t PatchFor(const Job& job, int32_t begin, int32_t count) {
  uint8_t patch = kNarrowOutputs;
  if (job.grid.fault == Fault::kNarrowHeights && job.HoldsFault(begin, count)) {
    patch |= kNarrowHeights;
  }
  return patch;
}

void PatchViewRanges(void* patchData, ::GridMeshJob* record, int32_t begin, int32_t count) {
  const Job& job = *static_cast<const Job*>(patchData);
  RangeInput range;
  range.begin = begin;
  range.end = begin + count;
  range.patch = PatchFor(job, begin, count);
  int32_t length[kViewCount], lo[kViewCount], hi[kViewCount];
  for (int slot = 0; slot < kViewCount; ++slot) {
    length[slot] = GridMeshJobView(record, slot)->length;
    lo[slot] = GridMeshJobView(record, slot)->minIndex;
    hi[slot] = GridMeshJobView(record, slot)->maxIndex;
  }
  ApplyPatch(range, length, lo, hi);
  for (int slot = 0; slot < kViewCount; ++slot) {
    GridMeshJobView(record, slot)->minIndex = lo[slot];
    GridMeshJobView(record, slot)->maxIndex = hi[slot];
  }
  if (job.grid.fault == Fault::kRefuse && job.HoldsFault(begin, count)) {
    record->normals.safety.version = kRefusedVersion;
  }
}

void Check(const AccessHandle* handle, bool write) {
  if (handle->version != kRefusedVersion) return;
  // The library has not unlinked its frame: the host will put the word back.
  tWorker->frameAtRefusal = tChainHead;
  tWorker->frameOkAtRefusal =
      tChainHead != nullptr &&
      static_cast<const AbortFrame*>(tChainHead)->previous == tWorker->chainBefore;
  throw HostRefusal{write, handle->handleId};
}
void CheckRead(const AccessHandle* handle) {
  Check(handle, false);
}
void CheckWrite(const AccessHandle* handle) {
  Check(handle, true);
}

void Abort(const char* typeName, const char* message) {
  throw HostAbort{typeName, message, tChainHead == tWorker->chainBefore};
}

void* Resolve(const char* name) {
  const std::string n = name;
  if (n == GRIDMESH_OP_ABORT) return reinterpret_cast<void*>(Abort);
  if (n == GRIDMESH_OP_NEXT_WORK_RANGE) return reinterpret_cast<void*>(NextWorkRange);
  if (n == GRIDMESH_OP_PATCH_VIEW_RANGES) return reinterpret_cast<void*>(PatchViewRanges);
  if (n == GRIDMESH_OP_CHECK_READ) return reinterpret_cast<void*>(CheckRead);
  if (n == GRIDMESH_OP_CHECK_WRITE) return reinterpret_cast<void*>(CheckWrite);
  return nullptr;
}

// A fixed pool of workers; Run() hands one job to all of them and waits.
class Pool {
 public:
  explicit Pool(int workers) : chainProblems_(workers, 0) {
    for (int w = 0; w < workers; ++w) threads_.emplace_back([this, w] { Work(w); });
  }
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  int size() const { return static_cast<int>(threads_.size()); }

  void Run(Job& job) {
    std::unique_lock lock(mutex_);
    job_ = &job;
    running_ = size();
    ++generation_;
    wake_.notify_all();
    done_.wait(lock, [this] { return running_ == 0; });
    job_ = nullptr;
  }

  // Entries after which a worker's chain-head word was wrong.
  int ChainProblems() const {
    int total = 0;
    for (int n : chainProblems_) total += n;
    return total;
  }

 private:
  void Work(int w) {
    WorkerState state;
    state.index = w;
    tWorker = &state;
    // Each worker's word keeps one value of the host's between entries.
    static int words[64];
    tChainHead = &words[w % 64];  // never dereferenced: only compared
    uint64_t seen = 0;
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        job = job_;
      }
      RunShare(*job, state);
      {
        std::lock_guard lock(mutex_);
        if (--running_ == 0) done_.notify_all();
      }
    }
  }

  void RunShare(Job& job, WorkerState& state) {
    ::GridMeshJob record = job.record;  // each worker patches its own copy
    state.chainBefore = tChainHead;
    Outcome outcome;
    bool chainOk = true;
    try {
      GridMeshJobEntry(&record, nullptr, &job, &job, state.index);
      chainOk = tChainHead == state.chainBefore;
    } catch (const HostAbort& failure) {
      outcome.kind = Outcome::kAborted;
      outcome.typeName = failure.typeName;
      outcome.message = failure.message;
      chainOk = failure.chainRestored && tChainHead == state.chainBefore;
    } catch (const HostRefusal& refusal) {
      outcome.kind = Outcome::kRefused;
      outcome.refusedWrite = refusal.write;
      outcome.refusedHandleId = refusal.handleId;
      chainOk = state.frameOkAtRefusal && tChainHead == state.frameAtRefusal;
      tChainHead = state.chainBefore;  // the host's own restore after its refusal
    }
    if (!chainOk) ++chainProblems_[state.index];
    if (outcome.kind != Outcome::kReturned) {
      job.cancelled.store(true, std::memory_order_relaxed);
      std::lock_guard lock(job.mutex);
      const auto& mine = job.ranges[state.index];
      const auto range = mine.empty() ? std::pair<int32_t, int32_t>{0, 0} : mine.back();
      job.failures.push_back({state.index, range.first, range.second, outcome});
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  Job* job_ = nullptr;
  int running_ = 0;
  uint64_t generation_ = 0;
  bool stopping_ = false;
  std::vector<int> chainProblems_;  // each written by its own worker only
};

void MakeJob(std::mt19937_64& rng, int workers, Job& job) {
  job.grid = MakeStressGrid(rng, workers);
  const JobInput& in = job.grid.input;
  for (int slot = 0; slot < kViewCount; ++slot) job.buffers[slot] = InitialBufferBytes(in, slot);
  GridMeshAccessHandle handles[kViewCount];
  for (int slot = 0; slot < kViewCount; ++slot) {
    handles[slot] = {&job.versionWords[slot], 8, in.views[slot].handleId};
  }
  const GridMeshJobBuffers buffers = JobBuffers(job.buffers);
  GridMeshFillJob(&job.record, in.width, in.depth, std::bit_cast<GridMeshFloat3>(in.scaleBits),
                  &buffers, handles);
  if (job.grid.fault == Fault::kWidthZero) job.record.width = 0;
  job.cursor = 0;
  job.cancelled = false;
  job.ranges.assign(static_cast<size_t>(workers), {});
  job.failures.clear();
}

// What the model says the range [begin, end) does on its own, with this
// host's patches and fault.
ReferenceRun ModelOfRange(const Job& job, int32_t begin, int32_t end) {
  JobInput in = job.grid.input;
  in.width = job.record.width;
  RangeInput range;
  range.begin = begin;
  range.end = end;
  range.patch = PatchFor(job, begin, end - begin);
  in.ranges = {range};
  if (job.grid.fault == Fault::kRefuse) {
    in.views[GRIDMESH_VIEW_normals].version =
        kRefusedVersion;  // the only check that goes to the host
    in.refuseCheck = 1;
  }
  ReferenceRun run;
  RunReferenceJob(in, HostAddresses{}, run);
  return run;
}

std::string VerifyJob(const Job& job, StressFigures& figures) {
  std::string problems;
  const StressGrid& grid = job.grid;

  // Each failure, against the model's run of the range that failed.
  std::vector<ReferenceRun> models(job.failures.size());
  std::vector<FailedRange> failed;
  for (size_t f = 0; f < job.failures.size(); ++f) {
    const Failure& failure = job.failures[f];
    models[f] = ModelOfRange(job, failure.begin, failure.end);
    failed.push_back({{failure.begin, failure.end}, &models[f]});
    if (!(models[f].outcome == failure.outcome)) {
      problems += "worker " + std::to_string(failure.worker) + " on [" +
                  std::to_string(failure.begin) + "," + std::to_string(failure.end) +
                  ") reported " + Describe(failure.outcome) + ", the model expects " +
                  Describe(models[f].outcome) + "\n";
    }
  }

  // How many: one for a fault at one index (if the model says that range
  // fails at all); for a width of 0 every worker that got a range fails.
  bool mustFail = false;
  if (grid.fault == Fault::kWidthZero) {
    mustFail = grid.count > 0;
  } else if (grid.fault != Fault::kNone) {
    const int32_t begin = grid.faultIndex / grid.chunk * grid.chunk;
    const int32_t end = std::min(begin + grid.chunk, grid.count);
    mustFail = ModelOfRange(job, begin, end).outcome.kind != Outcome::kReturned;
  }
  const size_t least = mustFail ? 1 : 0;
  const size_t most = grid.fault == Fault::kWidthZero ? job.ranges.size() : least;
  if (job.failures.size() < least || job.failures.size() > most) {
    problems += std::to_string(job.failures.size()) + " failures reported, expected " +
                (least == most ? std::to_string(least) : "1 to " + std::to_string(most)) + "\n";
  }
  ++figures.byFault[static_cast<int>(grid.fault)];
  figures.expectedFailing += mustFail;
  figures.failingJobs += !job.failures.empty();
  figures.failedEntries += static_cast<int>(job.failures.size());

  // Every byte: a worker's ranges all finished except the last of a worker that failed.
  std::vector<IndexRange> finished;
  for (size_t w = 0; w < job.ranges.size(); ++w) {
    const bool workerFailed = std::any_of(job.failures.begin(), job.failures.end(),
                                          [&](const Failure& f) { return f.worker == int(w); });
    const auto& ranges = job.ranges[w];
    finished.insert(finished.end(), ranges.begin(), ranges.end() - (workerFailed ? 1 : 0));
  }
  std::vector<uint8_t> expected[kViewCount];
  ExpectedBuffers(grid.input, finished, failed, expected);
  const uint8_t* actual[kViewCount];
  for (int slot = 0; slot < kViewCount; ++slot) actual[slot] = job.buffers[slot].data();
  problems += CompareBuffers(actual, expected, figures.bytesCompared);
  return problems;
}

TEST(StressTest, ManyJobsWithFaultsOnAllWorkers) {
  const auto [workers, jobs, seed] = ReadStressSize(7);

  // The host's start-up, once, before any worker runs an entry.
  GridMeshJobsInitialize(Resolve);
  GridMeshJobsSetupExtra(FrameChainHead);

  StressFigures figures;
  std::mt19937_64 rng(static_cast<uint64_t>(seed));
  {
    Pool pool(workers);
    Job job;
    for (int n = 0; n < jobs; ++n) {
      MakeJob(rng, workers, job);
      pool.Run(job);
      ++figures.jobs;
      const std::string problems = VerifyJob(job, figures);
      ASSERT_EQ(problems, "") << "job " << n << ": " << job.grid.input.width << "x"
                              << job.grid.input.depth << ", " << job.grid.count
                              << " indices in chunks of " << job.grid.chunk << ", fault "
                              << kFaultName[static_cast<int>(job.grid.fault)] << " at index "
                              << job.grid.faultIndex;
    }
    EXPECT_EQ(pool.ChainProblems(), 0) << "entries that left a chain-head word wrong";
  }
  EXPECT_EQ(figures.failingJobs, figures.expectedFailing);
  std::printf("stress: %s\n", FormatFigures(figures, workers).c_str());
}

}  // namespace
}  // namespace gridmesh::reliability
