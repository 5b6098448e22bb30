// The fast path (each kernel, each way of storing) against the checked
// per-access path: on the same jobs, the host must observe the same thing:
// the arena holding all buffers byte for byte, the version words, every host
// call in order with its arguments, and the same failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fake_host.h"
#include "job/fast/fast_path.h"
#include "reference_mesh.h"
#include "scenario.h"

namespace gridmesh {
namespace {

using testing::Harness;
using testing::Outcome;
using testing::RangeRule;
using testing::Scenario;
using testing::Variant;

::testing::AssertionResult SameOutcome(const Outcome& expected, const Outcome& actual) {
  if (expected.failure != actual.failure) {
    return ::testing::AssertionFailure()
           << "failure \"" << actual.failure << "\", expected \"" << expected.failure << "\"";
  }
  if (expected.log != actual.log) {
    size_t k = 0;
    while (k < expected.log.size() && k < actual.log.size() && expected.log[k] == actual.log[k]) {
      ++k;
    }
    return ::testing::AssertionFailure()
           << "host calls differ at call " << k << " of " << expected.log.size() << "/"
           << actual.log.size() << ": \"" << (k < actual.log.size() ? actual.log[k] : "(none)")
           << "\", expected \"" << (k < expected.log.size() ? expected.log[k] : "(none)") << "\"";
  }
  for (size_t k = 0; k < expected.arena.size(); ++k) {
    if (expected.arena[k] != actual.arena[k]) {
      return ::testing::AssertionFailure() << "arena byte " << k << " is " << int(actual.arena[k])
                                           << ", expected " << int(expected.arena[k]);
    }
  }
  if (std::memcmp(expected.words, actual.words, sizeof expected.words) != 0) {
    return ::testing::AssertionFailure() << "version words differ";
  }
  return ::testing::AssertionSuccess();
}

class FastPathDifferentialTest : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    if (!IsFastPathIsaSupported(GetParam().isa)) GTEST_SKIP() << "not on this machine";
  }
};

// Thousands of random jobs: shapes down to 1 x 1 and odd sizes that leave
// vector tails, views narrowed to fail at the first, a middle or the last
// index of a range, version words that send views to the host's checks,
// which allow or refuse, overlapping buffers, version words inside outputs,
// and ranges in random partitions and orders.
TEST_P(FastPathDifferentialTest, RandomJobsLookTheSameToTheHost) {
  std::mt19937 rng(20261218);
  const int32_t cases = testing::CaseCount(2000);
  for (int32_t c = 0; c < cases; ++c) {
    const Scenario scenario = testing::RandomScenario(rng, {});
    Harness harness(scenario);
    const Outcome expected = harness.Run(FastPathIsa::kPerAccess, FastPathStores::kAuto);
    const Outcome actual = harness.Run(GetParam().isa, GetParam().stores);
    ASSERT_TRUE(SameOutcome(expected, actual)) << "case " << c << ": " << scenario.Describe();
  }
}

// The fast path takes exactly the indices before the first one at which the
// checked path would call the host or fail: no fewer (it is worth having)
// and no more (it would change what the host sees).
TEST_P(FastPathDifferentialTest, StopsExactlyWhereACheckWouldAct) {
  std::mt19937 rng(7);
  const int32_t cases = testing::CaseCount(1500);
  int32_t taken = 0;
  for (int32_t c = 0; c < cases; ++c) {
    testing::ScenarioOptions options;
    options.overlaps = false;
    const Scenario scenario = testing::RandomScenario(rng, options);
    const int32_t points = scenario.width * scenario.depth;
    const int32_t total = scenario.length[GRIDMESH_VIEW_vertices];
    const int32_t begin = std::uniform_int_distribution<int32_t>(0, total)(rng);
    const int32_t end = std::uniform_int_distribution<int32_t>(begin, total)(rng);
    Harness harness(scenario);

    // Where the checked path first acts, index by index, on a host that
    // allows everything. Short ranges are left to it whole.
    harness.Reset();
    harness.Patch(begin, end);
    int32_t expected = begin;
    if (end - begin >= kFastPathMinRange) {
      testing::FakeHost host;
      for (; expected < end && expected < points; ++expected) {
        try {
          ProcessIndex(&harness.record, expected);
        } catch (const testing::HostAbort&) {
          break;
        }
        if (!host.checks.empty()) break;
      }
    }

    harness.Reset();
    harness.Patch(begin, end);
    ForceFastPathIsa(GetParam().isa);
    ForceFastPathStores(GetParam().stores);
    const int32_t stop = RunFastPath(&harness.record, begin, end);
    ForceFastPathIsa(FastPathIsa::kAuto);
    ForceFastPathStores(FastPathStores::kAuto);
    ASSERT_EQ(stop, expected) << "case " << c << ", range [" << begin << ", " << end
                              << "): " << scenario.Describe();
    taken += stop - begin;
  }
  EXPECT_GT(taken, 0);
}

