// The embedded default terrain.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>

#include "gridmesh/terrain/default_terrain.h"

namespace gridmesh::terrain {
namespace {

constexpr uint64_t kFingerprint129 = 0x8d9b51a2f2d4196bull;

uint64_t Fingerprint(const HeightField& field) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a over the height bits
  for (const float v : field.heights) {
    h = (h ^ std::bit_cast<uint32_t>(v)) * 1099511628211ull;
  }
  return h;
}

TEST(DefaultTerrain, SquareGridFromZeroToItsFullHeight) {
  const HeightField field = MakeDefaultTerrain();
  EXPECT_EQ(field.width, 1025);
  EXPECT_EQ(field.depth, 1025);
  ASSERT_EQ(field.heights.size(), size_t{1025} * 1025);
  EXPECT_TRUE(field.quadMask.empty());
  const auto [low, high] = std::minmax_element(field.heights.begin(), field.heights.end());
  EXPECT_EQ(*low, 0.0f);
  EXPECT_EQ(*high, kDefaultTerrainHeight);
  // Neither flat nor noise: neighbours differ a little, far points a lot.
  double step = 0;
  for (size_t i = 1; i < 1025; ++i) step += std::abs(field.heights[i] - field.heights[i - 1]);
  EXPECT_LT(step / 1024, 2.0);
  EXPECT_GT(step / 1024, 0.01);
}

// The same heights in every build, on every machine: a change of the
// generator's arithmetic (or FMA contraction) shows here.
TEST(DefaultTerrain, SameHeightsEveryTime) {
  const HeightField a = MakeDefaultTerrain(129);
  const HeightField b = MakeDefaultTerrain(129);
  EXPECT_EQ(a.heights, b.heights);
  EXPECT_EQ(Fingerprint(a), kFingerprint129) << std::hex << Fingerprint(a);
}

}  // namespace
}  // namespace gridmesh::terrain
