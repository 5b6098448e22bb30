// Grids, buffers and comparisons shared by the runtime tests.
#ifndef GRIDMESH_TESTS_RUNTIME_RUNTIME_TEST_GRID_H
#define GRIDMESH_TESTS_RUNTIME_RUNTIME_TEST_GRID_H

#include <gridmesh/runtime.h>
#include <gridmesh/runtime_testing.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "reference_mesh.h"

namespace gridmesh::runtime::test {

using testing::PatchCall;
using testing::Range;
using testing::TestReport;
using testing::TestRun;
using testing::TestWorkerReport;

inline const char* PluginPath() {
  return GRIDMESH_TEST_PLUGIN;
}

// Heights with fractions and a mask with all byte values, from a fixed seed.
struct GridData {
  int32_t width = 0;
  int32_t depth = 0;
  GridMeshFloat3 scale{1, 1, 1};
  std::vector<float> heights;
  std::vector<uint8_t> mask;

  static GridData Random(int32_t width, int32_t depth, uint32_t seed,
                         GridMeshFloat3 scale = {0.5f, 2.0f, 0.75f}) {
    GridData data{width, depth, scale, {}, {}};
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> height(-40.0f, 40.0f);
    data.heights.resize(static_cast<size_t>(width) * static_cast<size_t>(depth));
    for (float& h : data.heights) h = height(rng);
    data.mask.resize(static_cast<size_t>(width - 1) * static_cast<size_t>(depth - 1));
    for (uint8_t& m : data.mask) m = static_cast<uint8_t>(rng());
    return data;
  }

  int32_t points() const { return width * depth; }
  int32_t quads() const { return (width - 1) * (depth - 1); }
  Grid grid() const { return Grid{heights, mask, width, depth, scale}; }

  Mesh Reference() const {
    auto ref = gridmesh::testing::ComputeReferenceMesh(heights, mask, width, depth, scale);
    return Mesh{std::move(ref.vertices), std::move(ref.uvs), std::move(ref.normals),
                std::move(ref.triangles)};
  }
};

inline constexpr unsigned char kUntouched = 0xA5;

// Output buffers of the whole grid, every byte kUntouched, so elements never written show.
inline Mesh UntouchedMesh(int32_t points, int32_t quads) {
  Mesh mesh;
  mesh.vertices.resize(static_cast<size_t>(points));
  mesh.uvs.resize(static_cast<size_t>(points));
  mesh.normals.resize(static_cast<size_t>(points));
  mesh.triangles.resize(6 * static_cast<size_t>(quads));
  std::memset(mesh.vertices.data(), kUntouched, mesh.vertices.size() * sizeof(GridMeshFloat3));
  std::memset(mesh.uvs.data(), kUntouched, mesh.uvs.size() * sizeof(GridMeshFloat2));
  std::memset(mesh.normals.data(), kUntouched, mesh.normals.size() * sizeof(GridMeshFloat3));
  std::memset(mesh.triangles.data(), kUntouched, mesh.triangles.size() * sizeof(int32_t));
  return mesh;
}

template <class T>
bool Untouched(const T& element) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&element);
  for (size_t i = 0; i < sizeof(T); ++i) {
    if (bytes[i] != kUntouched) return false;
  }
  return true;
}

template <class T>
bool SameBits(const std::vector<T>& a, const std::vector<T>& b) {
  // An empty vector's data() may be null, which memcmp must not be given.
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Names the first buffer whose bits differ, or "" when all four match.
inline std::string FirstDifference(const Mesh& a, const Mesh& b) {
  if (!SameBits(a.vertices, b.vertices)) return "vertices";
  if (!SameBits(a.uvs, b.uvs)) return "uvs";
  if (!SameBits(a.normals, b.normals)) return "normals";
  if (!SameBits(a.triangles, b.triangles)) return "triangles";
  return "";
}

// A record over the grid's inputs and `out`'s buffers, whole ranges permitted.
inline TestRun WholeGridJob(const GridData& data, Mesh& out) {
  TestRun job;
  job.record = MakeRecord(data.width, data.depth, data.scale,
                          {.heights = data.heights.data(),
                           .quadMask = data.mask.data(),
                           .vertices = out.vertices.data(),
                           .uvs = out.uvs.data(),
                           .normals = out.normals.data(),
                           .triangles = out.triangles.data()});
  job.indexCount = data.points();
  return job;
}

}  // namespace gridmesh::runtime::test

#endif  // GRIDMESH_TESTS_RUNTIME_RUNTIME_TEST_GRID_H
