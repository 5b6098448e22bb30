// Many jobs of random sizes on a pool of worker threads, each job spread
// over every worker through a shared work-stealing cursor, a fraction of
// them made to fail at a random index: a heights view narrowed for the one
// range that holds the index, a permission refused there, an index past the
// end, or a width of 0.
//
// Checked for every job: the failures that the workers report (exactly one
// for a fault at one index; the same refusal text from every worker that
// got a range for a width of 0), their exact texts, every output byte (the
// ranges that finished against the whole-grid reference, the failing range
// against the per-access model, everything else untouched), and each
// worker's chain-head word, which must hold its value from before every
// entry afterwards. Under the asan preset LeakSanitizer checks the process
// for leaks at exit; under tsan every access is race-checked.
//
// Size: GRIDMESH_STRESS_JOBS jobs (default 1000) on GRIDMESH_STRESS_WORKERS
// workers (default: one per core); GRIDMESH_STRESS_SEED picks the jobs.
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

#include "host/abort_frame.h"
#include "host/exports.h"
#include "job/grid_mesh_job.h"
#include "job_input.h"
#include "reference_job.h"
#include "reference_mesh.h"

namespace gridmesh::reliability {
namespace {

int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 1 || value > 100000000) {
    std::fprintf(stderr, "%s=%s is not a positive whole number; using %d\n", name, text, fallback);
    return fallback;
  }
  return static_cast<int>(value);
}

enum class Fault { kNone, kNarrowHeights, kRefuse, kPastEnd, kWidthZero };
constexpr const char* kFaultName[] = {"none", "narrowed heights", "refused permission",
                                      "index past the end", "width 0"};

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
  JobInput input;  // the grid as the reference model sees it (full ranges)
  int32_t count = 0;
  int32_t chunk = 1;
  Fault fault = Fault::kNone;
  int32_t faultIndex = -1;
  std::vector<uint8_t> buffers[kViewCount];
  uint32_t versionWords[kViewCount] = {8, 8, 8, 8, 8, 8};
  gridmesh::GridMeshJob record{};

  std::atomic<int32_t> cursor{0};
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::vector<std::vector<std::pair<int32_t, int32_t>>> ranges;  // per worker, as handed out
  std::vector<Failure> failures;

  bool HoldsFault(int32_t begin, int32_t count) const {
    return faultIndex >= begin && faultIndex - begin < count;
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
  const int32_t first = job.cursor.fetch_add(job.chunk, std::memory_order_relaxed);
  if (first >= job.count) return 0;
  *begin = first;
  *end = std::min(first + job.chunk, job.count);
  std::lock_guard lock(job.mutex);
  job.ranges[jobIndex].emplace_back(*begin, *end);
  return 1;
}

GridMeshArrayView& ViewOf(gridmesh::GridMeshJob& record, int slot) {
  GridMeshArrayView* views[kViewCount] = {reinterpret_cast<GridMeshArrayView*>(&record.heights),
                                          reinterpret_cast<GridMeshArrayView*>(&record.quadMask),
                                          reinterpret_cast<GridMeshArrayView*>(&record.vertices),
                                          reinterpret_cast<GridMeshArrayView*>(&record.uvs),
                                          reinterpret_cast<GridMeshArrayView*>(&record.normals),
                                          reinterpret_cast<GridMeshArrayView*>(&record.triangles)};
  return *views[slot];
}

// The patch bits the host applies to a range (job_input.h), as the model
// gets them for the failing range.
uint8_t PatchFor(const Job& job, int32_t begin, int32_t count) {
  uint8_t patch = kNarrowOutputs;
  if (job.fault == Fault::kNarrowHeights && job.HoldsFault(begin, count)) patch |= kNarrowHeights;
  return patch;
}