// Whole clean jobs, every shape class: the fast path takes every index, and
// its buffers match the plain reference of the job bit for bit.
TEST_P(FastPathDifferentialTest, CleanJobsGoAllTheWayAndMatchTheReference) {
  struct Shape {
    int32_t width, depth;
  };
  const Shape shapes[] = {{1, 1},   {1, 9},   {9, 1},   {2, 2},   {2, 5},   {3, 3},   {4, 4},
                          {5, 7},   {9, 9},   {10, 3},  {11, 5},  {17, 17}, {66, 3},  {67, 4},
                          {130, 2}, {131, 3}, {200, 9}, {257, 2}, {3, 300}, {1000, 2}};
  std::mt19937 rng(99);
  for (const Shape shape : shapes) {
    const Scenario scenario = testing::PlainScenario(shape.width, shape.depth, rng);
    Harness harness(scenario);
    const int32_t points = shape.width * shape.depth;
    harness.Reset();
    harness.Patch(0, points);
    ForceFastPathIsa(GetParam().isa);
    ForceFastPathStores(GetParam().stores);
    testing::FakeHost host;
    const int32_t stop = RunFastPath(&harness.record, 0, points);
    ForceFastPathIsa(FastPathIsa::kAuto);
    ForceFastPathStores(FastPathStores::kAuto);
    EXPECT_TRUE(host.log.empty());
    if (points < kFastPathMinRange) {  // the checked path takes it whole
      EXPECT_EQ(stop, 0) << shape.width << "x" << shape.depth;
      continue;
    }
    EXPECT_EQ(stop, points) << shape.width << "x" << shape.depth;

    const GridMeshJob& job = harness.record;
    const std::span<const float> heights(job.heights.buffer, points);
    const std::span<const uint8_t> mask(job.quadMask.buffer, job.quadMask.length);
    const auto reference = testing::ComputeReferenceMesh(heights, mask, shape.width, shape.depth,
                                                         std::bit_cast<GridMeshFloat3>(job.scale));
    EXPECT_EQ(std::memcmp(job.vertices.buffer, reference.vertices.data(), 12 * points), 0);
    EXPECT_EQ(std::memcmp(job.uvs.buffer, reference.uvs.data(), 8 * points), 0);
    EXPECT_EQ(std::memcmp(job.normals.buffer, reference.normals.data(), 12 * points), 0)
        << shape.width << "x" << shape.depth;
    if (!reference.triangles.empty()) {
      EXPECT_EQ(std::memcmp(job.triangles.buffer, reference.triangles.data(),
                            4 * reference.triangles.size()),
                0);
    }
  }
}

// A grid whose outputs pass the size from which long ranges stream, cut
// into ranges of 1 to 5000 indices: the automatic choice streams the long
// ranges and stores the short ones in place, so lines that two ranges share
// take both kinds of stores, and every range ends its own streaming. The
// host must see what the checked path gives.
TEST_P(FastPathDifferentialTest, LargeGridInRangesOfMixedSizes) {
  std::mt19937 rng(2026);
  const int32_t width = 640, depth = 520, points = width * depth;
  Scenario scenario = testing::PlainScenario(width, depth, rng);
  const int32_t sizes[] = {8, 5000, 13, 700, 2000, 64, 1, 4099, 600, 9, 1200, 31};
  scenario.ranges.clear();
  for (int32_t begin = 0, k = 0; begin < points; ++k) {
    const int32_t end = std::min(points, begin + sizes[k % std::size(sizes)]);
    scenario.ranges.emplace_back(begin, end);
    begin = end;
  }
  Harness harness(scenario);
  const Outcome expected = harness.Run(FastPathIsa::kPerAccess, FastPathStores::kAuto);
  const Outcome actual = harness.Run(GetParam().isa, GetParam().stores);
  EXPECT_TRUE(SameOutcome(expected, actual));
}

