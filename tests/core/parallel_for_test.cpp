// The driver: which ranges it asks for, patches and processes, in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_host.h"
#include "host/parallel_for.h"
#include "test_grid.h"

namespace gridmesh {
namespace {

using testing::FakeHost;
using testing::HostAbort;
using testing::PatchCall;
using testing::TestGrid;

// Processed indices show in the vertices' x: the column number, and a
// sentinel where nothing was written.
constexpr float kUntouched = -99.0f;

// The grid is one row of eight points, so a point's index equals its column, and a vertex whose x
// no longer holds the sentinel marks exactly one processed index.
struct DriverFixture {
  FakeHost host;
  TestGrid grid{8, 1};
  int patchData = 0;
  int rangesRecord = 0;

  DriverFixture() {
    for (float3& v : grid.vertices) v.x = kUntouched;
  }
  // The host hands out these ranges one per request and then answers that none is left, which ends
  // the run.
  void Run(std::vector<std::pair<int32_t, int32_t>> ranges) {
    host.ranges = std::move(ranges);
    // The second argument has no object behind it. The patch data and ranges record go in by
    // address so that tests can compare pointers.
    RunParallelFor(&grid.record, reinterpret_cast<void*>(0xdead), &patchData, &rangesRecord, 3);
  }
  // The result is in index order, not processing order: ranges {6, 8} then {1, 3} give 1, 2, 6, 7.
  // Order shows only in the host's log.
  std::vector<int32_t> Processed() const {
    std::vector<int32_t> out;
    for (size_t i = 0; i < grid.vertices.size(); ++i) {
      if (grid.vertices[i].x != kUntouched) out.push_back(static_cast<int32_t>(i));
    }
    return out;
  }
};

TEST(ParallelForTest, FirstRequestEmptyDoesNothing) {
  DriverFixture f;
  f.Run({});
  EXPECT_EQ(f.host.log, std::vector<std::string>{"no range"});
  EXPECT_TRUE(f.Processed().empty());
}

// Empty and negative ranges are still patched, with end minus begin as the count, so {5, 2} gives
// -3. In the wide case the difference is -4294967295, which wraps to 1, yet no index runs because
// begin lies above end.
TEST(ParallelForTest, RangesArePatchedThenProcessedInOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<int32_t, int32_t>> ranges;
    std::vector<std::string> log;
    std::vector<int32_t> processed;
  };
  const Case cases[] = {
      {"empty", {{3, 3}}, {"range 3 3", "patch 3 0", "no range"}, {}},
      {"negative", {{5, 2}}, {"range 5 2", "patch 5 -3", "no range"}, {}},
      {"one", {{2, 5}}, {"range 2 5", "patch 2 3", "no range"}, {2, 3, 4}},
      {"several",
       {{6, 8}, {0, 0}, {1, 3}, {7, 4}},
       {"range 6 8", "patch 6 2", "range 0 0", "patch 0 0", "range 1 3", "patch 1 2", "range 7 4",
        "patch 7 -3", "no range"},
       {1, 2, 6, 7}},
      // The count is the wrapped 32-bit difference.
      {"wide",
       {{INT32_MAX, INT32_MIN}},
       {"range 2147483647 -2147483648", "patch 2147483647 1", "no range"},
       {}},
  };
  for (const Case& c : cases) {
    DriverFixture f;
    f.Run(c.ranges);
    EXPECT_EQ(f.host.log, c.log) << c.name;
    EXPECT_EQ(f.Processed(), c.processed) << c.name;
    for (const PatchCall& p : f.host.patches) {
      EXPECT_EQ(p.patchData, &f.patchData);
      EXPECT_EQ(p.record, &f.grid.record);
    }
  }
}

TEST(ParallelForTest, AnyNonzeroByteMeansARange) {
  // A test for exactly 1 would miss all three values, a test of the lowest bit would miss 2 and
  // 0x80, and a signed "greater than zero" would miss 0x80 and 0xff.
  for (const uint8_t byte : {uint8_t{2}, uint8_t{0x80}, uint8_t{0xff}}) {
    DriverFixture f;
    f.host.rangeByte = byte;
    f.Run({{1, 3}});
    EXPECT_EQ(f.Processed(), (std::vector<int32_t>{1, 2})) << int(byte);
  }
}

// The loop runs to the end the request delivered, even if the host
// rewrites its word afterwards.
TEST(ParallelForTest, BoundIsTheDeliveredEnd) {
  DriverFixture f;
  // The patch runs after the range is delivered and before its indices, so a loop that reread the
  // word would go on from 3 to 7.
  f.host.onPatch = [](GridMeshJob*, int32_t, int32_t) { *FakeHost::Current().lastEndAddress = 8; };
  f.Run({{1, 3}});
  EXPECT_EQ(f.Processed(), (std::vector<int32_t>{1, 2}));
}

TEST(ParallelForTest, EachRequestFindsThePreviousRange) {
  DriverFixture f;
  f.Run({{1, 3}, {5, 5}, {0, 1}});
  // Three ranges take four requests, the last finding none. The first request sees zeros, and an
  // empty range such as {5, 5} is left in place for the next one too.
  const std::vector<std::pair<int32_t, int32_t>> expected = {{0, 0}, {1, 3}, {5, 5}, {0, 1}};
  EXPECT_EQ(f.host.requestsSaw, expected);
}

// Indices are processed after their range's patch, so a patch that narrows
// the output views to the range lets the job through.
TEST(ParallelForTest, PatchComesBeforeTheRangesIndices) {
  DriverFixture f;
  f.host.onPatch = [](GridMeshJob* record, int32_t begin, int32_t count) {
    // View bounds are inclusive: range {3, 8} has count 5, so last is 3 + 5 - 1 = 7. Processing
    // index 3 before this patch would fail against the earlier bounds 0 to 2.
    const int32_t last = begin + count - 1;
    record->vertices.minIndex = record->uvs.minIndex = record->normals.minIndex = begin;
    record->vertices.maxIndex = record->uvs.maxIndex = record->normals.maxIndex = last;
  };
  f.Run({{0, 3}, {3, 8}});
  EXPECT_EQ(f.Processed(), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(ParallelForTest, AbandonsTheRestAfterAFailure) {
  DriverFixture f;
  // Index 4 is still allowed, so the range {2, 7} writes 2, 3 and 4 and aborts at 5.
  f.grid.record.vertices.maxIndex = 4;
  EXPECT_THROW(f.Run({{2, 7}, {0, 2}}), HostAbort);
  EXPECT_EQ(f.Processed(), (std::vector<int32_t>{2, 3, 4}));
  // The second range is never requested, since the abort leaves the driver's loop.
  EXPECT_EQ(f.host.rangesHandedOut, 1u);
}

TEST(ParallelForTest, RefusesGridsBelowOnePointBeforeTheFirstIndex) {
  struct Case {
    int32_t width, depth;
    const char* message;
  };
  const Case cases[] = {
      {0, 1, "GridMeshJob width and depth must be at least 1 (width 0, depth 1)."},
      {4, 0, "GridMeshJob width and depth must be at least 1 (width 4, depth 0)."},
      {-1, 5, "GridMeshJob width and depth must be at least 1 (width -1, depth 5)."},
      {INT32_MIN, INT32_MIN,
       "GridMeshJob width and depth must be at least 1 (width -2147483648, depth -2147483648)."},
  };
  for (const Case& c : cases) {
    DriverFixture f;
    f.grid.record.width = c.width;
    f.grid.record.depth = c.depth;
    try {
      // The empty range comes first to show that the size is not checked until a range has an
      // index to process.
      f.Run({{0, 0}, {0, 4}});
      ADD_FAILURE() << "no failure";
    } catch (const HostAbort& failure) {
      EXPECT_EQ(failure.typeName, "System.ArgumentException");
      EXPECT_EQ(failure.message, c.message);
    }
    // The empty range and the patch of the failing one happen; no index runs.
    EXPECT_EQ(f.host.log,
              (std::vector<std::string>{"range 0 0", "patch 0 0", "range 0 4", "patch 0 4"}));
    EXPECT_TRUE(f.Processed().empty());
  }
}

// The negative range {4, 1} counts as empty here. An abort would escape Run and fail the test.
TEST(ParallelForTest, BadGridSizeWithOnlyEmptyRangesDoesNothing) {
  DriverFixture f;
  f.grid.record.width = 0;
  f.Run({{0, 0}, {4, 1}});
  EXPECT_EQ(f.host.patches.size(), 2u);
  EXPECT_TRUE(f.Processed().empty());
}

}  // namespace
}  // namespace gridmesh