void PatchViewRanges(void* patchData, gridmesh::GridMeshJob* record, int32_t begin, int32_t count) {
  const Job& job = *static_cast<const Job*>(patchData);
  RangeInput range;
  range.begin = begin;
  range.end = begin + count;
  range.patch = PatchFor(job, begin, count);
  int32_t length[kViewCount], lo[kViewCount], hi[kViewCount];
  for (int slot = 0; slot < kViewCount; ++slot) {
    length[slot] = ViewOf(*record, slot).length;
    lo[slot] = ViewOf(*record, slot).minIndex;
    hi[slot] = ViewOf(*record, slot).maxIndex;
  }
  ApplyPatch(range, length, lo, hi);
  for (int slot = 0; slot < kViewCount; ++slot) {
    ViewOf(*record, slot).minIndex = lo[slot];
    ViewOf(*record, slot).maxIndex = hi[slot];
  }
  if (job.fault == Fault::kRefuse && job.HoldsFault(begin, count)) {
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
  if (n == "jobs_abort") return reinterpret_cast<void*>(Abort);
  if (n == "Engine.Jobs.LowLevel.JobScheduler::NextWorkRange") {
    return reinterpret_cast<void*>(NextWorkRange);
  }
  if (n == "Engine.Jobs.LowLevel.JobScheduler::PatchViewRanges") {
    return reinterpret_cast<void*>(PatchViewRanges);
  }
  if (n == "Engine.Collections.LowLevel.AccessHandle::CheckReadOrThrow") {
    return reinterpret_cast<void*>(CheckRead);
  }
  if (n == "Engine.Collections.LowLevel.AccessHandle::CheckWriteOrThrow") {
    return reinterpret_cast<void*>(CheckWrite);
  }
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
    tChainHead =
        reinterpret_cast<void*>(uintptr_t{0xc4a10000u} + 0x100u * static_cast<unsigned>(w));
    uint64_t seen = 0;
    for (;;) {
      Job* job;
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
    gridmesh::GridMeshJob record = job.record;  // each worker patches its own copy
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

struct Figures {
  int jobs = 0;
  int injected = 0;         // jobs with a fault
  int expectedFailing = 0;  // of those, the ones the model says must fail
  int failingJobs = 0;      // jobs that reported a failure
  int failuresRaw = 0;      // failed entries, over all workers
  uint64_t bytesCompared = 0;
};

void MakeJob(std::mt19937_64& rng, int workers, Job& job) {
  const auto pick = [&](int lo, int hi) {
    return static_cast<int32_t>(lo + static_cast<int64_t>(rng() % uint64_t(hi - lo + 1)));
  };
  const int32_t width = pick(0, 3) == 0 ? pick(1, 3) : pick(1, 48);
  const int32_t depth = pick(0, 3) == 0 ? pick(1, 3) : pick(1, 48);
  const int roll = pick(0, 99);
  job.fault = roll < 60   ? Fault::kNone
              : roll < 70 ? Fault::kNarrowHeights
              : roll < 80 ? Fault::kRefuse
              : roll < 90 ? Fault::kPastEnd
                          : Fault::kWidthZero;
  const int32_t points = width * depth;
  job.count = points + (job.fault == Fault::kPastEnd ? 1 : 0);
  job.faultIndex = job.fault == Fault::kPastEnd ? points : pick(0, points - 1);
  job.chunk = pick(0, 2) == 0 ? pick(1, 8) : std::max(1, points / (workers * pick(1, 4)));

  JobInput& in = job.input;
  in = JobInput{};
  in.width = width;
  in.depth = depth;
  static constexpr float kScales[] = {1.0f, 2.0f, -0.5f, 0.001f, 300.0f, 1.0f};
  for (uint32_t& s : in.scaleBits) s = std::bit_cast<uint32_t>(kScales[pick(0, 5)]);
  in.outputFill = static_cast<uint8_t>(pick(0, 255));
  for (int slot = 0; slot < kViewCount; ++slot) {
    ViewInput& view = in.views[slot];
    view.length = static_cast<int32_t>(WholeJobLength(width, depth, slot));
    view.minIndex = 0;
    view.maxIndex = view.length - 1;
    view.handleId = static_cast<uint32_t>(slot + 1);
  }
  std::uniform_real_distribution<float> height(-100.0f, 100.0f);
  in.heightBits.resize(static_cast<size_t>(points));
  for (uint32_t& h : in.heightBits) h = std::bit_cast<uint32_t>(height(rng));
  in.maskBytes.resize(static_cast<size_t>(in.views[kQuadMask].length));
  for (uint8_t& m : in.maskBytes) m = static_cast<uint8_t>(rng());

  for (int slot = 0; slot < kViewCount; ++slot) job.buffers[slot] = InitialBufferBytes(in, slot);
  job.record = gridmesh::GridMeshJob{};
  for (int slot = 0; slot < kViewCount; ++slot) {
    GridMeshArrayView& view = ViewOf(job.record, slot);
    view.buffer = job.buffers[slot].data();
    view.length = in.views[slot].length;
    view.minIndex = 0;
    view.maxIndex = view.length - 1;
    view.safety = {&job.versionWords[slot], 8, in.views[slot].handleId};
  }
  job.record.width = job.fault == Fault::kWidthZero ? 0 : width;
  job.record.depth = depth;
  std::memcpy(&job.record.scale, in.scaleBits, sizeof in.scaleBits);

  job.cursor = 0;
  job.cancelled = false;
  job.ranges.assign(static_cast<size_t>(workers), {});
  job.failures.clear();
}

// What the model says the failing range [begin, end) does, on its own.
ReferenceRun ModelOfRange(const Job& job, int32_t begin, int32_t end) {
  JobInput in = job.input;
  in.width = job.record.width;
  RangeInput range;
  range.begin = begin;
  range.end = end;
  range.patch = PatchFor(job, begin, end - begin);
  in.ranges = {range};
  if (job.fault == Fault::kRefuse) {
    in.views[kNormals].version = kRefusedVersion;  // the only check that goes to the host
    in.refuseCheck = 1;
  }
  ReferenceRun run;
  RunReferenceJob(in, HostAddresses{}, run);
  return run;
}

// The elements that index i owns, as byte spans per view.
template <typename Fn>
void ForOwned(const Job& job, int32_t i, Fn fn) {
  const int32_t width = job.input.width, depth = job.input.depth;
  if (i >= width * depth) return;
  fn(kVertices, size_t(i) * 12, 12);
  fn(kUvs, size_t(i) * 8, 8);
  fn(kNormals, size_t(i) * 12, 12);
  const int32_t x = i % width, z = i / width;
  if (x < width - 1 && z < depth - 1) fn(kTriangles, size_t(x + z * (width - 1)) * 24, 24);
}

std::string VerifyJob(const Job& job, Figures& figures) {
  std::string problems;
  const auto problem = [&](const std::string& text) { problems += text + "\n"; };

  // The failures: which ranges failed, and with what.
  std::vector<ReferenceRun> failedModels;
  for (const Failure& failure : job.failures) {
    ReferenceRun model = ModelOfRange(job, failure.begin, failure.end);
    if (!(model.outcome == failure.outcome)) {
      problem("worker " + std::to_string(failure.worker) + " on [" + std::to_string(failure.begin) +
              "," + std::to_string(failure.end) + ") reported " + Describe(failure.outcome) +
              ", the model expects " + Describe(model.outcome));
    }
    failedModels.push_back(std::move(model));
  }
  bool mustFail = false;
  if (job.fault == Fault::kWidthZero) {
    mustFail = job.count > 0;
  } else if (job.fault != Fault::kNone) {
    const int32_t begin = job.faultIndex / job.chunk * job.chunk;
    const int32_t end = std::min(begin + job.chunk, job.count);
    mustFail = ModelOfRange(job, begin, end).outcome.kind != Outcome::kReturned;
  }
  const size_t expectedMin = mustFail ? 1 : 0;
  const size_t expectedMax = job.fault == Fault::kWidthZero ? job.ranges.size() : expectedMin;
  if (job.failures.size() < expectedMin || job.failures.size() > expectedMax) {
    problem(std::to_string(job.failures.size()) + " failures reported, expected " +
            (expectedMin == expectedMax ? std::to_string(expectedMin)
                                        : "1 to " + std::to_string(expectedMax)));
  }
  figures.injected += job.fault != Fault::kNone;
  figures.expectedFailing += mustFail;
  figures.failingJobs += !job.failures.empty();
  figures.failuresRaw += static_cast<int>(job.failures.size());

  // Expected buffers: the fill, then each finished range from the whole-grid
  // reference, then each failed range from the model.
  std::vector<uint8_t> expected[kViewCount];
  for (int slot = 0; slot < kViewCount; ++slot)
    expected[slot] = InitialBufferBytes(job.input, slot);
  std::vector<float> heights(job.input.heightBits.size());
  std::memcpy(heights.data(), job.input.heightBits.data(), heights.size() * 4);
  const testing::ReferenceMesh mesh =
      testing::ComputeReferenceMesh(heights, job.input.maskBytes, job.input.width, job.input.depth,
                                    std::bit_cast<GridMeshFloat3>(job.input.scaleBits));
  const uint8_t* reference[kViewCount] = {nullptr,
                                          nullptr,
                                          reinterpret_cast<const uint8_t*>(mesh.vertices.data()),
                                          reinterpret_cast<const uint8_t*>(mesh.uvs.data()),
                                          reinterpret_cast<const uint8_t*>(mesh.normals.data()),
                                          reinterpret_cast<const uint8_t*>(mesh.triangles.data())};
  for (size_t w = 0; w < job.ranges.size(); ++w) {
    for (size_t k = 0; k < job.ranges[w].size(); ++k) {
      const auto [begin, end] = job.ranges[w][k];
      const bool failed = k + 1 == job.ranges[w].size() &&
                          std::any_of(job.failures.begin(), job.failures.end(),
                                      [&](const Failure& f) { return f.worker == int(w); });
      if (failed) continue;
      for (int32_t i = begin; i < end; ++i) {
        ForOwned(job, i, [&](int slot, size_t at, size_t n) {
          std::memcpy(expected[slot].data() + at, reference[slot] + at, n);
        });
      }
    }
  }
  for (size_t f = 0; f < job.failures.size(); ++f) {
    for (int32_t i = job.failures[f].begin; i < job.failures[f].end; ++i) {
      ForOwned(job, i, [&](int slot, size_t at, size_t n) {
        std::memcpy(expected[slot].data() + at, failedModels[f].buffers[slot].data() + at, n);
      });
    }
  }
  for (int slot = 0; slot < kViewCount; ++slot) {
    figures.bytesCompared += job.buffers[slot].size();
    if (job.buffers[slot] != expected[slot]) {
      size_t at = 0;
      while (job.buffers[slot][at] == expected[slot][at]) ++at;
      problem(std::string(kViewName[slot]) + " differs at element " +
              std::to_string(at / size_t(kElementSize[slot])));
    }
  }
  return problems;
}

TEST(StressTest, ManyJobsWithFaultsOnAllWorkers) {
  const int workers =
      EnvInt("GRIDMESH_STRESS_WORKERS", std::max(2, int(std::thread::hardware_concurrency())));
  const int jobs = EnvInt("GRIDMESH_STRESS_JOBS", 1000);
  const int seed = EnvInt("GRIDMESH_STRESS_SEED", 7);

  // The host's start-up, once, before any worker runs an entry.
  GridMeshJobsInitialize(Resolve);
  GridMeshJobsSetupExtra(FrameChainHead);

  Figures figures;
  std::mt19937_64 rng(static_cast<uint64_t>(seed));
  int faultyJobs[5] = {};
  {
    Pool pool(workers);
    Job job;
    for (int n = 0; n < jobs; ++n) {
      MakeJob(rng, workers, job);
      ++faultyJobs[static_cast<int>(job.fault)];
      pool.Run(job);
      ++figures.jobs;
      const std::string problems = VerifyJob(job, figures);
      ASSERT_EQ(problems, "") << "job " << n << ": " << job.input.width << "x" << job.input.depth
                              << ", " << job.count << " indices in chunks of " << job.chunk
                              << ", fault " << kFaultName[static_cast<int>(job.fault)]
                              << " at index " << job.faultIndex;
    }
    EXPECT_EQ(pool.ChainProblems(), 0) << "entries that left a chain-head word wrong";
  }
  EXPECT_EQ(figures.failingJobs, figures.expectedFailing);
  std::printf(
      "stress: %d jobs on %d workers; faults injected into %d (narrowed heights %d, refused "
      "permission %d, past the end %d, width 0 %d); %d had to fail, %d reported a failure (%d "
      "failed entries in all); %llu buffer bytes compared\n",
      figures.jobs, workers, figures.injected, faultyJobs[1], faultyJobs[2], faultyJobs[3],
      faultyJobs[4], figures.expectedFailing, figures.failingJobs, figures.failuresRaw,
      static_cast<unsigned long long>(figures.bytesCompared));
}

}  // namespace
}  // namespace gridmesh::reliability
