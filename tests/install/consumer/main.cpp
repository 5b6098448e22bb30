// Finds the installed plug-in as any consumer would, with FindPlugin() and no path, then builds
// a 3 x 2 grid with it and the installed runtime and checks its triangles; then meshes chunks of
// a 5 x 4 map into buffers of its own, with MeshChunk and MeshChunks, and checks them against
// one job over the whole map.
#include <gridmesh/chunks.h>
#include <gridmesh/runtime.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace {

namespace rt = gridmesh::runtime;

// A 3 x 2 chunk's buffers, 16-bit indices.
struct Chunk {
  GridMeshFloat3 positions[6];
  GridMeshFloat3 normals[6];
  GridMeshFloat2 uvs[6];
  uint16_t indices[12];
  rt::ChunkTarget Target() {
    rt::ChunkTarget t;
    t.positions = {positions, sizeof positions, 0};
    t.normals = {normals, sizeof normals, 0};
    t.uvs = {uvs, sizeof uvs, 0};
    t.indices = indices;
    t.indexBytes = sizeof indices;
    t.indexFormat = rt::IndexFormat::kUint16;
    return t;
  }
};

// The chunk at (x0, z0) holds the whole map's vertices, normals and uvs there, bit for bit.
bool SameAsWholeMap(const Chunk& chunk, const rt::ChunkResult& result, int x0, int z0,
                    const rt::Mesh& whole) {
  if (result.error || result.vertexCount != 6 || result.indexCount != 12) return false;
  for (int z = 0; z < 2; ++z) {
    for (int x = 0; x < 3; ++x) {
      const int i = x + 3 * z;
      const auto m = static_cast<size_t>(x0 + x + 5 * (z0 + z));
      if (std::memcmp(&chunk.positions[i], &whole.vertices[m], sizeof(GridMeshFloat3)) != 0 ||
          std::memcmp(&chunk.normals[i], &whole.normals[m], sizeof(GridMeshFloat3)) != 0 ||
          std::memcmp(&chunk.uvs[i], &whole.uvs[m], sizeof(GridMeshFloat2)) != 0) {
        return false;
      }
    }
  }
  const uint16_t expected[12] = {0, 4, 1, 0, 3, 4, 1, 5, 2, 1, 4, 5};
  return std::memcmp(chunk.indices, expected, sizeof expected) == 0;
}

// Chunks of a 5 x 4 map held at a row stride of 6, one on a task of ForEach and two with
// MeshChunks.
bool ChunksMatchTheWholeMap(rt::Runtime& runtime) {
  std::vector<float> packed(20), strided(24, 0.0f);
  for (int z = 0; z < 4; ++z) {
    for (int x = 0; x < 5; ++x) {
      packed[static_cast<size_t>(x + 5 * z)] = static_cast<float>((x * 7 + z * 3) % 5);
      strided[static_cast<size_t>(x + 6 * z)] = packed[static_cast<size_t>(x + 5 * z)];
    }
  }
  const GridMeshFloat3 scale{0.5f, 2.0f, 0.75f};
  rt::Mesh whole;
  if (runtime.Build({packed, {}, 5, 4, scale}, whole)) return false;
  rt::HeightMap map;
  map.heights = strided;
  map.width = 5;
  map.depth = 4;
  map.rowStride = 6;
  map.scale = scale;

  Chunk one;
  rt::ChunkResult oneResult;
  runtime.ForEach(1, [&](int64_t, rt::WorkerContext& worker) {
    oneResult = rt::MeshChunk(worker, map, {1, 1, 3, 2}, one.Target());
  });
  if (!SameAsWholeMap(one, oneResult, 1, 1, whole)) return false;

  Chunk chunks[2];
  const std::vector<rt::ChunkJob> jobs = {{{0, 0, 3, 2}, chunks[0].Target()},
                                          {{2, 2, 3, 2}, chunks[1].Target()}};
  std::vector<rt::ChunkResult> results(jobs.size());
  return rt::MeshChunks(runtime, map, jobs, results) == 0 &&
         SameAsWholeMap(chunks[0], results[0], 0, 0, whole) &&
         SameAsWholeMap(chunks[1], results[1], 2, 2, whole);
}

}  // namespace

int main() {
  try {
    const std::filesystem::path plugin = rt::FindPlugin();
    std::error_code ec;
    if (!std::filesystem::equivalent(plugin, CONSUMER_EXPECTED_PLUGIN, ec)) {
      std::fprintf(stderr, "FindPlugin() found %s, not the package's plug-in %s\n",
                   plugin.string().c_str(), CONSUMER_EXPECTED_PLUGIN);
      return 1;
    }
    rt::Runtime runtime(rt::Plugin::Load(plugin));
    const std::vector<float> heights = {0, 1, 2, 3, 4, 5};
    rt::Mesh mesh;
    if (auto error = runtime.Build({heights, {}, 3, 2, {1, 1, 1}}, mesh)) {
      std::fprintf(stderr, "job failed: %s: %s\n", error->typeName.c_str(), error->message.c_str());
      return 1;
    }
    const std::vector<int32_t> expected = {0, 4, 1, 0, 3, 4, 1, 5, 2, 1, 4, 5};
    if (mesh.triangles != expected) {
      std::fprintf(stderr, "unexpected triangles\n");
      return 1;
    }
    if (!ChunksMatchTheWholeMap(runtime)) {
      std::fprintf(stderr, "chunks of a map differ from one job over the whole map\n");
      return 1;
    }
  } catch (const rt::LoadError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  std::puts("consumer: ok");
  return 0;
}
