// Chunks of a larger map: check the call, gather the window and its apron, run the job on the
// worker over the window's points, and write them into the caller's buffers (chunk_output.cpp).
// Built with -ffp-contract=off, as the job.
#include <gridmesh/chunks.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "chunk_output.h"
#include "host.h"

namespace gridmesh::runtime {

namespace detail {
// Hands out two things a WorkerContext holds. The scratch comes back by reference, so what Gather
// leaves in it is what the job reads and WriteChunk later copies from. The entry is asked of the
// worker's own runtime on each call.
struct ChunkAccess {
  static WorkerScratch& Scratch(WorkerContext& worker) { return worker.scratch_; }
  static GridMeshJobEntryFn Entry(const WorkerContext& worker) {
    return worker.runtime_.plugin().jobEntry();
  }
};
}  // namespace detail

namespace {

using chunk::Apron;
using chunk::IndexSlots;
using chunk::kNormalSize;
using chunk::kPositionSize;
using chunk::kUvSize;
using chunk::Points;
using chunk::Resolved;
using chunk::Vertices;

Error ArgumentError(std::string message) {
  return Error{GRIDMESH_ARGUMENT_EXCEPTION, std::move(message), std::nullopt};
}

std::string Str(int64_t v) {
  return std::to_string(v);
}

// Noun phrase that the checks below build their messages around, for example "the 33 x 17 chunk at
// (32, 0) step 2".
std::string WindowName(const ChunkWindow& w) {
  return "the " + Str(w.width) + " x " + Str(w.depth) + " chunk at (" + Str(w.x0) + ", " +
         Str(w.z0) + ") step " + Str(w.step);
}

// The last row needs only its own width, not a full stride, so a map may end right after its last
// sample. Three rows of 4 at stride 10 need 2 * 10 + 4 = 24 samples, not 30. Expects at least one
// row.
int64_t LastSample(int64_t rows, int64_t stride, int64_t width) {
  return (rows - 1) * stride + width;
}

// Far point of the window along one axis, in map points.
int64_t Far(int32_t origin, int32_t count, int32_t step) {
  // The product is taken in 64 bits, so a huge count or step cannot wrap round and look as if it
  // lay inside the map. Origin 10, count 5 and step 4 give 26.
  return origin + static_cast<int64_t>(count - 1) * step;
}

// Returns the first rule broken, or nothing. Gather indexes the heights and the mask with no tests
// of its own, so it relies on the sizes proved here.
std::optional<Error> CheckMap(const HeightMap& map) {
  // Equal emptiness means both or neither are set. Gather picks its source by testing heights
  // alone, so there must be just one.
  if ((map.heights.empty()) == (map.heights16.empty())) {
    return ArgumentError(
        "the height map needs exactly one of heights (float) and heights16 (uint16); set one.");
  }
  if (map.width < 1 || map.depth < 1) {
    return ArgumentError("a " + Str(map.width) + " x " + Str(map.depth) +
                         " height map is empty; width and depth must be at least 1.");
  }
  const int64_t stride = map.rowStride == 0 ? map.width : map.rowStride;
  if (stride < map.width) {
    return ArgumentError("the height map's row stride " + Str(stride) + " is below its width " +
                         Str(map.width) + "; pass at least the width, or 0 for it.");
  }
  const size_t samples = map.heights.empty() ? map.heights16.size() : map.heights.size();
  const int64_t needed = LastSample(map.depth, stride, map.width);
  if (static_cast<int64_t>(samples) < needed) {
    return ArgumentError("the height map holds " + Str(static_cast<int64_t>(samples)) +
                         " samples, but " + Str(map.depth) + " rows of " + Str(map.width) +
                         " at stride " + Str(stride) + " need " + Str(needed) + ".");
  }
  if (!map.quadMask.empty()) {
    const int64_t quadsWide = map.width - 1;
    const int64_t maskStride = map.maskRowStride == 0 ? quadsWide : map.maskRowStride;
    const int64_t rows = map.depth - 1;
    // A map one point wide or deep has no quads and needs no mask bytes, and LastSample is not
    // asked about zero rows. A packed mask for a 5 x 4 map has 3 rows of 4 quads and needs 2 * 4 +
    // 4 = 12 bytes.
    const int64_t bytes = rows > 0 && quadsWide > 0 ? LastSample(rows, maskStride, quadsWide) : 0;
    if (maskStride < quadsWide || static_cast<int64_t>(map.quadMask.size()) < bytes) {
      return ArgumentError("the quad mask holds " + Str(static_cast<int64_t>(map.quadMask.size())) +
                           " bytes at row stride " + Str(maskStride) + ", but the map's " +
                           Str(rows) + " rows of " + Str(quadsWide) +
                           " quads need a stride of at least " + Str(quadsWide) + " and " +
                           Str(bytes) + " bytes; pass one byte per quad, or no mask.");
    }
  }
  return std::nullopt;
}

// Expects a map that passed CheckMap. The positive counts and step are settled first because the
// later tests build on them: Far counts from the first point, and the stitching test divides by
// the step.
std::optional<Error> CheckWindow(const HeightMap& map, const ChunkWindow& w) {
  if (w.width < 1 || w.depth < 1 || w.step < 1) {
    return ArgumentError(WindowName(w) + " is empty; width, depth and step must be at least 1.");
  }
  if (w.x0 < 0 || w.z0 < 0 || Far(w.x0, w.width, w.step) >= map.width ||
      Far(w.z0, w.depth, w.step) >= map.depth) {
    return ArgumentError(WindowName(w) + " reaches outside the " + Str(map.width) + " x " +
                         Str(map.depth) + " map; keep its points inside.");
  }
  if (Points(w) > std::numeric_limits<int32_t>::max() / 2) {
    return ArgumentError(WindowName(w) + " is too large for one job; split it.");
  }
  // Written as a negated comparison so that NaN, which compares false with everything, is refused
  // along with negative depths.
  if (!(w.skirtDepth >= 0.0f)) {
    return ArgumentError(WindowName(w) + " has a skirt depth of " + std::to_string(w.skirtDepth) +
                         "; pass 0 for no skirts or a positive depth.");
  }
  for (int e = 0; e < kEdgeCount; ++e) {
    const int32_t coarse = w.neighbourStep[e];
    // A neighbour step at or below the chunk's own, zero included, needs no folding on this edge
    // and is not tested further.
    if (coarse <= w.step) continue;
    // The edge's ends lie on the coarser grid, so the folded edge is the neighbour's.
    const bool alongX = e == kEdgeNear || e == kEdgeFar;
    // The near and far edges run along x and the other two along z, so the ends to test come from
    // that axis.
    const int32_t origin = alongX ? w.x0 : w.z0;
    const int64_t far = alongX ? Far(w.x0, w.width, w.step) : Far(w.z0, w.depth, w.step);
    // With step 2, a neighbour of step 4 and x0 = 8, a width of 5 ends at 16 and passes. A width
    // of 4 ends at 14, which leaves 2 over 4 and is refused.
    if (coarse % w.step != 0 || origin % coarse != 0 || far % coarse != 0) {
      return ArgumentError(WindowName(w) + " cannot be stitched to a neighbour of step " +
                           Str(coarse) + " on edge " + Str(e) +
                           ": that step must be a multiple of the chunk's and the edge must "
                           "begin and end on the neighbour's points.");
    }
  }
  return std::nullopt;
}

// A null data pointer means the caller does not want this attribute, so its stride and size are
// not looked at.
std::optional<Error> CheckStream(const char* name, const AttributeStream& stream, size_t element,
                                 const ChunkWindow& w) {
  if (stream.data == nullptr) return std::nullopt;
  if (stream.stride != 0 && stream.stride < element) {
    return ArgumentError(std::string(name) + " has a stride of " + Str(int64_t(stream.stride)) +
                         " bytes, below its element's " + Str(int64_t(element)) +
                         "; pass at least that, or 0 for packed.");
  }
  const size_t needed = ChunkStreamBytes(w, element, stream.stride);
  if (stream.bytes < needed) {
    return ArgumentError(std::string(name) + " holds " + Str(int64_t(stream.bytes)) +
                         " bytes, but " + WindowName(w) + " needs " + Str(int64_t(needed)) +
                         "; give it a larger buffer.");
  }
  return std::nullopt;
}

// Tests each stream, then the indices. Null indices skip both the format and the size test, so a
// caller may ask for vertices alone.
std::optional<Error> CheckTarget(const ChunkTarget& t, const ChunkWindow& w) {
  if (auto e = CheckStream("positions", t.positions, kPositionSize, w)) return e;
  if (auto e = CheckStream("normals", t.normals, kNormalSize, w)) return e;
  if (auto e = CheckStream("uvs", t.uvs, kUvSize, w)) return e;
  if (t.indices == nullptr) return std::nullopt;
  // 65536 vertices still fit, as their highest index is 65535. Only an explicit kUint16 is refused
  // above that; kAuto resolves to 32 bits instead.
  if (t.indexFormat == IndexFormat::kUint16 && Vertices(w) > 65536) {
    return ArgumentError(WindowName(w) + " has " + Str(Vertices(w)) +
                         " vertices, more than 16-bit indices reach; use kUint32 or kAuto.");
  }
  const size_t needed = ChunkIndexBytes(w, t.indexFormat);
  if (t.indexBytes < needed) {
    return ArgumentError("indices holds " + Str(int64_t(t.indexBytes)) + " bytes, but " +
                         WindowName(w) + " needs " + Str(int64_t(needed)) +
                         "; give it a larger buffer.");
  }
  return std::nullopt;
}

// The apron gives edge points real neighbours, so the job can compute their normals from the map.
// On a map 100 wide, x0 = 0, width 33 and step 2 get no left column (-2 is outside) but a right
// one (64 + 2 = 66), so the apron is 34 wide.
Apron ApronOf(const HeightMap& map, const ChunkWindow& w) {
  Apron a{};
  // The apron point lies one whole step away, not one map point. With x0 = 1 and step 2 there is
  // none, although map column 0 exists.
  a.left = w.x0 - w.step >= 0 ? 1 : 0;
  a.near = w.z0 - w.step >= 0 ? 1 : 0;
  const int32_t right = Far(w.x0, w.width, w.step) + w.step < map.width ? 1 : 0;
  const int32_t far = Far(w.z0, w.depth, w.step) + w.step < map.depth ? 1 : 0;
  a.width = w.width + a.left + right;
  a.depth = w.depth + a.near + far;
  return a;
}

// Heights and mask of the apron grid into scratch. A coarse quad is drawn when the map's quad
// at its first corner is.
void Gather(const HeightMap& map, const ChunkWindow& w, const Apron& a,
            detail::WorkerScratch& scratch) {
  const int64_t stride = map.rowStride == 0 ? map.width : map.rowStride;
  const int32_t mx0 = w.x0 - a.left * w.step;
  const int32_t mz0 = w.z0 - a.near * w.step;
  // Sized before data() is taken, since a resize may move the storage.
  scratch.heights.resize(static_cast<size_t>(a.width) * static_cast<size_t>(a.depth));
  float* out = scratch.heights.data();
  for (int32_t z = 0; z < a.depth; ++z) {
    // Map index of this apron row's first sample; the row number is widened before it meets the
    // stride, so large maps do not overflow.
    const int64_t row = static_cast<int64_t>(mz0 + z * w.step) * stride + mx0;
    if (!map.heights.empty()) {
      const float* in = map.heights.data() + row;
      if (w.step == 1) {
        std::memcpy(out, in, static_cast<size_t>(a.width) * sizeof(float));
      } else {
        for (int32_t x = 0; x < a.width; ++x) out[x] = in[static_cast<int64_t>(x) * w.step];
      }
    } else {
      // 16-bit samples become floats here, so the job sees one kind of height whatever the map
      // holds.
      const uint16_t* in = map.heights16.data() + row;
      for (int32_t x = 0; x < a.width; ++x) {
        out[x] = HeightFromUint16(in[static_cast<int64_t>(x) * w.step], map.heightScale,
                                  map.heightOffset);
      }
    }
    out += a.width;
  }

  // Without a map mask the job gets none and draws every quad.
  if (map.quadMask.empty()) return;
  const size_t quads = static_cast<size_t>(a.width - 1) * static_cast<size_t>(a.depth - 1);
  scratch.mask.resize(quads);
  // The packed mask stride counts quads, one fewer than the map's points per row.
  const int64_t maskStride = map.maskRowStride == 0 ? map.width - 1 : map.maskRowStride;
  uint8_t* mask = scratch.mask.data();
  for (int32_t z = 0; z + 1 < a.depth; ++z) {
    const uint8_t* in =
        map.quadMask.data() + static_cast<int64_t>(mz0 + z * w.step) * maskStride + mx0;
    // With step 4 and the apron starting at map column 8, quad 2 takes the mask byte of map column
    // 16. The last apron point starts no quad, so the loop stops one short and the output moves on
    // by width - 1.
    for (int32_t x = 0; x + 1 < a.width; ++x) mask[x] = in[static_cast<int64_t>(x) * w.step];
    mask += a.width - 1;
  }
}

}  // namespace

float HeightFromUint16(uint16_t sample, float scale, float offset) {
  return static_cast<float>(sample) * scale + offset;
}

ChunkTarget InterleavedTarget(void* vertices, size_t vertexBytes, void* indices, size_t indexBytes,
                              IndexFormat indexFormat) {
  auto* base = static_cast<unsigned char*>(vertices);
  const size_t stride = sizeof(InterleavedVertex);
  ChunkTarget target;
  // Each stream starts at its offset; its last element ends within the vertex record.
  auto stream = [&](size_t offset) {
    // A buffer shorter than the offset yields 0 bytes instead of wrapping round, so CheckStream
    // then refuses it. With 100 bytes and an offset of 24, 76 remain.
    return AttributeStream{base + offset, vertexBytes >= offset ? vertexBytes - offset : 0, stride};
  };
  target.positions = stream(offsetof(InterleavedVertex, position));
  target.normals = stream(offsetof(InterleavedVertex, normal));
  target.uvs = stream(offsetof(InterleavedVertex, uv));
  target.indices = indices;
  target.indexBytes = indexBytes;
  target.indexFormat = indexFormat;
  return target;
}

// The last element takes only its own size, which lets interleaved streams end inside the final
// record. A 3 x 3 window without skirts at element size 12 and stride 32 needs 8 * 32 + 12 = 268
// bytes, or 108 packed; skirts add 12 vertices.
size_t ChunkStreamBytes(const ChunkWindow& window, size_t elementSize, size_t stride) {
  const int64_t points = Vertices(window);
  if (points <= 0) return 0;
  return static_cast<size_t>(points - 1) * (stride == 0 ? elementSize : stride) + elementSize;
}

// Counts room for each quad whether or not a mask hides it. A 3 x 3 window has 24 slots, 48 bytes
// at 16 bits; with skirts it has 72 slots, 144 bytes.
size_t ChunkIndexBytes(const ChunkWindow& window, IndexFormat format) {
  if (window.width < 1 || window.depth < 1) return 0;
  const size_t size = Resolved(window, format) == IndexFormat::kUint16 ? 2 : 4;
  return static_cast<size_t>(IndexSlots(window)) * size;
}

ChunkResult MeshChunk(WorkerContext& worker, const HeightMap& map, const ChunkWindow& window,
                      const ChunkTarget& target, const ChunkOptions& options) {
  ChunkResult result;
  // The order matters: the window is measured against a valid map, and the target's sizes are
  // computed from a valid window. A failed check returns before scratch or target is touched.
  result.error = CheckMap(map);
  if (!result.error) result.error = CheckWindow(map, window);
  if (!result.error) result.error = CheckTarget(target, window);
  if (result.error) return result;

  detail::WorkerScratch& scratch = detail::ChunkAccess::Scratch(worker);
  const Apron apron = ApronOf(map, window);
  Gather(map, window, apron, scratch);
  // Neighbouring apron points are step map points apart, so the horizontal spacing grows with the
  // step while heights keep their scale. Step 4 at a map scale of 0.5 gives 2.
  const GridMeshFloat3 scale{map.scale.x * static_cast<float>(window.step), map.scale.y,
                             map.scale.z * static_cast<float>(window.step)};
  // Chosen by the map and not by scratch.mask, which may still hold an earlier chunk's mask
  // because Gather leaves it alone when the map has none.
  const std::span<const uint8_t> mask =
      map.quadMask.empty() ? std::span<const uint8_t>() : std::span<const uint8_t>(scratch.mask);
  const Grid grid{scratch.heights, mask, apron.width, apron.depth, scale};
  // Only the window's points are read back: the range from its first to its last point skips
  // the apron's first and last rows, whose heights the job still reads as neighbours.
  const int32_t first = apron.near * apron.width + apron.left;
  // The end is exclusive. A 3 x 2 window in an apron 5 wide with a left column and a near row runs
  // from 6 to 14, which also covers side apron points 9 and 10.
  const int32_t end = (apron.near + window.depth - 1) * apron.width + apron.left + window.width;
  result.error =
      detail::BuildOnThisThread(detail::ChunkAccess::Entry(worker), grid, scratch.mesh, {},
                                scratch.drawAll, scratch.run, testing::Range{first, end});
  // A failed job returns before WriteChunk, so the caller's buffers are not filled from it.
  if (result.error) return result;

  chunk::WriteChunk(map, window, apron, scratch, target, options);
  result.vertexCount = static_cast<int32_t>(Vertices(window));
  result.indexCount = static_cast<int32_t>(IndexSlots(window));
  result.indexFormat = Resolved(window, target.indexFormat);
  return result;
}

// Meshes as many chunks as both spans have room for and returns how many failed. Each job writes
// only the result of its own index, so the workers share just the atomic counter, and a failed
// chunk leaves its error in its result.
int MeshChunks(Runtime& runtime, const HeightMap& map, std::span<const ChunkJob> jobs,
               std::span<ChunkResult> results, const ChunkOptions& options, int threads) {
  const size_t count = std::min(jobs.size(), results.size());
  std::atomic<int> failed{0};
  runtime.ForEach(
      static_cast<int64_t>(count),
      [&](int64_t i, WorkerContext& worker) {
        const ChunkJob& job = jobs[static_cast<size_t>(i)];
        ChunkResult& result = results[static_cast<size_t>(i)];
        result = MeshChunk(worker, map, job.window, job.target, options);
        if (result.error) failed.fetch_add(1, std::memory_order_relaxed);
      },
      threads);
  return failed.load();
}

}  // namespace gridmesh::runtime
