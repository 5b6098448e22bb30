// Writing a meshed chunk into the caller's buffers: positions and uvs composed from per-column
// words and the job's y, the job's normals, skirts, and the indices. Built with
// -ffp-contract=off, as the job.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "chunk_output.h"

namespace gridmesh::runtime::chunk {
namespace {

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
// job's operations, so each point only copies. One axis's pair of tables:
void Axis(int32_t origin, int32_t count, int32_t step, float scale, int32_t mapCount, ChunkUvs uvs,
          std::vector<float>& coordinate, std::vector<float>& uv) {
  coordinate.resize(static_cast<size_t>(count));
  uv.resize(static_cast<size_t>(count));
  const auto mapSize = static_cast<float>(mapCount);
  const auto chunkSize = static_cast<float>(count - 1);
  for (int32_t k = 0; k < count; ++k) {
    const auto m = static_cast<float>(origin + k * step);
    coordinate[static_cast<size_t>(k)] = m * scale;
    uv[static_cast<size_t>(k)] = uvs == ChunkUvs::kMap ? m / mapSize
                                 : count > 1           ? static_cast<float>(k) / chunkSize
                                                       : 0.0f;
  }
}

void Tables(const HeightMap& map, const ChunkWindow& w, ChunkUvs uvs,
            detail::WorkerScratch& scratch) {
  Axis(w.x0, w.width, w.step, map.scale.x, map.width, uvs, scratch.columnX, scratch.columnU);
  Axis(w.z0, w.depth, w.step, map.scale.z, map.depth, uvs, scratch.rowZ, scratch.rowV);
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

}  // namespace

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

}  // namespace gridmesh::runtime::chunk
