// gridmesh chunks: seamless meshes of windows of a large height map, written straight into the
// caller's (an engine's, a GPU staging area's) buffers, on the runtime's worker threads.
//
// A chunk is a window of the map. Its mesh is the job's output over the window plus a one-point
// apron gathered into per-worker scratch, so the positions, normals and uvs of every chunk equal
// those of one job over the whole map, bit for bit, and neighbouring chunks meet without seams.
// A chunk may take every 2nd, 4th, ... point (a coarser level of detail); its edges towards
// coarser neighbours are stitched so that a ring of mixed levels has no crack.
//
//   gridmesh::runtime::HeightMap map{.heights = samples, .width = 4097, .depth = 4097};
//   std::vector<gridmesh::runtime::ChunkJob> jobs = ...;     // window and target per chunk
//   std::vector<gridmesh::runtime::ChunkResult> results(jobs.size());
//   int failed = gridmesh::runtime::MeshChunks(runtime, map, jobs, results);
//
// Everything here holds the job's arithmetic: IEEE binary32, each operation rounded on its own,
// no fused multiply-add.
#ifndef GRIDMESH_CHUNKS_H
#define GRIDMESH_CHUNKS_H

#include <gridmesh/runtime.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace gridmesh::runtime {

// A height map of width x depth points, row z starting at sample z * rowStride, read in place.
// Exactly one of heights and heights16 is set. 16-bit samples become float heights as
// HeightFromUint16(sample, heightScale, heightOffset). The quad mask, when given, has one byte
// per quad of the whole map, row z starting at z * maskRowStride; bit 0 set draws the quad.
struct HeightMap {
  std::span<const float> heights;
  std::span<const uint16_t> heights16;
  int32_t width = 0;
  int32_t depth = 0;
  int64_t rowStride = 0;  // samples from one row to the next; 0: width
  float heightScale = 1.0f;
  float heightOffset = 0.0f;
  std::span<const uint8_t> quadMask;  // empty: every quad drawn
  int64_t maskRowStride = 0;          // 0: width - 1
  GridMeshFloat3 scale{1.0f, 1.0f, 1.0f};
};

// float(sample) * scale + offset: one conversion, one multiplication, one addition, each
// rounded to nearest even. The height a 16-bit sample gives.
float HeightFromUint16(uint16_t sample, float scale, float offset);

// Which way a chunk's uvs run.
enum class ChunkUvs : uint8_t {
  // (float(mx) / float(map width), float(mz) / float(map depth)) at map point (mx, mz): the
  // uvs of one job over the whole map.
  kMap,
  // (float(x) / float(width - 1), float(z) / float(depth - 1)) at chunk point (x, z), 0 where
  // width or depth is 1: 0 to 1 across each chunk, edges included.
  kChunk,
};

// The chunk's edges, for the steps of its neighbours.
enum ChunkEdge : uint8_t { kEdgeLeft, kEdgeRight, kEdgeNear, kEdgeFar, kEdgeCount };

// A window of width x depth chunk points; chunk point (x, z) is map point
// (x0 + x * step, z0 + z * step). step 1 is the map's full detail; 2, 4, ... a coarser level.
// neighbourStep[e] > step says that the chunk beyond edge e (left: x = 0, right:
// x = width - 1, near: z = 0, far: z = depth - 1) is coarser: in the indices, the edge's
// points that are not on that coarser grid are folded onto the previous one that is, so the
// edge's triangles run along the neighbour's edge segments exactly (the folded points' vertices
// are still written; their quads' triangles become fans or degenerate ones). 0 or a step not
// above the chunk's own leaves the edge as it is: a finer neighbour stitches itself to this
// chunk. Chunks of one ring share their corner points, so the finer one meets the coarser
// edge for edge and no crack opens.
// skirtDepth > 0 hangs a skirt of that depth from each edge: after the width * depth grid
// vertices come 2 * (width + depth) skirt vertices (the left edge's points by z, then the
// right's, the near edge's by x, then the far's), each its edge point's vertex with
// y - skirtDepth and the point's normal and uv; after the grid's indices come six per edge
// segment, two triangles facing out of the chunk. A skirt hides a crack to a neighbour that is
// not stitched, down to its depth.
struct ChunkWindow {
  int32_t x0 = 0;
  int32_t z0 = 0;
  int32_t width = 0;
  int32_t depth = 0;
  int32_t step = 1;
  int32_t neighbourStep[kEdgeCount] = {0, 0, 0, 0};
  float skirtDepth = 0.0f;
};

enum class IndexFormat : uint8_t {
  kAuto,    // uint16 when the chunk has at most 65536 vertices (skirts included), else uint32
  kUint16,  // refused for chunks of more than 65536 vertices
  kUint32,
};

