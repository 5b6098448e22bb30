// Every seed and every regression input of the fuzzer, run through the same
// differential harness without libFuzzer, so each build checks them.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "job_input.h"
#include "reference_job.h"
#include "reference_mesh.h"

namespace gridmesh::reliability {
namespace {

// Runs while the parameterized suite is being set up, before a test body starts, so a missing
// folder is skipped instead of failing.
std::vector<std::filesystem::path> FuzzInputs() {
  std::vector<std::filesystem::path> files;
  for (const char* dir : {"corpus", "regressions"}) {
    const std::filesystem::path folder = std::filesystem::path(GRIDMESH_FUZZ_DIR) / dir;
    if (!std::filesystem::exists(folder)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') {
        files.push_back(entry.path());
      }
    }
  }
  // Directory iteration has no specified order; sorting keeps the test order the same from run to
  // run.
  std::sort(files.begin(), files.end());
  return files;
}

class FuzzInputTest : public ::testing::TestWithParam<std::filesystem::path> {};

TEST_P(FuzzInputTest, LibraryAgreesWithTheModel) {
  std::ifstream in(GetParam(), std::ios::binary);
  // Tells a file that can't be opened from an empty one, which is a valid input and reaches the
  // harness as zero bytes.
  ASSERT_TRUE(in) << GetParam();
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
  const std::string difference = CheckJobBytes(bytes);
  EXPECT_EQ(difference, "") << DescribeJobBytes(bytes);
}

INSTANTIATE_TEST_SUITE_P(Inputs, FuzzInputTest, ::testing::ValuesIn(FuzzInputs()),
                         [](const auto& info) {
                           // GoogleTest needs unique names of letters, digits and underscores. The
                           // folder prefix keeps equal file names in the two folders apart:
                           // corpus/a-b.bin becomes corpus_a_b_bin. Two files in one folder that
                           // differ only in punctuation would collide.
                           std::string name = info.param.parent_path().filename().string() + "_" +
                                              info.param.filename().string();
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// The per-access model and the plain whole-grid reference are written
// independently of each other; on whole jobs that succeed they must agree
// bit for bit, or the model itself is wrong.
TEST(ReferenceModelTest, WholeJobsMatchTheWholeGridReference) {
  // The fixed seed repeats the same jobs on each run with a given standard library.
  std::mt19937 rng(2026);
  for (int round = 0; round < 200; ++round) {
    JobInput job;
    // Sides run from 1 to 17, so single points, rows and columns, which have no quads, can come up
    // too.
    job.width = 1 + static_cast<int32_t>(rng() % 17);
    job.depth = 1 + static_cast<int32_t>(rng() % 17);
    const float scales[] = {1.0f, -2.0f, 0.5f, 1e-3f, 3e4f};
    for (uint32_t& s : job.scaleBits) s = std::bit_cast<uint32_t>(scales[rng() % 5]);
    for (int slot = 0; slot < kViewCount; ++slot) {
      ViewInput& view = job.views[slot];
      // Each view is exactly as long as the whole job needs and fully accessible, so no bounds
      // check should fail. An empty view gets maxIndex -1.
      view.length = static_cast<int32_t>(WholeJobLength(job.width, job.depth, slot));
      view.minIndex = 0;
      view.maxIndex = view.length - 1;
    }
    std::vector<float> heights(job.views[GRIDMESH_VIEW_heights].length);
    std::uniform_real_distribution<float> dist(-100.0f, 100.0f);
    for (float& h : heights) h = dist(rng);
    job.heightBits.resize(heights.size());
    // The model takes the heights as raw bits and the reference takes them as floats; copying the
    // bytes gives both identical values.
    std::memcpy(job.heightBits.data(), heights.data(), heights.size() * 4);
    job.maskBytes.resize(job.views[GRIDMESH_VIEW_quadMask].length);
    for (uint8_t& m : job.maskBytes) m = static_cast<uint8_t>(rng());
    // One range covers every point: a 3 x 2 grid gets 0 to 6, end excluded.
    job.ranges.push_back({0, job.width * job.depth});

    ReferenceRun run;
    RunReferenceJob(job, HostAddresses{}, run);
    // A job that stopped early would leave its buffers partly written, so comparing them would
    // mean nothing.
    ASSERT_EQ(run.outcome.kind, Outcome::kReturned);
    const GridMeshFloat3 scale = std::bit_cast<GridMeshFloat3>(job.scaleBits);
    const testing::ReferenceMesh mesh =
        testing::ComputeReferenceMesh(heights, job.maskBytes, job.width, job.depth, scale);
    // Sizes are compared in bytes first, so memcmp stays within both buffers. Empty buffers skip
    // it because their data pointers may be null. Comparing bytes also tells -0 from 0, which
    // float equality would not.
    const auto same = [](const auto& vec, const std::vector<uint8_t>& bytes) {
      return vec.size() * sizeof vec[0] == bytes.size() &&
             (bytes.empty() || std::memcmp(vec.data(), bytes.data(), bytes.size()) == 0);
    };
    EXPECT_TRUE(same(mesh.vertices, run.buffers[GRIDMESH_VIEW_vertices]))
        << job.width << "x" << job.depth;
    EXPECT_TRUE(same(mesh.uvs, run.buffers[GRIDMESH_VIEW_uvs])) << job.width << "x" << job.depth;
    EXPECT_TRUE(same(mesh.normals, run.buffers[GRIDMESH_VIEW_normals]))
        << job.width << "x" << job.depth;
    EXPECT_TRUE(same(mesh.triangles, run.buffers[GRIDMESH_VIEW_triangles]))
        << job.width << "x" << job.depth;
  }
}

}  // namespace
}  // namespace gridmesh::reliability
