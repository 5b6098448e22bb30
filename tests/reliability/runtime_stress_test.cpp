// The stress test through the reference host runtime: libgridmesh.so loaded
// by path, jobs of random sizes on the runtime's work-stealing pool, a
// fraction made to fail at a random index (a heights view narrowed to end
// there, a write permission refused, an index past the end, a width of 0).
// Faulty jobs get their ranges dealt to the workers at random (so that each
// failure can be traced to its range); half the sound ones run on the
// runtime's work-stealing scheduler and must finish every index.
//
// For every job: the run reports one error, the one the per-access model
// gives for the range its failed worker was processing; every worker that
// failed failed the way the model says its range does; the ranges that
// finished are bit-identical to the whole-grid reference, the failed ones
// to the model, the rest untouched; and each worker's chain-head word is
// back to its value from before the entry (left on the library's frame only
// by a refusal inside the host's own check, which the host then restores).
//
// Size: GRIDMESH_STRESS_JOBS (default 1000), GRIDMESH_STRESS_WORKERS
// (default: one per core), GRIDMESH_STRESS_SEED.
#include <gridmesh/runtime.h>
#include <gridmesh/runtime_testing.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "stress_support.h"

namespace gridmesh::reliability {
namespace {

namespace rt = gridmesh::runtime;
namespace rtt = gridmesh::runtime::testing;

// The runtime's version words start at 8; a word of 16 fails the fast test
// of both reads and writes.
constexpr uint32_t kForeignVersionWord = 16;

std::string VerifyRun(const StressGrid& grid, const rtt::TestRun& run,
                      const rtt::TestReport& report, uint8_t* const (&buffers)[kViewCount],
                      StressFigures& figures) {
  std::string problems;
  const auto problem = [&](const std::string& text) { problems += text + "\n"; };

  // The model of one range, with this job's fault.
  const auto modelOf = [&](IndexRange range) {
    JobInput in = grid.input;
    in.width = run.record.width;
    in.views[GRIDMESH_VIEW_heights].maxIndex = run.record.heights.maxIndex;
    if (grid.fault == Fault::kRefuse) {
      in.views[GRIDMESH_VIEW_normals].versionWord = kForeignVersionWord;
      in.refuseCheck = 1;  // the first check is the first write of normals, refused
    }
    RangeInput patched;
    patched.begin = range.first;
    patched.end = range.second;
    patched.patch = kNarrowOutputs;
    in.ranges = {patched};
    ReferenceRun model;
    RunReferenceJob(in, HostAddresses{}, model);
    return model;
  };

  // On the scheduler a worker's trace can reach its capacity (steals of
  // small remainders exceed the room the runtime reserves) and then cannot
  // account for every index: such a job has no fault and must finish every
  // index. Explicit range lists always fit.
  bool cut = false;
  for (const rtt::TestWorkerReport& worker : report.workers) cut = cut || worker.traceCut;
  if (cut && !run.explicitRanges.empty()) problem("the trace of explicit ranges was cut");
  const bool scheduled = cut;
  if (scheduled && (report.error || report.completed != grid.count)) {
    problem("a sound job on the scheduler failed or left indices undone (" +
            std::to_string(report.completed) + " of " + std::to_string(grid.count) + ")");
  }
  for (size_t w = 0; w < report.workers.size() && !scheduled; ++w) {
    const rtt::TestWorkerReport& worker = report.workers[w];
    if (int64_t(worker.patches.size()) != worker.rangesTaken) {
      problem("worker " + std::to_string(w) + " took " + std::to_string(worker.rangesTaken) +
              " ranges, its trace holds " + std::to_string(worker.patches.size()));
    }
  }

  std::vector<IndexRange> finished;
  std::vector<ReferenceRun> models(report.workers.size());
  std::vector<FailedRange> failed;
  int failedWorkers = 0;
  for (size_t w = 0; w < report.workers.size(); ++w) {
    const rtt::TestWorkerReport& worker = report.workers[w];
    std::vector<IndexRange> ranges;
    if (scheduled) {
      if (w == 0) ranges.emplace_back(0, grid.count);  // every index, as checked above
    } else {
      for (const rtt::PatchCall& p : worker.patches)
        ranges.emplace_back(p.begin, p.begin + p.count);
    }
    if (worker.chainHeadAfter != worker.chainHeadBefore) {
      problem("worker " + std::to_string(w) + "'s chain-head word is not back to its value");
    }
    if (!worker.failed) {
      if (worker.chainHeadAtExit != worker.chainHeadBefore) {
        problem("worker " + std::to_string(w) + " returned with its frame still linked");
      }
      finished.insert(finished.end(), ranges.begin(), ranges.end());
      continue;
    }
    ++failedWorkers;
    if (ranges.empty()) {
      problem("worker " + std::to_string(w) + " failed without a range");
      continue;
    }
    finished.insert(finished.end(), ranges.begin(), ranges.end() - 1);
    models[w] = modelOf(ranges.back());
    failed.push_back({ranges.back(), &models[w]});
    const Outcome& expected = models[w].outcome;
    if (expected.kind == Outcome::kReturned) {
      problem("worker " + std::to_string(w) + " failed on a range that the model finishes");
    }
    // The trampoline pops the frame before the host's abort; a refusal in
    // the host's check leaves it to the host.
    const bool popped = worker.chainHeadAtExit == worker.chainHeadBefore;
    if (popped != (expected.kind == Outcome::kAborted)) {
      problem("worker " + std::to_string(w) + "'s frame was " + (popped ? "" : "not ") +
              "unlinked by the library, for " + Describe(expected));
    }
    if (int(w) == report.failedWorker && report.error) {
      const rt::Error& error = *report.error;
      // Both of this test's range faults lie in heights (the point's own element past the
      // end, or a narrowed heights view), and the runtime names the view that failed.
      const std::optional<rt::Buffer> view = expected.typeName == GRIDMESH_INDEX_OUT_OF_RANGE
                                                 ? std::optional<rt::Buffer>(rt::Buffer::heights)
                                                 : std::nullopt;
      const bool same = expected.kind == Outcome::kAborted
                            ? error.typeName == expected.typeName &&
                                  error.message == expected.message && error.buffer == view
                            : expected.kind == Outcome::kRefused && expected.refusedWrite &&
                                  error.buffer == rt::Buffer::normals;
      if (!same) {
        problem("the run's error (" + error.typeName + ": " + error.message +
                ") is not what the model gives for worker " + std::to_string(w) + ": " +
                Describe(expected));
      }
    }
  }
  if (failedWorkers != report.failures) {
    problem(std::to_string(report.failures) + " failures counted, " +
            std::to_string(failedWorkers) + " workers failed");
  }
  if (bool(report.error) != (failedWorkers > 0)) problem("an error without a failure, or back");
  // A fault at one index past the end can fail one range only.
  if (grid.fault == Fault::kPastEnd && report.failures != 1) {
    problem(std::to_string(report.failures) + " failures for one index past the end");
  }

  // Must the job fail? Whenever some range of it does, in the model.
  bool mustFail = false;
  if (grid.fault == Fault::kWidthZero || grid.fault == Fault::kPastEnd ||
      grid.fault == Fault::kRefuse) {
    mustFail = grid.count > 0;
  } else if (grid.fault == Fault::kNarrowHeights) {
    mustFail = modelOf({0, grid.count}).outcome.kind != Outcome::kReturned;
  }
  if (mustFail != bool(report.error)) {
    problem(std::string("the job ") + (report.error ? "failed" : "succeeded") +
            ", the model says " + (mustFail ? "it must fail" : "it succeeds"));
  }
  ++figures.byFault[static_cast<int>(grid.fault)];
  figures.expectedFailing += mustFail;
  figures.failingJobs += bool(report.error);
  figures.failedEntries += report.failures;

  std::vector<uint8_t> expected[kViewCount];
  ExpectedBuffers(grid.input, finished, failed, expected);
  const uint8_t* actual[kViewCount];
  for (int slot = 0; slot < kViewCount; ++slot) actual[slot] = buffers[slot];
  problems += CompareBuffers(actual, expected, figures.bytesCompared);
  return problems;
}

TEST(RuntimeStressTest, ManyJobsWithFaultsThroughTheRuntime) {
  const auto [workers, jobs, seed] = ReadStressSize(11);

  rt::Runtime runtime(rt::Plugin::Load(GRIDMESH_TEST_PLUGIN));
  StressFigures figures;
  std::mt19937_64 rng(static_cast<uint64_t>(seed));
  for (int n = 0; n < jobs; ++n) {
    const StressGrid grid = MakeStressGrid(rng, workers);
    std::vector<uint8_t> storage[kViewCount];
    uint8_t* buffers[kViewCount];
    for (int slot = 0; slot < kViewCount; ++slot) {
      storage[slot] = InitialBufferBytes(grid.input, slot);
      buffers[slot] = storage[slot].data();
    }
    rtt::TestRun run;
    const GridMeshJobBuffers typed = JobBuffers(buffers);
    run.record = rt::MakeRecord(grid.input.width, grid.input.depth,
                                std::bit_cast<GridMeshFloat3>(grid.input.scaleBits), typed);
    if (grid.fault == Fault::kWidthZero) run.record.width = 0;
    if (grid.fault == Fault::kNarrowHeights) run.record.heights.maxIndex = grid.faultIndex;
    if (grid.fault == Fault::kRefuse) {
      run.access[static_cast<size_t>(rt::Buffer::normals)] = {kForeignVersionWord, false, true};
    }
    run.indexCount = grid.count;
    run.threads = workers;
    run.batchSize = grid.chunk;
    run.trace = true;
    // Faulty jobs, and every other sound one, get their ranges dealt out at
    // random, so that each failure can be traced to its range; the other
    // sound jobs go through the runtime's work-stealing scheduler.
    if (grid.fault != Fault::kNone || n % 2 == 0) {
      run.explicitRanges.assign(static_cast<size_t>(workers), {});
      for (int32_t begin = 0; begin < grid.count; begin += grid.chunk) {
        run.explicitRanges[rng() % static_cast<uint64_t>(workers)].push_back(
            {begin, std::min(begin + grid.chunk, grid.count)});
      }
    }

    const rtt::TestReport report = rtt::Run(runtime, run);
    ++figures.jobs;
    const std::string problems = VerifyRun(grid, run, report, buffers, figures);
    ASSERT_EQ(problems, "") << "job " << n << ": " << grid.input.width << "x" << grid.input.depth
                            << ", " << grid.count << " indices in batches of " << grid.chunk
                            << ", fault " << kFaultName[static_cast<int>(grid.fault)]
                            << " at index " << grid.faultIndex;
  }
  EXPECT_EQ(figures.failingJobs, figures.expectedFailing);
  std::printf("runtime stress: %s\n", FormatFigures(figures, workers).c_str());
}

}  // namespace
}  // namespace gridmesh::reliability