// One vertex attribute stream: `bytes` bytes at `data`, vertex i's element at
// data + i * stride (0: the element's own size, tightly packed). A null data skips the
// attribute. Positions and normals are three floats, uvs two.
struct AttributeStream {
  void* data = nullptr;
  size_t bytes = 0;
  size_t stride = 0;
};

// Where a chunk's mesh goes: caller-owned memory, written and never kept.
struct ChunkTarget {
  AttributeStream positions;
  AttributeStream normals;
  AttributeStream uvs;
  void* indices = nullptr;  // null: no indices; else aligned to the index size
  size_t indexBytes = 0;
  IndexFormat indexFormat = IndexFormat::kAuto;
};

// One interleaved vertex as InterleavedTarget lays it out: 32 bytes.
struct InterleavedVertex {
  GridMeshFloat3 position;
  GridMeshFloat3 normal;
  GridMeshFloat2 uv;
};
static_assert(sizeof(InterleavedVertex) == 32 && offsetof(InterleavedVertex, normal) == 12 &&
              offsetof(InterleavedVertex, uv) == 24);

// A target whose three attributes share `vertexBytes` bytes at `vertices` as InterleavedVertex
// records, with the indices apart.
ChunkTarget InterleavedTarget(void* vertices, size_t vertexBytes, void* indices, size_t indexBytes,
                              IndexFormat indexFormat = IndexFormat::kAuto);

// What meshing a chunk wrote, or why it wrote nothing.
struct ChunkResult {
  int32_t vertexCount = 0;  // width * depth, plus 2 * (width + depth) with skirts
  int32_t indexCount = 0;   // 6 * (width - 1) * (depth - 1), plus 6 per edge segment with skirts
  IndexFormat indexFormat = IndexFormat::kUint32;  // as written: kUint16 or kUint32
  std::optional<Error> error;
};

// Bytes a chunk needs: for its vertexCount elements of `elementSize` at `stride` (0: packed),
// and for its indices in `format` (kAuto resolved by its vertex count).
size_t ChunkStreamBytes(const ChunkWindow& window, size_t elementSize, size_t stride = 0);
size_t ChunkIndexBytes(const ChunkWindow& window, IndexFormat format = IndexFormat::kAuto);

struct ChunkOptions {
  ChunkUvs uvs = ChunkUvs::kMap;
};

// Meshes `window` of `map` into `target` on the calling worker's thread.
// Writes, for chunk point i = x + z * width: positions[i] = (float(mx) * scale.x,
// h * scale.y, float(mz) * scale.z) with (mx, mz) its map point and h its height;
// normals[i], the job's Sobel normal of that map point, which at step 1 is the normal of one
// job over the whole map (at a coarser step with x0 and z0 multiples of it, that of one job
// over the map's points at that step, with scale.x and scale.z times the step); uvs[i] by
// options.uvs; the skirts of ChunkWindow after the grid's vertices and indices; six indices per
// quad q = x + z * (width - 1), a, d, b, a, c, d with a = i, b = a + 1, c = a + width,
// d = c + 1, or six zeros for a quad that the mask drops. At step 1 the values are those of a
// whole-map job bit for bit, so chunks that share an edge share its vertices exactly.
// The gather reads the window and one point around it (where the map has one) into the
// worker's scratch, which grows to the largest chunk seen and is then reused: no heap
// allocation per chunk after that, on success.
// Preconditions (refused with a System.ArgumentException error, nothing written): one height
// span set and holding the map's rows at rowStride >= width; a mask, if any, holding its rows;
// width, depth, step >= 1, skirtDepth >= 0 and the window's points inside the map; each
// neighbourStep above the step a multiple of it, with the edge's ends on the neighbour's grid;
// every non-null stream and the indices large enough (ChunkStreamBytes, ChunkIndexBytes), a
// stride at least the element's size. A failure of the job itself is returned as Runtime::Build
// returns it. Valid only inside the task that received `worker`.
ChunkResult MeshChunk(WorkerContext& worker, const HeightMap& map, const ChunkWindow& window,
                      const ChunkTarget& target, const ChunkOptions& options = {});

// One chunk of MeshChunks.
struct ChunkJob {
  ChunkWindow window;
  ChunkTarget target;
};

// Meshes every job on the runtime's workers (threads as for Runtime::ForEach), results[i]
// receiving job i's counts or its error; a failed chunk does not stop the others. Returns the
// number of failed chunks. Serialised with the runtime's other runs, like ForEach.
// Preconditions: results.size() >= jobs.size(); the targets do not overlap.
int MeshChunks(Runtime& runtime, const HeightMap& map, std::span<const ChunkJob> jobs,
               std::span<ChunkResult> results, const ChunkOptions& options = {}, int threads = 0);

}  // namespace gridmesh::runtime

#endif  // GRIDMESH_CHUNKS_H
