// The runtime driving the real plug-in: parallel runs, range hand-out, failures and refusals.
#include <gridmesh/runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>
#include <thread>

#include "runtime_test_grid.h"

namespace gridmesh::runtime::test {
namespace {

// A library of the system that is no gridmesh plug-in.
#ifdef _WIN32
constexpr const char* kSystemLibrary = "kernel32.dll";
#else
constexpr const char* kSystemLibrary = "libc.so.6";
#endif

constexpr const char* kRestrictedSentence =
    "Buffers that a parallel job writes may be read and written only at the job index. Use double "
    "buffering to avoid races when the same elements are read and written in parallel.";

// The function-local static loads the plug-in once, on first use, even if several threads arrive
// together. Tests that need a runtime of their own pass this same pointer, so they drive the same
// loaded library.
std::shared_ptr<const Plugin> SharedPlugin() {
  static const std::shared_ptr<const Plugin> plugin = Plugin::Load(PluginPath());
  return plugin;
}

Runtime& SharedRuntime() {
  // The plug-in's static is complete before this one, because it is evaluated as the constructor
  // argument. Statics are destroyed in reverse order, so the runtime goes first and its plug-in
  // outlives it.
  static Runtime runtime(SharedPlugin());
  return runtime;
}

int Cores() {
  // hardware_concurrency may return 0 when the count is unknown; the floor of 2 keeps the run
  // parallel there and on a single core.
  return static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
}

void ExpectChainHeadsRestored(const TestReport& report) {
  // Two workers that reported the same starting word would collapse into one entry, and the size
  // comparison at the end would fail.
  std::set<void*> words;
  for (size_t w = 0; w < report.workers.size(); ++w) {
    const TestWorkerReport& worker = report.workers[w];
    EXPECT_EQ(worker.chainHeadAfter, worker.chainHeadBefore) << "worker " << w;
    words.insert(worker.chainHeadBefore);
  }
  // Each worker's word is its own: no worker saw another's value.
  EXPECT_EQ(words.size(), report.workers.size());
}

// ---- Parallel equals serial ----

class ParallelRunTest : public ::testing::Test {
 protected:
  // The grid has 2048 * 2048 = 4194304 points, so it and its reference mesh are built once and
  // shared by the suite's tests. The tests must treat both as read-only, or a later one would
  // compare against changed data.
  static void SetUpTestSuite() {
    grid_ = new GridData(GridData::Random(2048, 2048, 20261218));
    reference_ = new Mesh(grid_->Reference());
  }
  static void TearDownTestSuite() {
    delete grid_;
    delete reference_;
  }
  static GridData* grid_;
  static Mesh* reference_;
};
GridData* ParallelRunTest::grid_ = nullptr;
Mesh* ParallelRunTest::reference_ = nullptr;

TEST_F(ParallelRunTest, SingleRangeMatchesReference) {
  Mesh serial = UntouchedMesh(grid_->points(), grid_->quads());
  TestRun job = WholeGridJob(*grid_, serial);
  // The outer list has one entry per worker and the inner one holds that worker's ranges in order.
  // One inner list with one range makes this a serial run in a single call.
  job.explicitRanges = {{{0, grid_->points()}}};
  const TestReport report = testing::Run(SharedRuntime(), job);
  ASSERT_FALSE(report.error) << report.error->typeName << ": " << report.error->message;
  EXPECT_EQ(FirstDifference(serial, *reference_), "");
  EXPECT_EQ(report.completed, grid_->points());
}

TEST_F(ParallelRunTest, AnyWorkerCountAndBatchSizeMatchesReference) {
  // The fixed seed makes the six batch sizes (three worker counts, two rounds) repeat from run to
  // run with the same standard library, so a failing combination can be reproduced.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int32_t> batch(1, 5000);
  Mesh mesh;  // reused across runs, as a caller would
  for (int threads : {1, 3, Cores()}) {
    for (int round = 0; round < 2; ++round) {
      RunOptions options;
      options.threads = threads;
      options.batchSize = batch(rng);
      // Round 0 narrows the views and round 1 leaves them whole, so each worker count is tried
      // both ways.
      options.narrowViews = round == 0;
      SCOPED_TRACE(::testing::Message() << threads << " workers, batch " << options.batchSize
                                        << (options.narrowViews ? ", narrowed" : ", whole views"));
      const auto error = SharedRuntime().Build(grid_->grid(), mesh, options);
      ASSERT_FALSE(error) << error->typeName << ": " << error->message;
      EXPECT_EQ(FirstDifference(mesh, *reference_), "");
    }
  }
}

// Leaves the batch size as WholeGridJob set it, so the runtime's own choice is what runs here,
// unlike the test above, which draws explicit sizes.
TEST_F(ParallelRunTest, AutomaticBatchOnEveryCoreStealsAndMatches) {
  Mesh mesh = UntouchedMesh(grid_->points(), grid_->quads());
  TestRun job = WholeGridJob(*grid_, mesh);
  job.threads = Cores();
  const TestReport report = testing::Run(SharedRuntime(), job);
  ASSERT_FALSE(report.error) << report.error->message;
  EXPECT_EQ(FirstDifference(mesh, *reference_), "");
  // The mesh comparison alone would miss a range handed out twice, since the same index would
  // simply write the same values again. The sum over the workers would then exceed the number of
  // points.
  int64_t completed = 0;
  for (const TestWorkerReport& worker : report.workers) completed += worker.indicesCompleted;
  EXPECT_EQ(completed, grid_->points());
  ExpectChainHeadsRestored(report);
}

// ---- Explicit range lists: what the driver asks for and is handed ----

struct RangeCase {
  const char* name;
  std::vector<Range> ranges;
};

void PrintTo(const RangeCase& c, std::ostream* os) {
  *os << c.name;
}

class ExplicitRangesTest : public ::testing::TestWithParam<RangeCase> {};

// Works out from the range list alone what the driver should request, patch and write, then
// compares that with the trace, the mesh and the worker's record. The grid is 5 x 4, so it has 20
// indices and 12 quads, and each list runs once with narrowed and once with whole views.
TEST_P(ExplicitRangesTest, PatchesEachRangeAndProcessesExactlyItsIndices) {
  const GridData data = GridData::Random(5, 4, 3);
  const Mesh reference = data.Reference();
  const std::vector<Range>& ranges = GetParam().ranges;

  for (const bool narrow : {true, false}) {
    SCOPED_TRACE(narrow ? "narrowed" : "whole views");
    Mesh mesh = UntouchedMesh(data.points(), data.quads());
    TestRun job = WholeGridJob(data, mesh);
    job.explicitRanges = {ranges};
    job.trace = true;
    // The bits select which views are narrowed to the current range; 0 leaves them all covering
    // their whole buffers.
    job.narrowedViews = narrow ? kOutputViewsNarrowed : 0;
    job.additional = reinterpret_cast<void*>(uintptr_t{0xDEAD0000});  // never read
    const TestReport report = testing::Run(SharedRuntime(), job);
    ASSERT_FALSE(report.error) << report.error->message;
    const TestWorkerReport& worker = report.workers.at(0);

    // Requests: the first finds 0/0, each later one the previous range; one more than ranges.
    std::vector<std::pair<int32_t, int32_t>> expectedRequests = {{0, 0}};
    std::vector<std::pair<int32_t, int32_t>> expectedPatches;
    std::set<int32_t> processed;
    int64_t completed = 0;
    for (const Range& r : ranges) {
      expectedRequests.push_back({r.begin, r.end});
      // Empty and inverted ranges are still patched, with the count passed on unclamped.
      // SeveralInOrder gives the patches (0, 3), (3, 0), (10, 2), (5, -3) and (15, 5).
      expectedPatches.push_back({r.begin, r.end - r.begin});
      for (int32_t i = r.begin; i < r.end; ++i) processed.insert(i);
      // An inverted range counts as zero work and must not subtract from the total: SeveralInOrder
      // completes 3 + 0 + 2 + 0 + 5 = 10 indices.
      completed += std::max(0, r.end - r.begin);
    }
    std::vector<std::pair<int32_t, int32_t>> requests;
    for (const Range& r : worker.requests) requests.push_back({r.begin, r.end});
    std::vector<std::pair<int32_t, int32_t>> patches;
    for (const PatchCall& p : worker.patches) patches.push_back({p.begin, p.count});
    EXPECT_EQ(requests, expectedRequests);
    EXPECT_EQ(patches, expectedPatches);
    EXPECT_EQ(worker.indicesCompleted, completed);

    for (int32_t i = 0; i < data.points(); ++i) {
      const auto idx = static_cast<size_t>(i);
      if (processed.count(i) != 0) {
        // The comparison is on bytes, so results that merely compare equal as numbers are not
        // enough.
        EXPECT_EQ(std::memcmp(&mesh.vertices[idx], &reference.vertices[idx], 12), 0) << i;
        EXPECT_EQ(std::memcmp(&mesh.uvs[idx], &reference.uvs[idx], 8), 0) << i;
        EXPECT_EQ(std::memcmp(&mesh.normals[idx], &reference.normals[idx], 12), 0) << i;
      } else {
        // The mesh was filled with a recognisable pattern beforehand, so a stray write outside the
        // handed-out ranges shows up even if it stored a plausible value.
        EXPECT_TRUE(Untouched(mesh.vertices[idx]) && Untouched(mesh.uvs[idx]) &&
                    Untouched(mesh.normals[idx]))
            << "index " << i << " was written but lies in no range";
      }
    }
    for (int32_t q = 0; q < data.quads(); ++q) {
      // Turns a quad number into the grid point that writes it, the quad's corner with the lowest
      // index. Quads are numbered width - 1 to a row: with width 5, quad 5 is column 1 of row 1,
      // so its point is 1 + 1 * 5 = 6.
      const int32_t corner = q % (data.width - 1) + q / (data.width - 1) * data.width;
      for (int k = 0; k < 6; ++k) {
        const auto slot = static_cast<size_t>(6 * q + k);
        if (processed.count(corner) != 0) {
          EXPECT_EQ(mesh.triangles[slot], reference.triangles[slot]) << "slot " << slot;
        } else {
          EXPECT_TRUE(Untouched(mesh.triangles[slot])) << "slot " << slot;
        }
      }
    }

    // The worker's copy keeps the last patch on the output views and whole heights, quadMask
    // and triangles; the caller's template is never touched.
    const GridMeshJob& after = worker.recordAfter;
    // Without a range there is no patch call, and with whole views a patch changes nothing, so in
    // both cases the views keep their full extent.
    const bool patched = narrow && !ranges.empty();
    const int32_t lastBegin = ranges.empty() ? 0 : ranges.back().begin;
    // For an empty or inverted last range the maximum lies below the minimum: {7, 7} leaves 7 and
    // 6, {9, 4} leaves 9 and 3. No index can then pass the bounds test.
    const int32_t lastMax = ranges.empty() ? 0 : ranges.back().end - 1;
    for (const GridMeshArrayView* view : {&after.vertices, &after.uvs, &after.normals}) {
      EXPECT_EQ(view->minIndex, patched ? lastBegin : 0);
      EXPECT_EQ(view->maxIndex, patched ? lastMax : data.points() - 1);
    }
    EXPECT_EQ(after.heights.minIndex, 0);
    EXPECT_EQ(after.heights.maxIndex, data.points() - 1);
    EXPECT_EQ(after.quadMask.maxIndex, data.quads() - 1);
    EXPECT_EQ(after.triangles.maxIndex, 6 * data.quads() - 1);
    // The caller's record still spans the whole buffer although the worker's was patched, which
    // shows that the worker ran on a copy.
    EXPECT_EQ(job.record.vertices.maxIndex, data.points() - 1);
  }
}

// The ranges stay within the 20 indices of the 5 x 4 grid. NegativeRange and the {5, 2} inside
// SeveralInOrder end before they begin and must process nothing, and BackToFront checks that the
// order of the list is kept and not sorted.
INSTANTIATE_TEST_SUITE_P(
    Driver, ExplicitRangesTest,
    ::testing::Values(RangeCase{"FirstRequestEmpty", {}}, RangeCase{"EmptyRange", {{7, 7}}},
                      RangeCase{"NegativeRange", {{9, 4}}},
                      RangeCase{"SeveralInOrder", {{0, 3}, {3, 3}, {10, 12}, {5, 2}, {15, 20}}},
                      RangeCase{"BackToFront", {{12, 20}, {4, 12}, {0, 4}}},
                      RangeCase{"OneIndexEach", {{19, 20}, {0, 1}, {6, 7}}},
                      RangeCase{"WholeGrid", {{0, 20}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Failures in the middle of a many-worker run ----

// The first element of heights outside [begin, end - 1] that indices begin... read, in the
// kernel's order: the point's own height, then the twelve Sobel neighbours, clamped.
int32_t FirstHeightOutside(int32_t begin, int32_t end, int32_t width, int32_t depth) {
  // Neighbours beyond the border fall back to the border itself, so a point on the edge reads its
  // own row or column again and not an element outside the grid.
  auto clamp = [](int32_t v, int32_t hi) { return std::max(0, std::min(v, hi)); };
  for (int32_t i = begin; i < end; ++i) {
    const int32_t x = i % width;
    const int32_t z = i / width;
    const int32_t xl = clamp(x - 1, width - 1), xc = clamp(x, width - 1),
                  xr = clamp(x + 1, width - 1);
    const int32_t zb = clamp(z - 1, depth - 1), zc = clamp(z, depth - 1),
                  zt = clamp(z + 1, depth - 1);
    // The order decides which element is reported, since the first read outside the range raises
    // the error. The first six neighbours are the left and right columns, the last six the lower
    // and upper rows; the corners therefore appear twice.
    const int32_t reads[13][2] = {{x, z},   {xl, zb}, {xl, zc}, {xl, zt}, {xr, zb},
                                  {xr, zc}, {xr, zt}, {xl, zb}, {xc, zb}, {xr, zb},
                                  {xl, zt}, {xc, zt}, {xr, zt}};
    for (const auto& read : reads) {
      // With width 256 and the range [64, 128), index 64 first reads itself and then its left
      // neighbour 63, which is returned. With [0, 64), index 0 clamps to itself until it reads the
      // row above, so 256 is returned.
      const int32_t element = read[0] + read[1] * width;
      if (element < begin || element > end - 1) return element;
    }
  }
  // Reached when each read stays inside the range. The expected message would then name index -1,
  // which matches no real error.
  return -1;
}

struct FailureCase {
  const char* name;
  // Applied after the job has its ordinary whole-grid settings and before it runs, so a case
  // states just the one thing that makes it fail.
  void (*setUp)(TestRun& job);
  bool throughAbort;  // raised by the library (else refused in the host's check)
  const char* typeName;
  std::optional<Buffer> buffer;
  // The message; `failing` is the failed worker's last range.
  std::string (*message)(const GridData& data, Range failing);
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class FailureTest : public ::testing::TestWithParam<FailureCase> {};

// Which worker fails, and on which range, depends on timing. The test therefore reads the failing
// range back from the trace and has the case derive the exact message from it. Afterwards the same
// runtime must still build a correct mesh.
TEST_P(FailureTest, ReportsOneErrorRestoresEveryChainAndTheNextJobRuns) {
  const FailureCase& c = GetParam();
  // 256 * 128 = 32768 points in batches of 64 leave plenty of work for eight workers, so others
  // are likely to be busy when one fails.
  const GridData data = GridData::Random(256, 128, 11);
  Runtime& runtime = SharedRuntime();

  Mesh mesh = UntouchedMesh(data.points(), data.quads());
  TestRun job = WholeGridJob(data, mesh);
  job.threads = 8;
  job.batchSize = 64;
  // The trace is needed here: the patch calls it records are the source of the failing range.
  job.trace = true;
  c.setUp(job);
  const TestReport report = testing::Run(runtime, job);

  ASSERT_TRUE(report.error) << "the job should have failed";
  ASSERT_GE(report.failedWorker, 0);
  const TestWorkerReport& failed = report.workers.at(static_cast<size_t>(report.failedWorker));
  ASSERT_TRUE(failed.failed);
  ASSERT_FALSE(failed.patches.empty());
  // A range is patched before its indices are processed, so the failed worker's last patch is the
  // range it was in when the error arose. The trace holds begin and count, hence the sum for the
  // end.
  const Range failing{failed.patches.back().begin,
                      failed.patches.back().begin + failed.patches.back().count};
  EXPECT_EQ(report.error->typeName, c.typeName);
  EXPECT_EQ(report.error->message, c.message(data, failing));
  EXPECT_EQ(report.error->buffer, c.buffer);

  // Several workers may fail on their own before they learn of the first failure. The report
  // carries one error, but its failure count must cover all of them.
  int failures = 0;
  for (const TestWorkerReport& worker : report.workers) {
    failures += worker.failed ? 1 : 0;
    // The trampoline hands the failure over with the chain already unwound.
    if (worker.failed && c.throughAbort) {
      EXPECT_EQ(worker.chainHeadAtExit, worker.chainHeadBefore);
    }
  }
  EXPECT_EQ(report.failures, failures);
  // The failing index is never completed, so a failed run must stay below its total.
  EXPECT_LT(report.completed, job.indexCount);
  ExpectChainHeadsRestored(report);

  // Pool, process and plug-in carry on.
  Mesh next;
  // The same runtime is used again with eight workers, so the ones that just failed are put back
  // to work and not replaced by fresh threads from another pool.
  RunOptions options;
  options.threads = 8;
  const auto error = runtime.Build(data.grid(), next, options);
  ASSERT_FALSE(error) << error->message;
  EXPECT_EQ(FirstDifference(next, data.Reference()), "");
}

std::string LengthMessage(int32_t index, int32_t length) {
  return "Index " + std::to_string(index) + " is outside a buffer of length " +
         std::to_string(length) + ".";
}

// A view cut `cut` elements short of its buffer, as if the buffer were that much smaller.
void Shorten(GridMeshArrayView& view, int32_t cut) {
  // The last valid index has to follow the length, because both take part in the bounds test and
  // its message. The memory behind the view keeps its size; for quadMask here, 32385 bytes are
  // presented as 32085.
  view.length -= cut;
  view.maxIndex = view.length - 1;
}

// The first element of the quad view (mask bytes, or triangle slots with six per quad) at or
// past `length` that an index of [begin, end) reaches, in index order.
int32_t FirstQuadElementPast(int32_t begin, int32_t end, int32_t width, int32_t depth,
                             int32_t perQuad, int32_t length) {
  for (int32_t i = begin; i < end; ++i) {
    const int32_t x = i % width, z = i / width;
    // Points in the last column or last row are the corner of no quad, so they touch neither the
    // mask nor the triangles.
    if (x >= width - 1 || z >= depth - 1) continue;
    const int32_t first = perQuad * (x + z * (width - 1));
    // A quad may straddle the cut, and then the first slot past it is the length itself. Here
    // triangles holds 193310 slots: quad 32218 covers 193308 to 193313, so the answer is 193310,
    // whereas quad 32219 starts at 193314 and yields that.
    if (first + perQuad - 1 >= length) return std::max(first, length);
  }
  return -1;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FailureTest,
    ::testing::Values(
        FailureCase{"HeightsNarrowed",
                    [](TestRun& job) { job.narrowedViews |= BufferBit(Buffer::heights); }, true,
                    GRIDMESH_INDEX_OUT_OF_RANGE, Buffer::heights,
                    [](const GridData& data, Range r) {
                      // Reading heights touches the neighbouring rows, 256 elements away, so a
                      // batch of 64 indices cannot stay inside its own range. That is why a job
                      // that narrows this view fails whichever batch comes first.
                      const int32_t k = FirstHeightOutside(r.begin, r.end, data.width, data.depth);
                      return "Index " + std::to_string(k) + " is outside the range [" +
                             std::to_string(r.begin) + "..." + std::to_string(r.end - 1) +
                             "] that this parallel job may access.\n" + kRestrictedSentence;
                    }},
        FailureCase{"IndexPastTheEnd", [](TestRun& job) { job.indexCount += 1; }, true,
                    GRIDMESH_INDEX_OUT_OF_RANGE, Buffer::heights,
                    [](const GridData& data, Range) {
                      // The one extra index is 32768, equal to the number of points. Its own
                      // height is the first thing it reads, and heights is not narrowed, so the
                      // error speaks of the buffer's length and not of a permitted range.
                      return LengthMessage(data.points(), data.points());
                    }},
        // Three overruns whose messages read alike; the error names the view.
        FailureCase{"QuadMaskShort", [](TestRun& job) { Shorten(job.record.quadMask, 300); }, true,
                    GRIDMESH_INDEX_OUT_OF_RANGE, Buffer::quadMask,
                    [](const GridData& data, Range r) {
                      // The grid has 255 * 127 = 32385 quads, so the shortened mask has 32085
                      // bytes. The reported byte depends on the range that failed first, since
                      // several ranges reach past the cut.
                      const int32_t length = data.quads() - 300;
                      return LengthMessage(
                          FirstQuadElementPast(r.begin, r.end, data.width, data.depth, 1, length),
                          length);
                    }},
        FailureCase{"TrianglesShort", [](TestRun& job) { Shorten(job.record.triangles, 1000); },
                    true, GRIDMESH_INDEX_OUT_OF_RANGE, Buffer::triangles,
                    [](const GridData& data, Range r) {
                      // There are six slots per quad, 194310 in all, and 1000 fewer after the cut.
                      // Since 1000 is not a multiple of six, the cut falls inside a quad and
                      // exercises the straddling case.
                      const int32_t length = 6 * data.quads() - 1000;
                      return LengthMessage(
                          FirstQuadElementPast(r.begin, r.end, data.width, data.depth, 6, length),
                          length);
                    }},
        FailureCase{"NormalsShort",
                    [](TestRun& job) {
                      // Narrowing has to be off here: each patch sets the minimum and maximum of
                      // the output views anew and would overwrite the shortened maximum before
                      // normals is written.
                      job.narrowedViews = 0;
                      Shorten(job.record.normals, 5);
                    },
                    true, GRIDMESH_INDEX_OUT_OF_RANGE, Buffer::normals,
                    [](const GridData& data, Range) {
                      // Indices are processed in ascending order, so 32763, the first one without
                      // an element in the shortened view, is the one reported.
                      return LengthMessage(data.points() - 5, data.points() - 5);
                    }},
        FailureCase{"HeightsUnreadable",
                    [](TestRun& job) {
                      // Entry 0 belongs to heights. The word 9 sends reads to the host's check,
                      // and the first flag makes that check refuse them; AllowedCheckTest uses the
                      // same word with both flags off and succeeds.
                      job.access[0] = BufferAccess{9, true, false};
                    },
                    false, "System.InvalidOperationException", Buffer::heights,
                    [](const GridData&, Range) {
                      return std::string(
                          "The job may not read the heights buffer: the caller made it "
                          "unreadable. Remove the restriction and run the job again.");
                    }},
        FailureCase{"TrianglesReadOnly",
                    [](TestRun& job) {
                      // Entry 5 belongs to triangles. The word 10 sends writes to the host's
                      // check, and the second flag makes it refuse them, while reads stay
                      // permitted.
                      job.access[5] = BufferAccess{10, false, true};
                    },
                    false, "System.InvalidOperationException", Buffer::triangles,
                    [](const GridData&, Range) {
                      return std::string(
                          "The job may not write the triangles buffer: the caller made it "
                          "read-only. Remove the restriction and run the job again.");
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Failure, WorkersAfterTheFailureGetNoRange) {
  const GridData data = GridData::Random(32, 32, 17);
  Mesh mesh = UntouchedMesh(data.points(), data.quads());
  TestRun job = WholeGridJob(data, mesh);
  // Worker 0 fails at once; workers 1 and 2 enter only after it has failed.
  job.explicitRanges = {{{data.points(), data.points() + 1}}, {{0, 100}, {100, 200}}, {}};
  // Worker 0 gets the single index 1024, one past the end of the 32 x 32 grid. Worker 1's ranges
  // are valid, so only the earlier failure can keep it from running them; worker 2 has none to
  // begin with.
  job.trace = true;
  std::mutex mutex;
  std::condition_variable changed;
  bool firstDone = false;
  job.onWorkerStart = [&](int worker) {
    std::unique_lock lock(mutex);
    // Worker 0 passes at once; the others sleep until its end hook has run. The predicate also
    // covers a worker that arrives after the notification, which would otherwise wait for ever.
    changed.wait(lock, [&] { return worker == 0 || firstDone; });
  };
  job.onWorkerEnd = [&](int worker) {
    if (worker != 0) return;
    std::lock_guard lock(mutex);
    // Set while holding the mutex, so a worker that has just tested the flag cannot miss the
    // notification that follows.
    firstDone = true;
    changed.notify_all();
  };
  const TestReport report = testing::Run(SharedRuntime(), job);
  ASSERT_TRUE(report.error);
  EXPECT_EQ(report.failedWorker, 0);
  EXPECT_EQ(report.failures, 1);
  for (int w : {1, 2}) {
    const TestWorkerReport& worker = report.workers.at(static_cast<size_t>(w));
    EXPECT_EQ(worker.rangesTaken, 0) << "worker " << w;
    // Each late worker still asks once, is told there is nothing left, and leaves without patching
    // a view.
    EXPECT_EQ(worker.requests.size(), 1u) << "worker " << w;
    EXPECT_TRUE(worker.patches.empty()) << "worker " << w;
  }
  // Worker 0 wrote nothing either: its out-of-range index fails on reading its height, before any
  // output is stored.
  EXPECT_EQ(FirstDifference(mesh, UntouchedMesh(data.points(), data.quads())), "");
  ExpectChainHeadsRestored(report);
}

TEST(Failure, RefusalThroughBuildNamesTheBuffer) {
  const GridData data = GridData::Random(64, 64, 5);
  Mesh mesh;
  RunOptions options;
  options.threads = 4;
  // The public form of a restriction names the buffer, then whether reading and whether writing is
  // forbidden. The caller supplies no version word here, unlike the cases above that fill
  // job.access directly.
  options.restrictions = {{Buffer::quadMask, true, false}};
  const auto error = SharedRuntime().Build(data.grid(), mesh, options);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->typeName, "System.InvalidOperationException");
  EXPECT_EQ(error->buffer, Buffer::quadMask);
  EXPECT_EQ(error->message,
            "The job may not read the quadMask buffer: the caller made it unreadable. Remove the "
            "restriction and run the job again.");
}

// ---- Records whose width or depth is below 1 ----

struct SizeCase {
  int32_t width;
  int32_t depth;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << "width " << c.width << " depth " << c.depth;
}

class InvalidSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(InvalidSizeTest, LibraryRefusesAnyIndexAndWritesNothing) {
  const SizeCase c = GetParam();
  // The buffers are real and large enough for the indices used, so the width and depth in the
  // record are the sole reason for a refusal.
  std::vector<float> heights(32, 1.0f);
  std::vector<uint8_t> mask(32, 1);
  Mesh mesh = UntouchedMesh(32, 32);
  TestRun job;
  job.record.heights = MakeView(heights.data(), 32);
  job.record.quadMask = MakeView(mask.data(), 32);
  job.record.width = c.width;
  job.record.depth = c.depth;
  job.record.vertices = MakeView(mesh.vertices.data(), 32);
  job.record.uvs = MakeView(mesh.uvs.data(), 32);
  job.record.normals = MakeView(mesh.normals.data(), 32);
  job.record.triangles = MakeView(mesh.triangles.data(), 32);
  // A copy taken before the first run; the later comparisons show that none of the runs wrote a
  // single element.
  const Mesh untouched = mesh;
  const std::string message = "GridMeshJob width and depth must be at least 1 (width " +
                              std::to_string(c.width) + ", depth " + std::to_string(c.depth) + ").";

  job.explicitRanges = {{{0, 4}}};
  TestReport report = testing::Run(SharedRuntime(), job);
  ASSERT_TRUE(report.error);
  EXPECT_EQ(report.error->typeName, GRIDMESH_ARGUMENT_EXCEPTION);
  EXPECT_EQ(report.error->message, message);
  EXPECT_EQ(FirstDifference(mesh, untouched), "");
  ExpectChainHeadsRestored(report);

  // Nothing to process: no refusal, nothing written.
  for (const auto& ranges : {std::vector<Range>{}, std::vector<Range>{{2, 2}, {6, 1}}}) {
    // The size is refused only once there is an index to process. No range at all, or just the
    // empty {2, 2} and the inverted {6, 1}, ends without an error even though the record is
    // invalid.
    job.explicitRanges = {ranges};
    report = testing::Run(SharedRuntime(), job);
    EXPECT_FALSE(report.error) << report.error->message;
    EXPECT_EQ(FirstDifference(mesh, untouched), "");
  }

  // Build refuses the same grid before it reaches the library, with the same words.
  Mesh built;
  // The empty braces stand for the mask, which Build accepts as absent. The two refusals must
  // agree word for word, so a caller sees the same text whichever path is taken.
  const auto error = SharedRuntime().Build({heights, {}, c.width, c.depth, {1, 1, 1}}, built);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->typeName, GRIDMESH_ARGUMENT_EXCEPTION);
  EXPECT_EQ(error->message, message);
}

INSTANTIATE_TEST_SUITE_P(
    Records, InvalidSizeTest,
    ::testing::Values(SizeCase{0, 4}, SizeCase{4, 0}, SizeCase{0, 0}, SizeCase{-1, 3},
                      SizeCase{3, -7}, SizeCase{INT32_MIN, 2}),
    [](const auto& info) {
      // Test names may not contain a minus sign, so it is spelled out. The value is widened before
      // it is negated because -INT32_MIN does not fit in 32 bits; that case becomes
      // WidthMinus2147483648Depth2.
      auto name = [](int32_t v) {
        return (v < 0 ? "Minus" : "") + std::to_string(v < 0 ? -int64_t{v} : v);
      };
      return "Width" + name(info.param.width) + "Depth" + name(info.param.depth);
    });

// ---- Inputs that Build refuses itself ----

struct BadGridCase {
  const char* name;
  int32_t width;
  int32_t depth;
  // This and the next field are the numbers of elements to allocate, which may deliberately
  // disagree with width and depth.
  size_t heights;
  size_t mask;
  const char* message;
};

void PrintTo(const BadGridCase& c, std::ostream* os) {
  *os << c.name;
}

class BuildArgumentTest : public ::testing::TestWithParam<BadGridCase> {};

TEST_P(BuildArgumentTest, RefusesWithoutRunning) {
  const BadGridCase& c = GetParam();
  std::vector<float> heights(c.heights, 0.0f);
  std::vector<uint8_t> mask(c.mask, 1);
  Mesh mesh;
  const auto error = SharedRuntime().Build({heights, mask, c.width, c.depth, {1, 1, 1}}, mesh);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->typeName, GRIDMESH_ARGUMENT_EXCEPTION);
  EXPECT_EQ(error->message, c.message);
  // An output that is still empty shows that Build refused before it sized the mesh.
  EXPECT_TRUE(mesh.vertices.empty());
}

// TooLarge is exactly at the limit, as 65536 * 32768 = 2147483648. It passes no heights, so the
// size must be refused before the heights are counted; that order also spares the test an 8 GiB
// buffer. TooFewHeights has an empty mask, which is valid, so the heights are its one fault.
INSTANTIATE_TEST_SUITE_P(
    Grids, BuildArgumentTest,
    ::testing::Values(
        BadGridCase{"TooFewHeights", 4, 3, 11, 0,
                    "heights holds 11 values, but a 4 x 3 grid needs 12."},
        BadGridCase{"WrongMask", 4, 3, 12, 5,
                    "quadMask holds 5 bytes, but a 4 x 3 grid has 6 quads. Pass one byte per "
                    "quad, or an empty mask to draw every quad."},
        BadGridCase{"TooLarge", 65536, 32768, 0, 0,
                    "a 65536 x 32768 grid is too large: width * depth and 6 * (width - 1) * "
                    "(depth - 1) must stay below 2147483648. Split the grid into tiles."}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Access handles whose fast test fails but whose check allows ----

// A trace keeps at most traceCapacity calls of each kind and says when it dropped any.
TEST(Trace, SaysWhenItReachedItsCapacity) {
  // The 32 points are split into four ranges of 8, which makes four patch calls and five requests,
  // the last of which finds nothing left. Both kinds exceed the capacity of 3 set below.
  const GridData data = GridData::Random(8, 4, 3);
  Mesh mesh = UntouchedMesh(data.points(), data.quads());
  TestRun job = WholeGridJob(data, mesh);
  job.explicitRanges = {{{0, 8}, {8, 16}, {16, 24}, {24, 32}}};
  job.trace = true;
  job.traceCapacity = 3;
  TestReport report = testing::Run(SharedRuntime(), job);
  ASSERT_FALSE(report.error) << report.error->message;
  // Ranges are counted independently of the trace, so the full number is reported even when the
  // recorded calls were cut.
  EXPECT_EQ(report.workers.at(0).rangesTaken, 4);
  EXPECT_TRUE(report.workers.at(0).traceCut);
  EXPECT_EQ(report.workers.at(0).patches.size(), 3u);   // of 4 patch calls
  EXPECT_EQ(report.workers.at(0).requests.size(), 3u);  // of 5 requests

  job.traceCapacity = 0;  // room for every call of the explicit list
  report = testing::Run(SharedRuntime(), job);
  ASSERT_FALSE(report.error) << report.error->message;
  EXPECT_FALSE(report.workers.at(0).traceCut);
  EXPECT_EQ(report.workers.at(0).patches.size(), 4u);
  EXPECT_EQ(report.workers.at(0).requests.size(), 5u);
  EXPECT_EQ(FirstDifference(mesh, data.Reference()), "");
}

// Pairs a version word with the kinds of access that must then go through the host's check. The
// two flags are set separately because one word may divert reads alone, writes alone, both or
// neither.
struct VersionCase {
  uint32_t word;
  bool readsChecked;
  bool writesChecked;
};

void PrintTo(const VersionCase& c, std::ostream* os) {
  *os << "word " << c.word;
}

class AllowedCheckTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(AllowedCheckTest, CheckReturnsAndTheJobIsUnchanged) {
  const VersionCase c = GetParam();
  const GridData data = GridData::Random(40, 30, 9);
  Mesh mesh = UntouchedMesh(data.points(), data.quads());
  TestRun job = WholeGridJob(data, mesh);
  job.threads = 4;
  // Every buffer gets the same word, and with both refusal flags off the check has to return and
  // let the job go on.
  for (BufferAccess& access : job.access) access = BufferAccess{c.word, false, false};
  const RunReport report = SharedRuntime().Run(job);  // the public run, without hooks
  ASSERT_FALSE(report.error) << report.error->message;
  EXPECT_EQ(FirstDifference(mesh, data.Reference()), "");
  int64_t reads = 0;
  int64_t writes = 0;
  for (const WorkerReport& worker : report.workers) {
    reads += worker.readChecks;
    writes += worker.writeChecks;
  }
  // Compares two truth values, so it fails both when expected checks are missing and when a word
  // that should pass the fast test causes some.
  EXPECT_EQ(reads > 0, c.readsChecked) << reads << " read checks";
  EXPECT_EQ(writes > 0, c.writesChecked) << writes << " write checks";
}

INSTANTIATE_TEST_SUITE_P(VersionWords, AllowedCheckTest,
                         ::testing::Values(VersionCase{8, false, false},
                                           VersionCase{12, false, false},
                                           VersionCase{9, true, false},
                                           VersionCase{10, false, true},
                                           VersionCase{16, true, true}),
                         [](const auto& info) { return "Word" + std::to_string(info.param.word); });

// ---- Progress ----

TEST(Progress, CounterAndCallbackReachTheTotal) {
  // 420000 indices in batches of 97 with a 1 ms interval are meant to leave time for reports in
  // the middle of the run, though the checks hold even if just the final one arrives.
  const GridData data = GridData::Random(700, 600, 13);
  std::atomic<int64_t> counter{0};
  std::vector<std::pair<int64_t, int64_t>> calls;
  RunOptions options;
  options.threads = 4;
  options.batchSize = 97;
  options.completedCounter = &counter;
  options.progressInterval = std::chrono::milliseconds(1);
  // The vector has no lock, so this relies on the callback not running on two threads at once and
  // on the last call being over when Build returns.
  options.progress = [&](int64_t done, int64_t total) { calls.push_back({done, total}); };
  Mesh mesh;
  ASSERT_FALSE(SharedRuntime().Build(data.grid(), mesh, options));
  EXPECT_EQ(counter.load(), data.points());
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), std::make_pair(int64_t{data.points()}, int64_t{data.points()}));
  // Equal neighbours are allowed, since no batch need finish between two reports; going backwards
  // is not.
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_LE(calls[i - 1].first, calls[i].first);
}

// ---- Several callers ----

TEST(Concurrency, TwoCallersOnOneRuntimeAndOnTwoRuntimes) {
  const GridData a = GridData::Random(300, 200, 21);
  const GridData b = GridData::Random(150, 410, 22);
  const Mesh refA = a.Reference();
  const Mesh refB = b.Reference();
  // Built on the same plug-in object, so both runtimes drive one loaded library and must not
  // disturb each other through it.
  Runtime second(SharedPlugin());

  // In the first pass both callers share one runtime, in the second each has its own.
  for (Runtime* other : {&SharedRuntime(), &second}) {
    SCOPED_TRACE(other == &second ? "two runtimes" : "one runtime");
    std::atomic<int> mismatches{0};
    // The worker threads only count mismatches; the expectation is made on the test's thread after
    // the joins. The grids differ in shape, so mixing up the two jobs' data would be noticed.
    auto caller = [&mismatches](Runtime& runtime, const GridData& data, const Mesh& reference) {
      Mesh mesh;
      RunOptions options;
      options.threads = 4;
      for (int round = 0; round < 10; ++round) {
        // The batch size grows from 31 to 481 over the ten rounds, which varies how the two jobs
        // interleave.
        options.batchSize = 31 + 50 * round;
        if (runtime.Build(data.grid(), mesh, options) || FirstDifference(mesh, reference) != "") {
          ++mismatches;
        }
      }
    };
    // std::thread copies its arguments, so the wrappers are needed to pass the runtimes by
    // reference and to avoid copying the grids and meshes.
    std::thread first(caller, std::ref(SharedRuntime()), std::cref(a), std::cref(refA));
    std::thread next(caller, std::ref(*other), std::cref(b), std::cref(refB));
    first.join();
    next.join();
    EXPECT_EQ(mismatches.load(), 0);
  }
}

// ---- Tasks: many small jobs on the pool's workers ----

TEST(ForEach, RunsEveryIndexOnceOnThePoolsOwnWorkers) {
  // A runtime of its own, because the pool size checked at the end would otherwise include threads
  // started by other tests.
  Runtime runtime(SharedPlugin());
  struct Case {
    int64_t count;
    int threads;
    int workers;  // at most this many take part
  };
  // The expected number of workers is the smaller of tasks and threads: 3 tasks on 8 threads use
  // at most 3, and no tasks use none.
  for (const Case c : {Case{0, 4, 0}, Case{1, 4, 1}, Case{3, 8, 3}, Case{5000, 4, 4}}) {
    SCOPED_TRACE(::testing::Message() << c.count << " tasks, " << c.threads << " threads");
    std::vector<std::atomic<int>> runs(static_cast<size_t>(c.count));
    std::vector<std::thread::id> ids(static_cast<size_t>(c.count));
    std::vector<int> workers(static_cast<size_t>(c.count), -1);
    runtime.ForEach(
        c.count,
        [&](int64_t i, WorkerContext& worker) {
          // The counter is atomic so that an index run twice is counted and not lost in a race.
          // The other two vectors need no lock: each task writes its own slot, and they are read
          // after ForEach has returned.
          runs[static_cast<size_t>(i)].fetch_add(1);
          ids[static_cast<size_t>(i)] = std::this_thread::get_id();
          workers[static_cast<size_t>(i)] = worker.worker();
        },
        c.threads);
    std::map<int, std::thread::id> threadOf;
    for (int64_t i = 0; i < c.count; ++i) {
      const auto k = static_cast<size_t>(i);
      ASSERT_EQ(runs[k].load(), 1) << "index " << i;
      EXPECT_NE(ids[k], std::this_thread::get_id()) << "index " << i << " ran on the caller";
      ASSERT_GE(workers[k], 0);
      EXPECT_LT(workers[k], c.workers);
      // One worker number is one thread.
      EXPECT_EQ(threadOf.try_emplace(workers[k], ids[k]).first->second, ids[k]);
    }
    // The loop showed that a worker number always means the same thread. Equal sizes add the
    // converse, that no thread appeared under two numbers.
    std::set<std::thread::id> distinct;
    for (const auto& [worker, id] : threadOf) distinct.insert(id);
    EXPECT_EQ(distinct.size(), threadOf.size());
  }
  // The tasks ran on the pool's threads, no more of them than the most workers a call used.
  EXPECT_EQ(runtime.poolSize(), 4);
}

TEST(ForEach, RethrowsTheFirstExceptionAfterEveryTaskReturned) {
  Runtime runtime(SharedPlugin());
  // One worker takes the indices in order: the throw at 3 is the last task run.
  std::vector<int64_t> ran;
  EXPECT_THROW(
      {
        try {
          runtime.ForEach(
              100,
              [&](int64_t i, WorkerContext&) {
                // No lock is needed, as the call is limited to one worker.
                ran.push_back(i);
                if (i == 3) throw std::runtime_error("task 3 failed");
              },
              1);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "task 3 failed");
          // Rethrown so that EXPECT_THROW sees it; the inner try exists just to check the text.
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(ran, (std::vector<int64_t>{0, 1, 2, 3}));

  // Several workers: a slow task still running when another throws has returned by the time
  // ForEach rethrows, and the workers take few indices after the throw.
  std::atomic<bool> slowDone{false};
  std::atomic<int64_t> started{0};
  EXPECT_THROW(runtime.ForEach(
                   1000000,
                   [&](int64_t i, WorkerContext&) {
                     started.fetch_add(1);
                     if (i == 0) {
                       // Holds one worker in task 0 while another can reach task 1 and throw. If
                       // ForEach rethrew without waiting, slowDone would probably still be false
                       // when it is checked.
                       std::this_thread::sleep_for(std::chrono::milliseconds(50));
                       slowDone = true;
                     } else if (i == 1) {
                       throw std::logic_error("task 1 failed");
                     }
                   },
                   4),
               std::logic_error);
  EXPECT_TRUE(slowDone.load());
  EXPECT_LT(started.load(), 1000000);

  // The pool goes on.
  std::atomic<int64_t> sum{0};
  runtime.ForEach(
      100, [&](int64_t i, WorkerContext&) { sum += i; }, 4);
  // 0 + 1 + ... + 99 = 4950, so each index ran, and after a throw the pool is not left in a
  // stopped state.
  EXPECT_EQ(sum.load(), 4950);
}

TEST(ForEach, NestedCallsOnTheSameRuntimeRefuseInsteadOfWaiting) {
  Runtime runtime(SharedPlugin());
  const GridData data = GridData::Random(8, 8, 3);
  std::atomic<int> refusals{0};
  // Two tasks on two workers each try three nested calls, hence six refusals. Build reports its
  // refusal as a returned error, while ForEach and Run throw std::logic_error.
  runtime.ForEach(
      2,
      [&](int64_t, WorkerContext&) {
        Mesh mesh;
        const auto error = runtime.Build(data.grid(), mesh);
        if (error && error->typeName == "System.InvalidOperationException") ++refusals;
        try {
          runtime.ForEach(1, [](int64_t, WorkerContext&) {});
        } catch (const std::logic_error&) {
          ++refusals;
        }
        // An empty job is enough, since the call must be refused before the record matters.
        JobRun job;
        try {
          runtime.Run(job);
        } catch (const std::logic_error&) {
          ++refusals;
        }
      },
      2);
  EXPECT_EQ(refusals.load(), 6);
  // Outside the tasks the same calls run.
  Mesh mesh;
  EXPECT_FALSE(runtime.Build(data.grid(), mesh));
}

// Grids of the shapes an engine's chunks have, edges and single rows included.
std::vector<GridData> ChunkGrids() {
  std::vector<GridData> grids;
  // Nine shapes over six rounds give 54 grids, each with its own seed. Those with a width or depth
  // of 1 have points but no quads, so their triangle output is empty.
  const std::pair<int32_t, int32_t> sizes[] = {{67, 67}, {1, 1},  {1, 9},   {9, 1},   {2, 2},
                                               {66, 3},  {3, 66}, {67, 40}, {130, 67}};
  uint32_t seed = 100;
  for (int round = 0; round < 6; ++round) {
    for (const auto& [width, depth] : sizes)
      grids.push_back(GridData::Random(width, depth, ++seed));
  }
  return grids;
}

TEST(ForEach, JobsOnTheWorkerMatchBuildBitForBit) {
  const std::vector<GridData> grids = ChunkGrids();
  std::vector<Mesh> built(grids.size());
  int64_t points = 0;
  // Build's results are checked against the reference first, so a later mismatch points to the
  // worker's path and not to the expected data.
  for (size_t i = 0; i < grids.size(); ++i) {
    RunOptions options;
    options.threads = 3;
    ASSERT_FALSE(SharedRuntime().Build(grids[i].grid(), built[i], options));
    EXPECT_EQ(FirstDifference(built[i], grids[i].Reference()), "") << "grid " << i;
    points += grids[i].points();
  }
  for (const bool narrow : {true, false}) {
    SCOPED_TRACE(narrow ? "narrowed views" : "whole views");
    std::atomic<int64_t> counter{0};
    std::vector<Mesh> meshes(grids.size());
    std::vector<std::optional<Error>> errors(grids.size());
    SharedRuntime().ForEach(
        static_cast<int64_t>(grids.size()),
        [&](int64_t i, WorkerContext& worker) {
          const auto k = static_cast<size_t>(i);
          RunOptions options;
          options.narrowViews = narrow;
          options.completedCounter = &counter;
          // Without a mask too: the worker's own all-drawn mask.
          Grid grid = grids[k].grid();
          // An empty mask draws every quad, so the triangles of odd grids cannot match the masked
          // result they are compared with; the other outputs do not depend on the mask.
          if (i % 2 == 1) grid.quadMask = {};
          errors[k] = worker.Build(grid, meshes[k], options);
          // A second run with the real mask supplies the triangles, while vertices, uvs and
          // normals stay those of the run without a mask. An error from the first run is kept and
          // not overwritten.
          if (i % 2 == 1 && !errors[k]) {
            Mesh full;
            errors[k] = worker.Build(grids[k].grid(), full, options);
            meshes[k].triangles = std::move(full.triangles);
          }
        },
        4);
    for (size_t i = 0; i < grids.size(); ++i) {
      ASSERT_FALSE(errors[i]) << "grid " << i << ": " << errors[i]->message;
      EXPECT_EQ(FirstDifference(meshes[i], built[i]), "") << "grid " << i;
    }
    int64_t expected = points;
    // Odd grids ran twice and add their points twice. The counter is shared by jobs on several
    // workers, so it must accumulate over them and not restart with each.
    for (size_t i = 1; i < grids.size(); i += 2) expected += grids[i].points();
    EXPECT_EQ(counter.load(), expected);
  }
}

TEST(ForEach, AFailingJobReportsItsErrorAndTheOtherTasksGoOn) {
  const std::vector<GridData> grids = ChunkGrids();
  std::vector<Mesh> meshes(grids.size());
  std::vector<std::optional<Error>> errors(grids.size());
  // Every third job may not read its heights, every fifth has a width of 0.
  SharedRuntime().ForEach(
      static_cast<int64_t>(grids.size()),
      [&](int64_t i, WorkerContext& worker) {
        const auto k = static_cast<size_t>(i);
        RunOptions options;
        if (i % 3 == 0) options.restrictions = {{Buffer::heights, true, false}};
        Grid grid = grids[k].grid();
        // Applied on top of the restriction, so grids 0, 15, 30 and 45 have both faults. The size
        // is refused before the job runs and wins, which is why the checks below test for
        // multiples of 5 first.
        if (i % 5 == 0) grid.width = 0;
        // A failure comes back as a value and does not throw, so ForEach goes on to the remaining
        // indices.
        errors[k] = worker.Build(grid, meshes[k], options);
      },
      3);
  for (size_t i = 0; i < grids.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "grid " << i);
    if (i % 5 == 0) {
      ASSERT_TRUE(errors[i]);
      EXPECT_EQ(errors[i]->typeName, GRIDMESH_ARGUMENT_EXCEPTION);
      EXPECT_EQ(errors[i]->message,
                GRIDMESH_GRID_SIZE_TEXT_WIDTH "0" GRIDMESH_GRID_SIZE_TEXT_DEPTH +
                    std::to_string(grids[i].depth) + GRIDMESH_GRID_SIZE_TEXT_END);
    } else if (i % 3 == 0) {
      ASSERT_TRUE(errors[i]);
      EXPECT_EQ(errors[i]->typeName, "System.InvalidOperationException");
      EXPECT_EQ(errors[i]->buffer, Buffer::heights);
      EXPECT_EQ(errors[i]->message,
                "The job may not read the heights buffer: the caller made it unreadable. Remove "
                "the restriction and run the job again.");
    } else {
      ASSERT_FALSE(errors[i]) << errors[i]->message;
      EXPECT_EQ(FirstDifference(meshes[i], grids[i].Reference()), "");
    }
  }
  // The workers that saw the failures run whole-grid jobs as before.
  const GridData data = GridData::Random(300, 200, 9);
  Mesh mesh;
  RunOptions options;
  options.threads = 3;
  ASSERT_FALSE(SharedRuntime().Build(data.grid(), mesh, options));
  EXPECT_EQ(FirstDifference(mesh, data.Reference()), "");
}

// ---- Loading ----

TEST(Loading, SecondLoadSharesTheFirstAndFailuresStillUnwind) {
  const auto first = SharedPlugin();
  const auto again = Plugin::Load(PluginPath());
  // Identity and not mere equality: while the first plug-in object is alive, loading the same file
  // must hand out that object.
  EXPECT_EQ(first.get(), again.get());
  // The unversioned link beside the file is the same library, so it is not prepared again.
  const auto link = std::filesystem::path(PluginPath()).parent_path() / "libgridmesh.so";
  // The link does not exist in every build or on every platform, so its absence is not a failure.
  if (std::filesystem::exists(link)) {
    EXPECT_EQ(Plugin::Load(link).get(), first.get());
  }
  // Had the second load run "jobs.setup_extra" again, the trampoline would call itself.
  Runtime runtime(again);
  const GridData data = GridData::Random(16, 16, 1);
  Mesh mesh = UntouchedMesh(data.points(), data.quads());
  TestRun job = WholeGridJob(data, mesh);
  job.threads = 2;
  // Index 256 lies one past the 16 * 16 points and forces a failure through the library's abort,
  // the path that a repeated set-up would have broken.
  job.indexCount += 1;
  const TestReport report = testing::Run(runtime, job);
  ASSERT_TRUE(report.error);
  EXPECT_EQ(report.error->message, LengthMessage(256, 256));
  ExpectChainHeadsRestored(report);
}

TEST(Loading, RefusesMissingFilesAndLibrariesWithoutTheEntries) {
  try {
    Plugin::Load("/nonexistent/libgridmesh.so");
    // Reached when Load returns without throwing; it records the failure and leaves the test.
    FAIL() << "loaded a missing file";
  } catch (const LoadError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/libgridmesh.so"), std::string::npos)
        << e.what();
  }
  try {
    // This file exists and can be loaded, so the refusal has to come from the search for the entry
    // points, and the message must name the one that is missing.
    Plugin::Load(kSystemLibrary);
    FAIL() << "loaded a system library as a plug-in";
  } catch (const LoadError& e) {
    EXPECT_NE(std::string(e.what()).find("is not a gridmesh plug-in: it exports no "
                                         "\"jobs.initialize\""),
              std::string::npos)
        << e.what();
  }
}

// Windows spells them _putenv_s; an empty value removes the variable.
#ifdef _WIN32
int setenv(const char* name, const char* value, int) {
  // The unnamed third parameter is POSIX's overwrite flag; _putenv_s replaces an existing value
  // regardless, which matches the 1 passed by the callers here.
  return _putenv_s(name, value);
}
int unsetenv(const char* name) {
  return _putenv_s(name, "");
}
#endif

class FindPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied because the pointer from getenv may become invalid once the variable is
    // changed.
    if (const char* old = std::getenv("GRIDMESH_PLUGIN")) saved_ = old;
  }
  void TearDown() override {
    // An unset variable has to be removed again and not set to an empty text, so that later tests
    // in the process see the environment they started with.
    if (saved_) {
      setenv("GRIDMESH_PLUGIN", saved_->c_str(), 1);
    } else {
      unsetenv("GRIDMESH_PLUGIN");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(FindPluginTest, EnvironmentVariableWinsAndMustNameAFile) {
  setenv("GRIDMESH_PLUGIN", PluginPath(), 1);
  EXPECT_EQ(FindPlugin(), std::filesystem::path(PluginPath()));
  setenv("GRIDMESH_PLUGIN", "/nonexistent/plugin.so", 1);
  // A variable that names a missing file is an error; the search must not quietly fall back to
  // another plug-in.
  EXPECT_THROW(FindPlugin(), LoadError);
}

}  // namespace
}  // namespace gridmesh::runtime::test
