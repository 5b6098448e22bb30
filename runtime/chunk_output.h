// The chunk path's shared counts and the pass that writes a meshed chunk into the caller's
// buffers.
#ifndef GRIDMESH_RUNTIME_CHUNK_OUTPUT_H
#define GRIDMESH_RUNTIME_CHUNK_OUTPUT_H

#include <gridmesh/chunks.h>

#include <cstddef>
#include <cstdint>

#include "host.h"

namespace gridmesh::runtime::chunk {

inline int64_t Points(const ChunkWindow& w) {
  return static_cast<int64_t>(w.width) * w.depth;
}
inline int64_t Slots(const ChunkWindow& w) {
  return 6 * static_cast<int64_t>(w.width - 1) * (w.depth - 1);
}

inline bool HasSkirts(const ChunkWindow& w) {
  return w.skirtDepth > 0.0f;
}
// Skirt vertices follow the grid's: the left, right, near and far edges' points in turn.
inline int64_t Vertices(const ChunkWindow& w) {
  return Points(w) + (HasSkirts(w) ? 2 * (static_cast<int64_t>(w.width) + w.depth) : 0);
}
inline int64_t IndexSlots(const ChunkWindow& w) {
  return Slots(w) +
         (HasSkirts(w) ? 6 * (2 * static_cast<int64_t>(w.width - 1) + 2 * (w.depth - 1)) : 0);
}

inline IndexFormat Resolved(const ChunkWindow& w, IndexFormat format) {
  if (format != IndexFormat::kAuto) return format;
  return Vertices(w) <= 65536 ? IndexFormat::kUint16 : IndexFormat::kUint32;
}

inline constexpr size_t kPositionSize = sizeof(GridMeshFloat3);
inline constexpr size_t kNormalSize = sizeof(GridMeshFloat3);
inline constexpr size_t kUvSize = sizeof(GridMeshFloat2);

// The apron grid: the window's points plus one more on each side where the map has one.
struct Apron {
  int32_t left, near;    // apron points before the window's first column and row (0 or 1)
  int32_t width, depth;  // apron grid size
};

// Writes the chunk `w` of `map`, whose job over the apron grid `a` is in `scratch`, into
// `target`: positions, normals and uvs of the window's points, the skirts' vertices, the
// indices (by the gathered mask, or copied from the worker's indices of the chunk's shape).
void WriteChunk(const HeightMap& map, const ChunkWindow& w, const Apron& a,
                detail::WorkerScratch& scratch, const ChunkTarget& target,
                const ChunkOptions& options);

}  // namespace gridmesh::runtime::chunk

#endif  // GRIDMESH_RUNTIME_CHUNK_OUTPUT_H
