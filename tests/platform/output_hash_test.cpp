// The four output buffers of a few fixed grids, pinned as 64-bit FNV-1a
// hashes of their bytes. Every target checks the same constants, so the
// outputs are bit-identical on x86-64 Linux, Windows x64 and AArch64.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <span>
#include <string>

#include "fake_host.h"
#include "host/exports.h"
#include "reference_mesh.h"
#include "test_grid.h"

namespace gridmesh {
namespace {

using testing::FakeHost;
using testing::TestGrid;

// 64-bit FNV-1a.
uint64_t Fnv1a64(std::span<const std::byte> bytes) {
  uint64_t hash = 0xcbf29ce484222325u;
  for (const std::byte b : bytes) {
    hash ^= static_cast<uint8_t>(b);
    hash *= 0x100000001b3u;
  }
  return hash;
}

template <typename T>
std::string HashOf(const std::vector<T>& buffer) {
  char text[19];
  std::snprintf(text, sizeof text, "0x%016" PRIx64, Fnv1a64(std::as_bytes(std::span(buffer))));
  return text;
}

TEST(Fnv1a64Test, KnownValues) {
  const auto hashOf = [](const std::string& s) {
    return Fnv1a64(std::as_bytes(std::span(s.data(), s.size())));
  };
  EXPECT_EQ(hashOf(""), 0xcbf29ce484222325u);
  EXPECT_EQ(hashOf("a"), 0xaf63dc4c8601ec8cu);
  EXPECT_EQ(hashOf("foobar"), 0x85944171f73967e8u);
}

struct PinnedGrid {
  const char* name;
  int32_t width, depth;
  float3 scale;
  uint32_t seed;
  const char* vertices;
  const char* uvs;
  const char* normals;
  const char* triangles;
};

// Heights and mask bytes from integer arithmetic alone: every height is a
// multiple of 1/16 in -128 .. 128, exact in binary32 on every target.
void Fill(TestGrid& grid, uint32_t seed) {
  uint32_t state = seed;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state;
  };
  for (float& h : grid.heights)
    h = static_cast<float>(static_cast<int32_t>(next() >> 20) - 2048) / 16.0f;
  for (uint8_t& m : grid.quadMask) m = static_cast<uint8_t>(next() >> 24);
}

void PrintTo(const PinnedGrid& grid, std::ostream* os) {
  *os << grid.name << " " << grid.width << "x" << grid.depth;
}

class OutputHashTest : public ::testing::TestWithParam<PinnedGrid> {};

TEST_P(OutputHashTest, BuffersMatchThePinnedHashes) {
  const PinnedGrid& pinned = GetParam();
  const int32_t points = pinned.width * pinned.depth;
  // One whole range, and short ranges as a host would hand them out: the
  // buffers do not depend on the cut.
  for (const int32_t cut : {points, 97}) {
    SCOPED_TRACE("ranges of " + std::to_string(cut));
    TestGrid grid(pinned.width, pinned.depth, pinned.scale);
    Fill(grid, pinned.seed);
    FakeHost host;
    for (int32_t begin = 0; begin < points; begin += cut) {
      host.ranges.emplace_back(begin, std::min(points, begin + cut));
    }
    GridMeshJobEntry(&grid.record, nullptr, nullptr, nullptr, 0);

    // The pinned bytes are the reference's: a hash pins the right output only.
    const testing::ReferenceMesh reference = testing::ComputeReferenceMesh(
        grid.heights, grid.quadMask, grid.width, grid.depth,
        {grid.record.scale.x, grid.record.scale.y, grid.record.scale.z});
    EXPECT_EQ(std::memcmp(grid.vertices.data(), reference.vertices.data(),
                          grid.vertices.size() * sizeof(float3)),
              0);
    EXPECT_EQ(std::memcmp(grid.uvs.data(), reference.uvs.data(), grid.uvs.size() * sizeof(float2)),
              0);
    EXPECT_EQ(std::memcmp(grid.normals.data(), reference.normals.data(),
                          grid.normals.size() * sizeof(float3)),
              0);
    EXPECT_EQ(grid.triangles, reference.triangles);

    EXPECT_EQ(HashOf(grid.vertices), pinned.vertices);
    EXPECT_EQ(HashOf(grid.uvs), pinned.uvs);
    EXPECT_EQ(HashOf(grid.normals), pinned.normals);
    EXPECT_EQ(HashOf(grid.triangles), pinned.triangles);
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Grids, OutputHashTest, ::testing::Values(
    PinnedGrid{"OnePoint", 1, 1, {1.0f, 1.0f, 1.0f}, 1,
               "0x73a337414d0f23e4", "0xa8c7f832281a39c5", "0x95cc191b7f0bdc48", "0xcbf29ce484222325"},
    PinnedGrid{"OneColumn", 1, 9, {1.0f, 2.0f, 0.5f}, 2,
               "0xc847f094439e9b97", "0x44eac5f90002fd5b", "0x1515de03f21c0e4c", "0xcbf29ce484222325"},
    PinnedGrid{"OneRow", 13, 1, {0.25f, 1.0f, 3.0f}, 3,
               "0xcda6265ba81e99f7", "0x72ee09e12d7509dd", "0x61de5d0019209b5e", "0xcbf29ce484222325"},
    PinnedGrid{"Small", 17, 9, {0.1f, 3.7f, 0.3f}, 4,
               "0x76c365ebd58417ef", "0x13fec6ccf6feea83", "0x1b5aacd292688f0e", "0xb483146c7183f675"},
    PinnedGrid{"Wide", 255, 3, {1.0f, 0.01f, 7.0f}, 5,
               "0x2e9b1d4da423b378", "0xe3bed6e26224b861", "0x989634ee37c60098", "0xfc66b9bd1f46eb5d"},
    PinnedGrid{"Square", 64, 64, {2.5f, 0.37f, 0.3333333f}, 6,
               "0xc4d94baa3f6b8f73", "0xacdc1dfdf83e1145", "0x17b59605806cb2a3", "0x490c6aeadcb08671"},
    PinnedGrid{"Large", 300, 201, {1.0f, 0.25f, 1.5f}, 7,
               "0x553aa22288de98d9", "0x50145a48303d0c9f", "0x30ade6405a749574", "0x5a0f1d7f428bf670"}),
    [](const ::testing::TestParamInfo<PinnedGrid>& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
}  // namespace gridmesh
