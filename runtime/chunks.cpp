// Chunks of a larger map: gather the window and its apron, run the job on the worker over the
// window's points, and write them into the caller's buffers. Built with -ffp-contract=off, as
// the job.
#include <gridmesh/chunks.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>

#include "host.h"

namespace gridmesh::runtime {

namespace detail {
struct ChunkAccess {
  static WorkerScratch& Scratch(WorkerContext& worker) { return worker.scratch_; }
  static GridMeshJobEntryFn Entry(const WorkerContext& worker) {
    return worker.runtime_.plugin().jobEntry();
  }
};
}  // namespace detail

namespace {

constexpr size_t kPositionSize = sizeof(GridMeshFloat3);
constexpr size_t kNormalSize = sizeof(GridMeshFloat3);
constexpr size_t kUvSize = sizeof(GridMeshFloat2);

Error ArgumentError(std::string message) {
  return Error{GRIDMESH_ARGUMENT_EXCEPTION, std::move(message), std::nullopt};
}

std::string Str(int64_t v) {
  return std::to_string(v);
}

std::string WindowName(const ChunkWindow& w) {
  return "the " + Str(w.width) + " x " + Str(w.depth) + " chunk at (" + Str(w.x0) + ", " +
         Str(w.z0) + ") step " + Str(w.step);
}

int64_t Points(const ChunkWindow& w) {
  return static_cast<int64_t>(w.width) * w.depth;
}
int64_t Slots(const ChunkWindow& w) {
  return 6 * static_cast<int64_t>(w.width - 1) * (w.depth - 1);
}

bool HasSkirts(const ChunkWindow& w) {
  return w.skirtDepth > 0.0f;
}
// Skirt vertices follow the grid's: the left, right, near and far edges' points in turn.
int64_t Vertices(const ChunkWindow& w) {
  return Points(w) + (HasSkirts(w) ? 2 * (static_cast<int64_t>(w.width) + w.depth) : 0);
}
int64_t IndexSlots(const ChunkWindow& w) {
  return Slots(w) +
         (HasSkirts(w) ? 6 * (2 * static_cast<int64_t>(w.width - 1) + 2 * (w.depth - 1)) : 0);
}

IndexFormat Resolved(const ChunkWindow& w, IndexFormat format) {
  if (format != IndexFormat::kAuto) return format;
  return Vertices(w) <= 65536 ? IndexFormat::kUint16 : IndexFormat::kUint32;
}

int64_t LastSample(int64_t rows, int64_t stride, int64_t width) {
  return (rows - 1) * stride + width;
}

// Far point of the window along one axis, in map points.
int64_t Far(int32_t origin, int32_t count, int32_t step) {
  return origin + static_cast<int64_t>(count - 1) * step;
}

std::optional<Error> CheckMap(const HeightMap& map) {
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
  if (!(w.skirtDepth >= 0.0f)) {
    return ArgumentError(WindowName(w) + " has a skirt depth of " + std::to_string(w.skirtDepth) +
                         "; pass 0 for no skirts or a positive depth.");
  }
  for (int e = 0; e < kEdgeCount; ++e) {
    const int32_t coarse = w.neighbourStep[e];
    if (coarse <= w.step) continue;
    // The edge's ends lie on the coarser grid, so the folded edge is the neighbour's.
    const bool alongX = e == kEdgeNear || e == kEdgeFar;
    const int32_t origin = alongX ? w.x0 : w.z0;
    const int64_t far = alongX ? Far(w.x0, w.width, w.step) : Far(w.z0, w.depth, w.step);
    if (coarse % w.step != 0 || origin % coarse != 0 || far % coarse != 0) {
      return ArgumentError(WindowName(w) + " cannot be stitched to a neighbour of step " +
                           Str(coarse) + " on edge " + Str(e) +
                           ": that step must be a multiple of the chunk's and the edge must "
                           "begin and end on the neighbour's points.");
    }
  }
  return std::nullopt;
}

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

std::optional<Error> CheckTarget(const ChunkTarget& t, const ChunkWindow& w) {
  if (auto e = CheckStream("positions", t.positions, kPositionSize, w)) return e;
  if (auto e = CheckStream("normals", t.normals, kNormalSize, w)) return e;
  if (auto e = CheckStream("uvs", t.uvs, kUvSize, w)) return e;
  if (t.indices == nullptr) return std::nullopt;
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

// The apron grid: the window's points plus one more on each side where the map has one.
struct Apron {
  int32_t left, near;    // apron points before the window's first column and row (0 or 1)
  int32_t width, depth;  // apron grid size
};

Apron ApronOf(const HeightMap& map, const ChunkWindow& w) {
  Apron a{};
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
  scratch.heights.resize(static_cast<size_t>(a.width) * static_cast<size_t>(a.depth));
  float* out = scratch.heights.data();
  for (int32_t z = 0; z < a.depth; ++z) {
    const int64_t row = static_cast<int64_t>(mz0 + z * w.step) * stride + mx0;
    if (!map.heights.empty()) {
      const float* in = map.heights.data() + row;
      if (w.step == 1) {
        std::memcpy(out, in, static_cast<size_t>(a.width) * sizeof(float));
      } else {
        for (int32_t x = 0; x < a.width; ++x) out[x] = in[static_cast<int64_t>(x) * w.step];
      }
    } else {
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
  const int64_t maskStride = map.maskRowStride == 0 ? map.width - 1 : map.maskRowStride;
  uint8_t* mask = scratch.mask.data();
  for (int32_t z = 0; z + 1 < a.depth; ++z) {
    const uint8_t* in =
        map.quadMask.data() + static_cast<int64_t>(mz0 + z * w.step) * maskStride + mx0;
    for (int32_t x = 0; x + 1 < a.width; ++x) mask[x] = in[static_cast<int64_t>(x) * w.step];
    mask += a.width - 1;
  }
}

// Chunk point k of an edge towards a coarser neighbour folds onto the previous point on the
// neighbour's grid; elsewhere it stays.
struct Folding {
  int32_t ratio[kEdgeCount];
};

int32_t FoldedIndex(const ChunkWindow& w, const Folding& f, int32_t x, int32_t z) {
  if (x == 0 && f.ratio[kEdgeLeft] > 1) z -= z % f.ratio[kEdgeLeft];
  if (x == w.width - 1 && f.ratio[kEdgeRight] > 1) z -= z % f.ratio[kEdgeRight];
  if (z == 0 && f.ratio[kEdgeNear] > 1) x -= x % f.ratio[kEdgeNear];
  if (z == w.depth - 1 && f.ratio[kEdgeFar] > 1) x -= x % f.ratio[kEdgeFar];
  return x + z * w.width;
}

// Six indices per quad of the chunk, chunk-local; six zeros where the gathered mask drops the
// quad, as the job writes them. A null mask draws every quad.
template <typename Index>
void WriteIndices(const ChunkWindow& w, const Apron& a, const uint8_t* mask, const Folding& f,
                  bool folds, Index* out) {
  const int32_t quadsWide = w.width - 1;
  for (int32_t z = 0; z + 1 < w.depth; ++z) {
    const uint8_t* drawn = mask == nullptr
                               ? nullptr
                               : mask + static_cast<int64_t>(z + a.near) * (a.width - 1) + a.left;
    Index* row = out + 6 * static_cast<int64_t>(z) * quadsWide;
    for (int32_t x = 0; x < quadsWide; ++x, row += 6) {
      if (drawn != nullptr && (drawn[x] & 1) == 0) {
        std::fill(row, row + 6, Index{0});
        continue;
      }
      int32_t ia = x + z * w.width, ib = ia + 1, ic = ia + w.width, id = ic + 1;
      if (folds) {
        ia = FoldedIndex(w, f, x, z);
        ib = FoldedIndex(w, f, x + 1, z);
        ic = FoldedIndex(w, f, x, z + 1);
        id = FoldedIndex(w, f, x + 1, z + 1);
      }
      row[0] = static_cast<Index>(ia);
      row[1] = static_cast<Index>(id);
      row[2] = static_cast<Index>(ib);
      row[3] = static_cast<Index>(ia);
      row[4] = static_cast<Index>(ic);
      row[5] = static_cast<Index>(id);
    }
  }
}

// Edge e's point k: its chunk coordinates, its count of points, and where its skirt vertices
// begin.
struct EdgePoints {
  int32_t count;
  int64_t skirtBase;
};

EdgePoints EdgeOf(const ChunkWindow& w, int e) {
  const int64_t grid = Points(w);
  switch (e) {
    case kEdgeLeft:
      return {w.depth, grid};
    case kEdgeRight:
      return {w.depth, grid + w.depth};
    case kEdgeNear:
      return {w.width, grid + 2 * static_cast<int64_t>(w.depth)};
    default:
      return {w.width, grid + 2 * static_cast<int64_t>(w.depth) + w.width};
  }
}

void EdgePoint(const ChunkWindow& w, int e, int32_t k, int32_t& x, int32_t& z) {
  x = e == kEdgeLeft ? 0 : e == kEdgeRight ? w.width - 1 : k;
  z = e == kEdgeNear ? 0 : e == kEdgeFar ? w.depth - 1 : k;
}

// A skirt vertex is its edge point's vertex moved down by skirtDepth (one subtraction), with
// the point's normal and uv.
void CopyVertex(const AttributeStream& stream, size_t element, int64_t from, int64_t to,
                float lower) {
  if (stream.data == nullptr) return;
  const size_t stride = stream.stride == 0 ? element : stream.stride;
  auto* base = static_cast<unsigned char*>(stream.data);
  unsigned char value[12];
  std::memcpy(value, base + static_cast<size_t>(from) * stride, element);
  if (lower != 0.0f) {
    float y;
    std::memcpy(&y, value + 4, 4);
    y = y - lower;
    std::memcpy(value + 4, &y, 4);
  }
  std::memcpy(base + static_cast<size_t>(to) * stride, value, element);
}

void WriteSkirtVertices(const ChunkWindow& w, const ChunkTarget& t) {
  for (int e = 0; e < kEdgeCount; ++e) {
    const EdgePoints edge = EdgeOf(w, e);
    for (int32_t k = 0; k < edge.count; ++k) {
      int32_t x = 0, z = 0;
      EdgePoint(w, e, k, x, z);
      const int64_t from = x + static_cast<int64_t>(z) * w.width;
      CopyVertex(t.positions, kPositionSize, from, edge.skirtBase + k, w.skirtDepth);
      CopyVertex(t.normals, kNormalSize, from, edge.skirtBase + k, 0.0f);
      CopyVertex(t.uvs, kUvSize, from, edge.skirtBase + k, 0.0f);
    }
  }
}

// Two triangles per segment of each edge, from the edge's points down to their skirt vertices,
// facing out of the chunk; a folded edge hangs its skirt from the points it folds onto.
template <typename Index>
void WriteSkirtIndices(const ChunkWindow& w, const Folding& f, Index* out) {
  for (int e = 0; e < kEdgeCount; ++e) {
    const EdgePoints edge = EdgeOf(w, e);
    // Left and far edges run so that the job's winding faces inwards; turn them.
    const bool turn = e == kEdgeLeft || e == kEdgeFar;
    for (int32_t k = 0; k + 1 < edge.count; ++k, out += 6) {
      int32_t x0 = 0, z0 = 0, x1 = 0, z1 = 0;
      EdgePoint(w, e, k, x0, z0);
      EdgePoint(w, e, k + 1, x1, z1);
      const int32_t folded0 = FoldedIndex(w, f, x0, z0);
      const int32_t folded1 = FoldedIndex(w, f, x1, z1);
      // Along the edge, the folded point's position on it.
      const auto along = [&](int32_t index) {
        return e == kEdgeLeft || e == kEdgeRight ? index / w.width : index % w.width;
      };
      const auto e0 = static_cast<Index>(folded0), e1 = static_cast<Index>(folded1);
      const auto s0 = static_cast<Index>(edge.skirtBase + along(folded0));
      const auto s1 = static_cast<Index>(edge.skirtBase + along(folded1));
      if (turn) {
        out[0] = e1, out[1] = e0, out[2] = s0, out[3] = e1, out[4] = s0, out[5] = s1;
      } else {
        out[0] = e0, out[1] = e1, out[2] = s0, out[3] = e1, out[4] = s1, out[5] = s0;
      }
    }
  }
}

// The stream's element pointer and step in bytes.
struct Cursor {
  unsigned char* at;
  size_t step;
};

Cursor Start(const AttributeStream& stream, size_t element) {
  return {static_cast<unsigned char*>(stream.data), stream.stride == 0 ? element : stream.stride};
}

// Vertex x and u depend on the column alone, z and v on the row: one table each, with the
// job's operations, so each point only copies.
void Tables(const HeightMap& map, const ChunkWindow& w, ChunkUvs uvs,
            detail::WorkerScratch& scratch) {
  scratch.columnX.resize(static_cast<size_t>(w.width));
  scratch.columnU.resize(static_cast<size_t>(w.width));
  scratch.rowZ.resize(static_cast<size_t>(w.depth));
  scratch.rowV.resize(static_cast<size_t>(w.depth));
  const float mapWidth = static_cast<float>(map.width);
  const float mapDepth = static_cast<float>(map.depth);
  const float chunkWidth = static_cast<float>(w.width - 1);
  const float chunkDepth = static_cast<float>(w.depth - 1);
  for (int32_t x = 0; x < w.width; ++x) {
    const auto mx = static_cast<float>(w.x0 + x * w.step);
    scratch.columnX[static_cast<size_t>(x)] = mx * map.scale.x;
    scratch.columnU[static_cast<size_t>(x)] = uvs == ChunkUvs::kMap ? mx / mapWidth
                                              : w.width > 1 ? static_cast<float>(x) / chunkWidth
                                                            : 0.0f;
  }
  for (int32_t z = 0; z < w.depth; ++z) {
    const auto mz = static_cast<float>(w.z0 + z * w.step);
    scratch.rowZ[static_cast<size_t>(z)] = mz * map.scale.z;
    scratch.rowV[static_cast<size_t>(z)] = uvs == ChunkUvs::kMap ? mz / mapDepth
                                           : w.depth > 1 ? static_cast<float>(z) / chunkDepth
                                                         : 0.0f;
  }
  // The rows' vector loops read whole vectors of these: four positions, two uvs.
  const size_t padded = (static_cast<size_t>(w.width) + 3) & ~size_t{3};
  scratch.positionColumns.assign(3 * padded, 0u);
  scratch.uvColumns.assign(2 * padded, 0u);
  for (size_t x = 0; x < static_cast<size_t>(w.width); ++x) {
    std::memcpy(&scratch.positionColumns[3 * x], &scratch.columnX[x], 4);
    std::memcpy(&scratch.uvColumns[2 * x], &scratch.columnU[x], 4);
  }
}

// Four 32-bit lanes, which GCC and Clang lower to SSE2 on x86-64 and NEON on AArch64.
using Lanes = uint32_t __attribute__((vector_size(16)));

Lanes Load(const void* from) {
  Lanes v;
  std::memcpy(&v, from, sizeof v);
  return v;
}
void Store(void* to, Lanes v) {
  std::memcpy(to, &v, sizeof v);
}
uint32_t Bits(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return bits;
}

// One row of packed positions: x from the column words, the job's y, the row's z. Four
// positions are three vectors, x y z x | y z x y | z x y z; each takes the job's y lanes and
// the table's x lanes and the row's z lanes, so no float is computed here.
void PositionRow(unsigned char* out, const GridMeshFloat3* job, const uint32_t* columns, float rowZ,
                 int32_t width) {
  constexpr uint32_t k = ~0u;
  constexpr Lanes y0{0, k, 0, 0}, y1{k, 0, 0, k}, y2{0, 0, k, 0};
  constexpr Lanes z0{0, 0, k, 0}, z1{0, k, 0, 0}, z2{k, 0, 0, k};
  const uint32_t zBits = Bits(rowZ);
  const Lanes z{zBits, zBits, zBits, zBits};
  const Lanes zl0 = z & z0, zl1 = z & z1, zl2 = z & z2;
  const auto* in = reinterpret_cast<const unsigned char*>(job);
  int32_t x = 0;
  for (; x + 4 <= width; x += 4, in += 48, out += 48, columns += 12) {
    Store(out, (Load(in) & y0) | Load(columns) | zl0);
    Store(out + 16, (Load(in + 16) & y1) | Load(columns + 4) | zl1);
    Store(out + 32, (Load(in + 32) & y2) | Load(columns + 8) | zl2);
  }
  for (; x < width; ++x, in += kPositionSize, out += kPositionSize, columns += 3) {
    std::memcpy(out, columns, 4);
    std::memcpy(out + 4, in + 4, 4);
    std::memcpy(out + 8, &zBits, 4);
  }
}

// One row of packed uvs: u from the column words, the row's v; two uvs per vector.
void UvRow(unsigned char* out, const uint32_t* columns, float rowV, int32_t width) {
  const uint32_t vBits = Bits(rowV);
  const Lanes v{0, vBits, 0, vBits};
  int32_t x = 0;
  for (; x + 2 <= width; x += 2, out += 16, columns += 4) Store(out, Load(columns) | v);
  if (x < width) {
    std::memcpy(out, columns, 4);
    std::memcpy(out + 4, &vBits, 4);
  }
}

// The chunk's indices: the mask's, or, without one, a copy of the worker's indices for the
// chunk's shape, which depend on nothing else and are made once per shape.
template <typename Index>
void WriteAllIndices(const HeightMap& map, const ChunkWindow& w, const Apron& a, const Folding& f,
                     bool folds, std::vector<Index>& cache, std::array<int32_t, 7>& cachedShape,
                     const std::vector<uint8_t>& mask, Index* out) {
  const auto slots = static_cast<size_t>(IndexSlots(w));
  if (!map.quadMask.empty()) {
    WriteIndices(w, a, mask.data(), f, folds, out);
    if (HasSkirts(w)) WriteSkirtIndices(w, f, out + Slots(w));
    return;
  }
  const std::array<int32_t, 7> shape{w.width,    w.depth,    f.ratio[0],          f.ratio[1],
                                     f.ratio[2], f.ratio[3], HasSkirts(w) ? 1 : 0};
  if (shape != cachedShape || cache.size() != slots) {
    cache.resize(slots);
    WriteIndices(w, a, static_cast<const uint8_t*>(nullptr), f, folds, cache.data());
    if (HasSkirts(w)) WriteSkirtIndices(w, f, cache.data() + Slots(w));
    cachedShape = shape;
  }
  std::memcpy(out, cache.data(), slots * sizeof(Index));
}

void WriteChunk(const HeightMap& map, const ChunkWindow& w, const Apron& a,
                detail::WorkerScratch& scratch, const ChunkTarget& t, const ChunkOptions& options) {
  Tables(map, w, options.uvs, scratch);
  const Mesh& job = scratch.mesh;
  Cursor positions = Start(t.positions, kPositionSize);
  Cursor normals = Start(t.normals, kNormalSize);
  Cursor uvs = Start(t.uvs, kUvSize);
  for (int32_t z = 0; z < w.depth; ++z) {
    const size_t apronRow = static_cast<size_t>(z + a.near) * static_cast<size_t>(a.width) +
                            static_cast<size_t>(a.left);
    const GridMeshFloat3* jobVertices = job.vertices.data() + apronRow;
    const GridMeshFloat3* jobNormals = job.normals.data() + apronRow;
    const float rowZ = scratch.rowZ[static_cast<size_t>(z)];
    const float rowV = scratch.rowV[static_cast<size_t>(z)];
    if (positions.at != nullptr && positions.step == kPositionSize) {
      // The job's y is h * scale.y; x and z are the whole map's, not the apron grid's. The
      // caller's memory need not be aligned, hence the copies.
      PositionRow(positions.at, jobVertices, scratch.positionColumns.data(), rowZ, w.width);
      positions.at += static_cast<size_t>(w.width) * kPositionSize;
    } else if (positions.at != nullptr) {
      for (int32_t x = 0; x < w.width; ++x, positions.at += positions.step) {
        const GridMeshFloat3 p{scratch.columnX[static_cast<size_t>(x)], jobVertices[x].y, rowZ};
        std::memcpy(positions.at, &p, sizeof p);
      }
    }
    if (normals.at != nullptr) {
      if (normals.step == kNormalSize) {
        std::memcpy(normals.at, jobNormals, static_cast<size_t>(w.width) * kNormalSize);
        normals.at += static_cast<size_t>(w.width) * kNormalSize;
      } else {
        for (int32_t x = 0; x < w.width; ++x, normals.at += normals.step) {
          std::memcpy(normals.at, &jobNormals[x], kNormalSize);
        }
      }
    }
    if (uvs.at != nullptr && uvs.step == kUvSize) {
      UvRow(uvs.at, scratch.uvColumns.data(), rowV, w.width);
      uvs.at += static_cast<size_t>(w.width) * kUvSize;
    } else if (uvs.at != nullptr) {
      for (int32_t x = 0; x < w.width; ++x, uvs.at += uvs.step) {
        const GridMeshFloat2 uv{scratch.columnU[static_cast<size_t>(x)], rowV};
        std::memcpy(uvs.at, &uv, sizeof uv);
      }
    }
  }
  if (HasSkirts(w)) WriteSkirtVertices(w, t);
  if (t.indices == nullptr) return;
  Folding f{};
  bool folds = false;
  for (int e = 0; e < kEdgeCount; ++e) {
    f.ratio[e] = w.neighbourStep[e] > w.step ? w.neighbourStep[e] / w.step : 1;
    folds = folds || f.ratio[e] > 1;
  }
  if (Resolved(w, t.indexFormat) == IndexFormat::kUint16) {
    WriteAllIndices(map, w, a, f, folds, scratch.indices16, scratch.indices16Shape, scratch.mask,
                    static_cast<uint16_t*>(t.indices));
  } else {
    WriteAllIndices(map, w, a, f, folds, scratch.indices32, scratch.indices32Shape, scratch.mask,
                    static_cast<uint32_t*>(t.indices));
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

size_t ChunkStreamBytes(const ChunkWindow& window, size_t elementSize, size_t stride) {
  const int64_t points = Vertices(window);
  if (points <= 0) return 0;
  return static_cast<size_t>(points - 1) * (stride == 0 ? elementSize : stride) + elementSize;
}

size_t ChunkIndexBytes(const ChunkWindow& window, IndexFormat format) {
  if (window.width < 1 || window.depth < 1) return 0;
  const size_t size = Resolved(window, format) == IndexFormat::kUint16 ? 2 : 4;
  return static_cast<size_t>(IndexSlots(window)) * size;
}

ChunkResult MeshChunk(WorkerContext& worker, const HeightMap& map, const ChunkWindow& window,
                      const ChunkTarget& target, const ChunkOptions& options) {
  ChunkResult result;
  result.error = CheckMap(map);
  if (!result.error) result.error = CheckWindow(map, window);
  if (!result.error) result.error = CheckTarget(target, window);
  if (result.error) return result;

  detail::WorkerScratch& scratch = detail::ChunkAccess::Scratch(worker);
  const Apron apron = ApronOf(map, window);
  Gather(map, window, apron, scratch);
  const GridMeshFloat3 scale{map.scale.x * static_cast<float>(window.step), map.scale.y,
                             map.scale.z * static_cast<float>(window.step)};
  const std::span<const uint8_t> mask =
      map.quadMask.empty() ? std::span<const uint8_t>() : std::span<const uint8_t>(scratch.mask);
  const Grid grid{scratch.heights, mask, apron.width, apron.depth, scale};
  // Only the window's points are read back: the range from its first to its last point skips
  // the apron's first and last rows, whose heights the job still reads as neighbours.
  const int32_t first = apron.near * apron.width + apron.left;
  const int32_t end = (apron.near + window.depth - 1) * apron.width + apron.left + window.width;
  result.error =
      detail::BuildOnThisThread(detail::ChunkAccess::Entry(worker), grid, scratch.mesh, {},
                                scratch.drawAll, scratch.run, testing::Range{first, end});
  if (result.error) return result;

  WriteChunk(map, window, apron, scratch, target, options);
  result.vertexCount = static_cast<int32_t>(Vertices(window));
  result.indexCount = static_cast<int32_t>(IndexSlots(window));
  result.indexFormat = Resolved(window, target.indexFormat);
  return result;
}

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