// Failures and host checks placed by hand on a 13 x 7 grid cut into ranges
// of 20: each must show in the outcome, and the fast path must show it the
// same way.
TEST_P(FastPathDifferentialTest, PlacedFailuresLookTheSame) {
  struct Case {
    const char* name;
    void (*edit)(Scenario&);
    const char* failureStart;  // expected prefix of the failure; "" for none
  };
  const Case cases[] = {
      {"vertices fail at a range's first index",
       [](Scenario& s) {
         s.rules[GRIDMESH_VIEW_vertices] = {RangeRule::kNarrowed, 1, 0};
       },
       "abort System.IndexOutOfRangeException: Index 0 is outside the range [1...19]"},
      {"uvs fail at a range's last index",
       [](Scenario& s) {
         s.rules[GRIDMESH_VIEW_uvs] = {RangeRule::kNarrowed, 0, 1};
       },
       "abort System.IndexOutOfRangeException: Index 19 is outside the range [0...18]"},
      {"normals fail in the middle",
       [](Scenario& s) {
         s.rules[GRIDMESH_VIEW_normals] = {RangeRule::kFixed, 0, 44};
       },
       "abort System.IndexOutOfRangeException: Index 45 is outside the range [0...44]"},
      {"heights narrowed to the range fail at a neighbour",
       [](Scenario& s) {
         s.rules[GRIDMESH_VIEW_heights] = {RangeRule::kRange, 0, 0};
       },
       "abort System.IndexOutOfRangeException: Index 20 is outside the range [0...19]"},
      {"heights fail at the last row's neighbours",
       [](Scenario& s) {
         s.rules[GRIDMESH_VIEW_heights] = {RangeRule::kFixed, 0, 77};
       },
       "abort System.IndexOutOfRangeException: Index 78 is outside the range [0...77]"},
      // At the ends of grid rows (13 points, 12 quads per row), where the
      // proof finds a row's first failing column from the bounds.
      {"heights end one short of a row's end",
       [](Scenario& s) {
         s.rules[GRIDMESH_VIEW_heights] = {RangeRule::kFixed, 0, 37};
       },
       "abort System.IndexOutOfRangeException: Index 38 is outside the range [0...37]"},
      {"heights end at a row's end",
       [](Scenario& s) {
         s.rules[GRIDMESH_VIEW_heights] = {RangeRule::kFixed, 0, 38};
       },
       "abort System.IndexOutOfRangeException: Index 39 is outside the range [0...38]"},
      {"heights start one past a row's start",
       [](Scenario& s) {
         s.rules[GRIDMESH_VIEW_heights] = {RangeRule::kFixed, 1, 90};
       },
       "abort System.IndexOutOfRangeException: Index 0 is outside the range [1...90]"},
      {"the mask ends at a row's end",
       [](Scenario& s) {
         s.rules[GRIDMESH_VIEW_quadMask] = {RangeRule::kFixed, 0, 23};
       },
       "abort System.IndexOutOfRangeException: Index 24 is outside the range [0...23]"},
      {"the slots end one short of a row's last quad",
       [](Scenario& s) {
         s.rules[GRIDMESH_VIEW_triangles] = {RangeRule::kFixed, 0, 142};
       },
       "abort System.IndexOutOfRangeException: Index 143 is outside the range [0...142]"},
      {"the mask fails in the middle",
       [](Scenario& s) {
         s.rules[GRIDMESH_VIEW_quadMask] = {RangeRule::kFixed, 0, 30};
       },
       "abort System.IndexOutOfRangeException: Index 31 is outside the range [0...30]"},
      {"triangles fail inside a quad's six slots",
       [](Scenario& s) {
         s.rules[GRIDMESH_VIEW_triangles] = {RangeRule::kFixed, 0, 100};
       },
       "abort System.IndexOutOfRangeException: Index 101 is outside the range [0...100]"},
      {"triangles refuse every slot",
       [](Scenario& s) {
         s.rules[GRIDMESH_VIEW_triangles] = {RangeRule::kFixed, 3, 1};
       },
       "abort System.IndexOutOfRangeException: Index 0 is outside the range [3...1]"},
      {"heights reads go to the host, which allows",
       [](Scenario& s) { s.versionWords[GRIDMESH_VIEW_heights] = 9; }, ""},
      {"vertex writes go to the host, which allows",
       [](Scenario& s) { s.versionWords[GRIDMESH_VIEW_vertices] = 10; }, ""},
      {"mask reads go to the host, which refuses",
       [](Scenario& s) {
         s.versionWords[GRIDMESH_VIEW_quadMask] = 16;
         s.refusedIds = 1u << 2;
       },
       "refused read 2"},
      {"slot writes go to the host, which refuses its fifth call",
       [](Scenario& s) {
         s.versionWords[GRIDMESH_VIEW_triangles] = 10;
         s.refuseAtCall = 5;
       },
       "refused write 6"},
      {"bit 2 of the version word takes part in no test",
       [](Scenario& s) {
         for (uint32_t& word : s.versionWords) word = 12;
       },
       ""},
      {"uvs overlap the vertices",
       [](Scenario& s) { s.offset[GRIDMESH_VIEW_uvs] = s.offset[GRIDMESH_VIEW_vertices] + 40; },
       ""},
      {"normals overlap the heights",
       [](Scenario& s) { s.offset[GRIDMESH_VIEW_normals] = s.offset[GRIDMESH_VIEW_heights] + 8; },
       ""},
      {"triangles overlap the mask",
       [](Scenario& s) { s.offset[GRIDMESH_VIEW_triangles] = s.offset[GRIDMESH_VIEW_quadMask]; },
       ""},
      {"the heights' version word lies in the normals",
       [](Scenario& s) {
         s.wordInArena[GRIDMESH_VIEW_heights] = s.offset[GRIDMESH_VIEW_normals] + 12 * 30 + 4;
       },
       ""},
  };
  for (const Case& c : cases) {
    std::mt19937 rng(5);
    Scenario scenario = testing::PlainScenario(13, 7, rng);
    scenario.ranges.clear();
    for (int32_t b = 0; b < 91; b += 20) scenario.ranges.emplace_back(b, std::min(91, b + 20));
    c.edit(scenario);
    scenario.image.resize(scenario.image.size() + 4096);  // room for moved buffers
    Harness harness(scenario);
    const Outcome expected = harness.Run(FastPathIsa::kPerAccess, FastPathStores::kAuto);
    EXPECT_EQ(expected.failure.substr(0, std::strlen(c.failureStart)), c.failureStart) << c.name;
    const Outcome actual = harness.Run(GetParam().isa, GetParam().stores);
    EXPECT_TRUE(SameOutcome(expected, actual)) << c.name;
  }
}

