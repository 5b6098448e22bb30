// ProcessIndex and EstimateNormal on small grids whose results are known,
// then against the plain reference on random grids, bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "fake_host.h"
#include "reference_mesh.h"
#include "test_grid.h"

namespace gridmesh {
namespace {

using testing::FakeHost;
using testing::HostAbort;
using testing::TestGrid;

// Comparing bits separates 0.0f from -0.0f, which == calls equal, and lets a NaN match the same
// NaN, which == never does.
uint32_t Bits(float f) {
  return std::bit_cast<uint32_t>(f);
}

// Bit-exact comparison of float triples, with a readable failure.
::testing::AssertionResult SameBits(float3 actual, float3 expected) {
  if (Bits(actual.x) == Bits(expected.x) && Bits(actual.y) == Bits(expected.y) &&
      Bits(actual.z) == Bits(expected.z)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "(" << actual.x << ", " << actual.y << ", " << actual.z << ") bits " << std::hex
         << Bits(actual.x) << " " << Bits(actual.y) << " " << Bits(actual.z) << " != ("
         << expected.x << ", " << expected.y << ", " << expected.z << ") bits " << Bits(expected.x)
         << " " << Bits(expected.y) << " " << Bits(expected.z);
}

// Calls ProcessIndex directly for each point in index order, without the job entry, its work
// ranges or its abort frame.
void RunAll(TestGrid& grid) {
  for (int32_t i = 0; i < grid.width * grid.depth; ++i) ProcessIndex(&grid.record, i);
}

TEST(GridMeshJobTest, TrianglesOfA3x2GridFollowTheMask) {
  struct Case {
    uint8_t mask0, mask1;
    std::vector<int32_t> triangles;
  };
  // A quad whose first point is p, in a grid of width w, gives p, p+w+1, p+1 and then p, p+w,
  // p+w+1. With w = 3 and p = 1 that is 1, 5, 2, 1, 4, 5.
  const Case cases[] = {
      {1, 1, {0, 4, 1, 0, 3, 4, 1, 5, 2, 1, 4, 5}},
      {1, 0, {0, 4, 1, 0, 3, 4, 0, 0, 0, 0, 0, 0}},    // written as zeros, not skipped
      {2, 255, {0, 0, 0, 0, 0, 0, 1, 5, 2, 1, 4, 5}},  // only bit 0 counts
  };
  for (const Case& c : cases) {
    FakeHost host;
    TestGrid grid(3, 2);
    grid.quadMask = {c.mask0, c.mask1};
    RunAll(grid);
    EXPECT_EQ(grid.triangles, c.triangles) << int(c.mask0) << "," << int(c.mask1);
  }
}

TEST(GridMeshJobTest, PointsOfTheLastColumnAndRowWriteNoSlot) {
  FakeHost host;
  TestGrid grid(3, 2);
  // Point 2 ends the first row and points 3 to 5 form the last row, so none of them starts a quad.
  // Every one of the 2 * 6 slots must keep its initial -1.
  for (int32_t i = 2; i < 6; ++i) ProcessIndex(&grid.record, i);
  EXPECT_EQ(grid.triangles, std::vector<int32_t>(12, -1));
}

TEST(GridMeshJobTest, TextureCoordinatesNeverReachOne) {
  FakeHost host;
  TestGrid grid(4, 3);
  RunAll(grid);
  // The divisor is the number of points, not the number of steps: column 3 of 4 gives 0.75, row 2
  // of 3 gives 2/3.
  const float us[] = {0.0f, 0.25f, 0.5f, 0.75f};
  const float vs[] = {0.0f, 1.0f / 3.0f, 2.0f / 3.0f};
  for (int32_t z = 0; z < 3; ++z) {
    for (int32_t x = 0; x < 4; ++x) {
      const float2 uv = grid.uvs[z * 4 + x];
      EXPECT_EQ(Bits(uv.x), Bits(us[x]));
      EXPECT_EQ(Bits(uv.y), Bits(vs[z]));
    }
  }
  EXPECT_EQ(Bits(grid.uvs[11].y), Bits(0.6666667f));
}

TEST(GridMeshJobTest, VertexIsColumnHeightRowTimesScale) {
  FakeHost host;
  TestGrid grid(4, 3, {2.0f, 0.5f, 3.0f});
  grid.heights[2 + 2 * 4] = 5.0f;
  // Index 10 at width 4 is column 2, row 2, so the vertex is (2 * 2.0, 5 * 0.5, 2 * 3.0).
  ProcessIndex(&grid.record, 10);
  EXPECT_TRUE(SameBits(grid.vertices[10], {4.0f, 2.5f, 6.0f}));
}

TEST(GridMeshJobTest, FlatGridsGiveUpWithNegativeZeros) {
  for (float h : {0.0f, 1.0f, 7.0f}) {
    FakeHost host;
    TestGrid grid(5, 4);
    grid.heights.assign(grid.heights.size(), h);
    RunAll(grid);
    for (const float3& n : grid.normals) {
      // The slope sums cancel to +0 and are then negated, which gives -0 in x and z whatever the
      // height.
      EXPECT_TRUE(SameBits(n, {-0.0f, 1.0f, -0.0f})) << "height " << h;
      EXPECT_TRUE(std::signbit(n.x) && std::signbit(n.z));
    }
  }
}

TEST(GridMeshJobTest, RampNormalsAreOneSidedAtTheBorders) {
  FakeHost host;
  TestGrid grid(4, 3);
  for (int32_t i = 0; i < 12; ++i) grid.heights[i] = static_cast<float>(i % 4);
  RunAll(grid);
  for (int32_t i = 0; i < 12; ++i) {
    const int32_t x = i % 4;
    // The height equals the column. Inside, the two neighbours differ by 2 and the weights 1, 2, 1
    // make the sum 8, so the normal is (-8, 8) over sqrt(128). At a border the missing neighbour
    // is replaced by the point's own column, the difference is 1 and the result is (-4, 8) over
    // sqrt(80).
    const float3 expected = (x == 1 || x == 2) ? float3{-0.70710677f, 0.70710677f, -0.0f}
                                               : float3{-0.4472136f, 0.8944272f, -0.0f};
    EXPECT_TRUE(SameBits(grid.normals[i], expected)) << "index " << i;
  }
}

TEST(GridMeshJobTest, SingleColumnOrRowCancelsItsSum) {
  struct Case {
    int32_t width, depth;
  };
  for (const Case c : {Case{1, 5}, Case{5, 1}, Case{1, 1}}) {
    FakeHost host;
    TestGrid grid(c.width, c.depth);
    // Heights vary along the grid, so a zero component comes from cancelling and not from flat
    // input.
    for (size_t i = 0; i < grid.heights.size(); ++i) grid.heights[i] = float(i * 3 % 7);
    RunAll(grid);
    EXPECT_TRUE(grid.triangles.empty());
    // There is no quad in these grids, so the reference gets an empty mask.
    const auto ref =
        testing::ComputeReferenceMesh(grid.heights, {}, c.width, c.depth, {1.0f, 1.0f, 1.0f});
    for (size_t i = 0; i < grid.heights.size(); ++i) {
      if (c.width == 1) {
        EXPECT_EQ(Bits(grid.uvs[i].x), 0u);
        // With one column both sides read the same elements, so the x sum is exactly 0, and
        // negating it gives -0. The u above is 0 / 1, a positive zero.
        EXPECT_EQ(Bits(grid.normals[i].x), Bits(-0.0f));
      }
      if (c.depth == 1) {
        EXPECT_EQ(Bits(grid.uvs[i].y), 0u);
        EXPECT_EQ(Bits(grid.normals[i].z), Bits(-0.0f));
      }
      EXPECT_TRUE(SameBits(grid.normals[i], std::bit_cast<float3>(ref.normals[i])));
    }
  }
}

TEST(GridMeshJobTest, IndexPastTheEndFailsBeforeWritingAnything) {
  FakeHost host;
  TestGrid grid(3, 2);
  try {
    // The point's own height is read before its vertex is written, and that read fails the range
    // test, so the outputs keep their initial values.
    ProcessIndex(&grid.record, 6);
    FAIL();
  } catch (const HostAbort& failure) {
    EXPECT_EQ(failure.message, "Index 6 is outside a buffer of length 6.");
  }
  for (const float3& v : grid.vertices) EXPECT_TRUE(SameBits(v, {0, 0, 0}));
  EXPECT_EQ(grid.triangles, std::vector<int32_t>(12, -1));
}

TEST(GridMeshJobTest, NarrowedHeightsFailAtANeighbourAfterVertexAndUv) {
  FakeHost host;
  TestGrid grid(4, 3);
  // Range [5, 7): the heights view allowed only there.
  grid.record.heights.minIndex = 5;
  // The bounds are inclusive, so the half-open range [5, 7) ends at 6. Point 5 can read its own
  // height but not its neighbours.
  grid.record.heights.maxIndex = 6;
  grid.heights[5] = 2.0f;
  try {
    ProcessIndex(&grid.record, 5);
    FAIL();
  } catch (const HostAbort& failure) {
    // Read 1 is (xl, zb) = (0, 0): element 0.
    EXPECT_EQ(failure.message.substr(0, failure.message.find('\n')),
              "Index 0 is outside the range [5...6] that this parallel job may access.");
  }
  // Results written before the failure stay: nothing is rolled back. Point 5 is column 1, row 1,
  // so its vertex is (1, 2, 1) and its u is 1/4, while its normal and triangle slots are
  // untouched.
  EXPECT_TRUE(SameBits(grid.vertices[5], {1.0f, 2.0f, 1.0f}));
  EXPECT_EQ(Bits(grid.uvs[5].x), Bits(0.25f));
  EXPECT_TRUE(SameBits(grid.normals[5], {0, 0, 0}));
  EXPECT_EQ(grid.triangles, std::vector<int32_t>(36, -1));
}

TEST(GridMeshJobTest, ZeroScaleGivesNaNWithoutFailure) {
  FakeHost host;
  TestGrid grid(3, 3, {0.0f, 1.0f, 1.0f});
  grid.heights = {0, 1, 2, 0, 1, 2, 0, 1, 2};  // tx != 0 everywhere
  RunAll(grid);
  for (const float3& n : grid.normals) {
    // A nonzero sum divided by 0 is infinite, so the reciprocal length is 0: x becomes infinity
    // times 0, a NaN, while y is 8 * 0.
    EXPECT_TRUE(std::isnan(n.x));
    EXPECT_EQ(Bits(n.y), 0u);
    // The mask drops the sign bit, so either zero is accepted for z.
    EXPECT_EQ(Bits(n.z) & 0x7fffffffu, 0u);
  }
  TestGrid flat(3, 3, {0.0f, 1.0f, 1.0f});  // tx == 0: 0/0
  RunAll(flat);
  // With tx == 0 the quotient 0 / 0 is already a NaN; it enters the length and from there spoils
  // all three components.
  for (const float3& n : flat.normals) {
    EXPECT_TRUE(std::isnan(n.x) && std::isnan(n.y) && std::isnan(n.z));
  }
  EXPECT_TRUE(host.checks.empty());
}

// The sign is flipped before the division: on a flat grid 0 / 0 and -0 / 0
// give NaNs whose bits tell the two orders apart on some targets.
TEST(GridMeshJobTest, ZeroScaleNaNsHaveTheReferenceBits) {
  for (const float3 scale : {float3{0.0f, 1.0f, 1.0f}, float3{1.0f, 1.0f, 0.0f},
                             float3{0.0f, 1.0f, 0.0f}, float3{-0.0f, 2.0f, 0.0f}}) {
    for (const float slope : {0.0f, 1.0f}) {
      FakeHost host;
      TestGrid grid(4, 3, scale);
      // Slope 0 gives a flat grid and 0 / 0; slope 1 rises with column and row, so nonzero sums
      // are divided by the zero scale.
      for (int32_t i = 0; i < 12; ++i) grid.heights[i] = slope * static_cast<float>(i % 4 + i / 4);
      RunAll(grid);
      const auto ref = testing::ComputeReferenceMesh(grid.heights, grid.quadMask, 4, 3,
                                                     std::bit_cast<GridMeshFloat3>(scale));
      // memcmp is needed because NaNs never compare equal as floats. It covers 12 points of 12
      // bytes each.
      EXPECT_EQ(std::memcmp(grid.normals.data(), ref.normals.data(), 12 * 12), 0)
          << scale.x << "," << scale.z << " slope " << slope;
    }
  }
}

// The twelve neighbour reads go in a fixed order, each with its own checks:
// with reads sent to the host, the check calls show it.
TEST(GridMeshJobTest, AccessOrderOfOneInteriorIndex) {
  FakeHost host;
  TestGrid grid(3, 3);
  for (uint32_t& word : grid.versionWords) word = 16;  // every access goes to the host
  ProcessIndex(&grid.record, 4);
  // The number after each call stands for the view: 1 heights, 2 quad mask, 3 vertices, 4 uvs, 5
  // normals, 6 triangles. The vertex and uv are stored before the neighbours are read.
  std::vector<std::string> expected = {"checkRead 1", "checkWrite 3", "checkWrite 4"};
  // Eight neighbours need twelve reads because the four corners count in both the x and the z sum
  // and are read again for each.
  for (int k = 0; k < 12; ++k) expected.push_back("checkRead 1");
  expected.push_back("checkWrite 5");
  expected.push_back("checkRead 2");
  for (int k = 0; k < 6; ++k) expected.push_back("checkWrite 6");
  EXPECT_EQ(host.log, expected);
}

// Each neighbour read takes its own element with its own weight. With
// every read sent to the host, the check before read k clears the heights
// buffer and sets 1 at the element that read k should take, if k is the
// read under test; the normal then shows that read's weight alone, and
// only if it read the right element.
struct ReadWeightProbe {
  // Static members, since the host's check is a plain function pointer and can carry no state of
  // its own. The test must reset them before each run.
  static inline std::vector<float>* heights = nullptr;
  static inline int target = 0;
  static inline int calls = 0;
  // Point 4 of a 3 x 3 grid: its own element, then the twelve neighbours.
  static constexpr int32_t kElements[13] = {4, 0, 3, 6, 2, 5, 8, 0, 1, 2, 6, 7, 8};
  static void Check(const AccessHandle*) {
    // Clearing the buffer on every call leaves earlier reads unharmed, as their values are already
    // taken, and a read from the wrong element finds 0. For target 5 the 1 stands in element 5
    // during read 5 only, so tx is 2 and tz is 0.
    for (float& h : *heights) h = 0.0f;
    if (calls == target) (*heights)[kElements[calls]] = 1.0f;
    ++calls;
  }
};

TEST(GridMeshJobTest, EachNeighbourReadHasItsElementAndWeight) {
  // Entry 0 is the point's own height, read for the vertex, which has no weight in the normal.
  // Entries 1 to 6 feed the x sum and 7 to 12 the z sum.
  const float txWeights[13] = {0, -1, -2, -1, 1, 2, 1, 0, 0, 0, 0, 0, 0};
  const float tzWeights[13] = {0, 0, 0, 0, 0, 0, 0, -1, -2, -1, 1, 2, 1};
  for (int target = 0; target <= 12; ++target) {
    FakeHost host;
    TestGrid grid(3, 3);
    // Word 0 belongs to the heights view, so only height reads reach the probe and its call count
    // equals the read number.
    grid.versionWords[0] = 16;
    ReadWeightProbe::heights = &grid.heights;
    ReadWeightProbe::target = target;
    ReadWeightProbe::calls = 0;
    gHostFunctions.checkRead = ReadWeightProbe::Check;
    ProcessIndex(&grid.record, 4);
    EXPECT_EQ(ReadWeightProbe::calls, 13);  // the mask byte passes its fast test
    // Negating a zero weight gives -0.0f, the same sign the job produces for a sum of zero;
    // SameBits would reject +0.
    const float nx = -txWeights[target], nz = -tzWeights[target];
    const float r = 1.0f / std::sqrt((nx * nx + 64.0f) + nz * nz);
    EXPECT_TRUE(SameBits(grid.normals[4], {nx * r, 8.0f * r, nz * r})) << "read " << target;
    EXPECT_EQ(Bits(grid.vertices[4].y), Bits(target == 0 ? 1.0f : 0.0f));
  }
}

// The six slots are written in order, each with its own range test.
TEST(GridMeshJobTest, TriangleSlotsAreWrittenInOrder) {
  struct Case {
    int32_t minIndex, maxIndex;
    const char* failingIndex;
    std::vector<int32_t> slots;
  };
  // With range 0..2 the first three slots are written and the fourth fails. With 1..11 the very
  // first slot fails, so nothing is written although the other five are permitted.
  const Case cases[] = {
      {0, 2, "Index 3 ", {0, 4, 1, -1, -1, -1}},
      {0, 4, "Index 5 ", {0, 4, 1, 0, 3, -1}},
      {1, 11, "Index 0 ", {-1, -1, -1, -1, -1, -1}},
  };
  for (const Case& c : cases) {
    FakeHost host;
    TestGrid grid(3, 2);
    grid.record.triangles.minIndex = c.minIndex;
    grid.record.triangles.maxIndex = c.maxIndex;
    try {
      ProcessIndex(&grid.record, 0);
      ADD_FAILURE() << "no failure";
    } catch (const HostAbort& failure) {
      // rfind with position 0 tests for a prefix. The space after the number keeps "Index 3 " from
      // matching an index such as 30.
      EXPECT_EQ(failure.message.rfind(c.failingIndex, 0), 0u) << failure.message;
    }
    EXPECT_EQ(std::vector<int32_t>(grid.triangles.begin(), grid.triangles.begin() + 6), c.slots);
  }
}

TEST(GridMeshJobTest, MatchesTheReferenceOnRandomGrids) {
  // The fixed seed makes a failing round repeatable with the same standard library; the
  // distributions may give other values with another one.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int32_t> sizeDist(1, 23);
  // 0 leads to infinities and NaNs, and 1e-20 and 1e20 drive quotients and squares towards the
  // limits of float. The 9 in the draws below is the length of this array and must change with it.
  const float scales[] = {1.0f, -1.0f, 0.5f, 3.0f, -0.001f, 1e-20f, 1e20f, 7.25f, 0.0f};
  for (int round = 0; round < 300; ++round) {
    FakeHost host;
    const int32_t width = sizeDist(rng), depth = sizeDist(rng);
    const float3 scale{scales[rng() % 9], scales[rng() % 9], scales[rng() % 9]};
    TestGrid grid(width, depth, scale);
    // Odd rounds draw heights up to a million in size, where sums round; even rounds stay within
    // 3.
    std::uniform_real_distribution<float> heightDist(round % 2 ? -1e6f : -3.0f,
                                                     round % 2 ? 1e6f : 3.0f);
    for (float& h : grid.heights) h = heightDist(rng);
    // Whole random bytes, so the bits above bit 0 vary as well and must not affect the triangles.
    for (uint8_t& m : grid.quadMask) m = static_cast<uint8_t>(rng());
    RunAll(grid);
    const auto ref = testing::ComputeReferenceMesh(grid.heights, grid.quadMask, width, depth,
                                                   std::bit_cast<GridMeshFloat3>(scale));
    // Compared as bytes, so signs of zero and NaN bits must agree with the reference too. ASSERT
    // stops at the first bad round.
    ASSERT_EQ(std::memcmp(grid.vertices.data(), ref.vertices.data(), grid.vertices.size() * 12), 0)
        << width << "x" << depth;
    ASSERT_EQ(std::memcmp(grid.uvs.data(), ref.uvs.data(), grid.uvs.size() * 8), 0);
    ASSERT_EQ(std::memcmp(grid.normals.data(), ref.normals.data(), grid.normals.size() * 12), 0)
        << width << "x" << depth << " scale " << scale.x << "," << scale.y << "," << scale.z;
    ASSERT_EQ(grid.triangles, ref.triangles);
  }
}

}  // namespace
}  // namespace gridmesh