// Where two different NaNs meet in one addition or multiplication, the
// processor returns one of them by operand order, which the compiler picks
// for the checked path and the kernel picks for itself. Each case plants a
// few values around points all along a 40 x 4 grid (the border columns, the
// vectors' bodies and their tails), with a flat ground of 3 elsewhere, so
// that the sums of the neighbours are exact zeros and only the planted values
// decide.
TEST_P(FastPathDifferentialTest, DifferentNaNsMeetingGiveTheCheckedPathsBits) {
  struct Cell {
    int32_t dx, dz;  // from the point
    uint32_t bits;
  };
  struct Case {
    const char* name;
    float3 scale;
    Cell cells[3];
    int32_t cellCount;
  };
  constexpr uint32_t kInf = 0x7f800000u, kMinusInf = 0xff800000u;
  const float nanScale = std::bit_cast<float>(0x7fc0beefu);
  const Case cases[] = {
      // The left neighbour enters only the sum along x, the one below only
      // the sum along z: the normal's components then carry both NaNs.
      {"two payloads, one in each sum", {1, 1, 1}, {{-1, 0, 0x7fc00001u}, {0, -1, 0x7fc12345u}}, 2},
      {"a NaN of each sign", {1, 1, 1}, {{-1, 0, 0x7fc00000u}, {0, -1, 0xffc00000u}}, 2},
      {"a signalling NaN and a quiet one",
       {1, 1, 1},
       {{-1, 0, 0x7f800001u}, {0, -1, 0xffc00002u}},
       2},
      {"infinities cancel along x, a NaN along z",
       {1, 1, 1},
       {{-1, 0, kInf}, {1, 0, kInf}, {0, -1, 0x7fd00000u}},
       3},
      {"infinities cancel along x with a zero scale.z",
       {1, 1, 0},
       {{-1, 0, kInf}, {1, 0, kInf}},
       2},
      {"an infinity along z with a negative zero scale.x",
       {-0.0f, 1, 1},
       {{0, -1, kMinusInf}, {0, 1, kMinusInf}},
       2},
      {"a NaN along z with a negative zero scale.x", {-0.0f, 1, 1}, {{0, -1, 0xffc0f00du}}, 1},
      {"NaN heights with a NaN scale.y",
       {1, nanScale, 1},
       {{0, 0, 0x7fc00003u}, {-1, 0, 0xff800005u}},
       2},
      {"NaN heights with a NaN scale.x", {nanScale, 1, 1}, {{-1, 0, 0x7fc00004u}}, 1},
      {"NaN heights with a NaN scale.z", {1, 1, -nanScale}, {{0, 1, 0x7fc00006u}}, 1},
  };
  constexpr int32_t kWidth = 40, kDepth = 4;
  const int32_t points[][2] = {{0, 1},  {1, 1},  {5, 2},  {9, 1},  {14, 2}, {22, 1},
                               {27, 2}, {33, 1}, {36, 2}, {38, 1}, {39, 2}};
  for (const Case& c : cases) {
    std::mt19937 rng(3);
    Scenario scenario = testing::PlainScenario(kWidth, kDepth, rng);
    scenario.scale = c.scale;
    scenario.ranges = {{0, kWidth * kDepth}};
    unsigned char* heights = scenario.image.data() + scenario.offset[GRIDMESH_VIEW_heights];
    const float ground = 3.0f;
    for (int32_t i = 0; i < kWidth * kDepth; ++i) std::memcpy(heights + 4 * i, &ground, 4);
    for (const auto& point : points) {
      for (int32_t k = 0; k < c.cellCount; ++k) {
        const int32_t x = std::clamp(point[0] + c.cells[k].dx, 0, kWidth - 1);
        const int32_t z = std::clamp(point[1] + c.cells[k].dz, 0, kDepth - 1);
        std::memcpy(heights + 4 * (x + z * kWidth), &c.cells[k].bits, 4);
      }
    }
    Harness harness(scenario);
    const Outcome expected = harness.Run(FastPathIsa::kPerAccess, FastPathStores::kAuto);
    const Outcome actual = harness.Run(GetParam().isa, GetParam().stores);
    EXPECT_TRUE(SameOutcome(expected, actual)) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, FastPathDifferentialTest,
                         ::testing::ValuesIn(testing::AllVariants()),
                         [](const ::testing::TestParamInfo<Variant>& info) {
                           return info.param.name;
                         });

// Records and ranges the proof must refuse, leaving every index to the
// checked path: those whose index arithmetic would wrap in 32 bits, grids
// without points, ranges that start outside the grid.
TEST(FastPathTest, LeavesOddRecordsAndRangesToTheCheckedPath) {
  struct Case {
    const char* name;
    int32_t width, depth, begin, end;
  };
  const Case cases[] = {
      {"width x depth wraps", 65536, 65536, 0, 10},
      {"width x depth just past 2^31", 46341, 46341, 0, 10},
      {"six slots per quad wrap", 20000, 20000, 0, 10},
      {"zero width", 0, 5, 0, 10},
      {"negative depth", 5, -1, 0, 10},
      {"begin below zero", 4, 4, -3, 10},
      {"begin past the grid", 4, 4, 16, 20},
  };
  for (const Case& c : cases) {
    std::mt19937 rng(1);
    const Scenario scenario = testing::PlainScenario(4, 4, rng);
    Harness harness(scenario);
    harness.Reset();
    harness.record.width = c.width;
    harness.record.depth = c.depth;
    testing::FakeHost host;
    EXPECT_EQ(RunFastPath(&harness.record, c.begin, c.end), c.begin) << c.name;
    EXPECT_TRUE(host.log.empty()) << c.name;
  }
}

TEST(FastPathTest, EveryBuiltKernelIsTestedWhereTheMachineHasIt) {
  const FastPathIsa detected = DetectedFastPathIsa();
  EXPECT_TRUE(IsFastPathIsaSupported(detected));
  EXPECT_TRUE(IsFastPathIsaSupported(FastPathIsa::kScalar));
#if defined(__x86_64__) && !defined(GRIDMESH_FORCE_SCALAR)
  EXPECT_TRUE(IsFastPathIsaSupported(FastPathIsa::kSse2));
  EXPECT_NE(detected, FastPathIsa::kScalar);
#endif
}

}  // namespace
}  // namespace gridmesh
