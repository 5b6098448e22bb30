// Chunks of a larger map: every chunk's values equal one job over the whole map bit for bit,
// the buffers a chunk is given are checked, a ring of mixed levels of detail has no crack, and
// the chunk path allocates nothing once warm.
#include <gridmesh/chunks.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "runtime_test_grid.h"

namespace gridmesh::runtime::test {
namespace {

// Built on the first call and then kept, so tests meet workers that earlier tests have used. A
// test that needs workers without a history builds its own Runtime.
Runtime& SharedRuntime() {
  static Runtime runtime(Plugin::Load(PluginPath()));
  return runtime;
}

// Marks bytes that were not written. Zero would not do for the indices, since a quad that is not
// drawn is expected to hold zeros.
constexpr unsigned char kUntouchedByte = 0xA5;

// Caller-owned buffers of one chunk: separate streams, or one interleaved buffer.
struct ChunkBuffers {
  std::vector<GridMeshFloat3> positions;
  std::vector<GridMeshFloat3> normals;
  std::vector<GridMeshFloat2> uvs;
  // Filled only for the interleaved layout; the accessors below tell the two layouts apart by
  // whether this is empty.
  std::vector<InterleavedVertex> interleaved;
  std::vector<unsigned char> indices;
  // Holds raw pointers into the vectors above. Moving a ChunkBuffers keeps them valid, because a
  // moved vector hands over its storage, but the target of a copy still points into the original.
  ChunkTarget target;

  ChunkBuffers(const ChunkWindow& w, bool interleave, IndexFormat format) {
    // Vertices, skirts included.
    const size_t n = ChunkStreamBytes(w, sizeof(GridMeshFloat2)) / sizeof(GridMeshFloat2);
    // Every buffer gets exactly the size the library asks for, with nothing to spare, so a test
    // can take one byte away and expect a refusal.
    indices.assign(ChunkIndexBytes(w, format), kUntouchedByte);
    if (interleave) {
      interleaved.resize(n);
      std::memset(interleaved.data(), kUntouchedByte, n * sizeof(InterleavedVertex));
      target = InterleavedTarget(interleaved.data(), n * sizeof(InterleavedVertex), indices.data(),
                                 indices.size(), format);
      return;
    }
    positions.resize(n);
    normals.resize(n);
    uvs.resize(n);
    std::memset(positions.data(), kUntouchedByte, n * sizeof(GridMeshFloat3));
    std::memset(normals.data(), kUntouchedByte, n * sizeof(GridMeshFloat3));
    std::memset(uvs.data(), kUntouchedByte, n * sizeof(GridMeshFloat2));
    // The last member is the stride, where 0 means packed elements.
    target.positions = {positions.data(), n * sizeof(GridMeshFloat3), 0};
    target.normals = {normals.data(), n * sizeof(GridMeshFloat3), 0};
    target.uvs = {uvs.data(), n * sizeof(GridMeshFloat2), 0};
    target.indices = indices.data();
    target.indexBytes = indices.size();
    target.indexFormat = format;
  }

  GridMeshFloat3 Position(size_t i) const {
    return interleaved.empty() ? positions[i] : interleaved[i].position;
  }
  GridMeshFloat3 Normal(size_t i) const {
    return interleaved.empty() ? normals[i] : interleaved[i].normal;
  }
  GridMeshFloat2 Uv(size_t i) const { return interleaved.empty() ? uvs[i] : interleaved[i].uv; }
  // The format must be the one that was written, as in ChunkResult::indexFormat: kAuto would be
  // read here as 32-bit. memcpy reads the numbers out of a plain byte buffer without regard to
  // alignment.
  uint32_t Index(size_t slot, IndexFormat format) const {
    if (format == IndexFormat::kUint16) {
      uint16_t v;
      std::memcpy(&v, indices.data() + 2 * slot, 2);
      return v;
    }
    uint32_t v;
    std::memcpy(&v, indices.data() + 4 * slot, 4);
    return v;
  }
};

template <class T>
bool Same(const T& a, const T& b) {
  // Compares bytes and not values: 0.0 and -0.0 differ, while a NaN equals a NaN with the same
  // bits. T must have no padding, whose bytes could differ between equal values.
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// A map of random heights and mask, held at a row stride beyond its width whose padding is
// NaN, so a gather that reads past a row shows; and the same map as one whole grid.
struct MapData {
  int32_t width, depth;
  // In samples, not bytes: a map 150 wide has rows 157 apart.
  int64_t stride;
  std::vector<float> strided;
  std::vector<uint16_t> strided16;
  std::vector<uint8_t> stridedMask;
  // A row holds width - 1 quads, so at width 150 the rows are 152 apart and carry 149 mask bytes
  // and 3 of padding.
  int64_t maskStride;
  GridData whole;  // the converted float heights, packed, for the whole-map job

  MapData(int32_t w, int32_t d, bool sixteenBit, float heightScale, float heightOffset)
      : width(w), depth(d), stride(w + 7), maskStride(w + 2) {
    whole = GridData::Random(w, d, 77);
    std::mt19937 rng(5);
    strided.assign(static_cast<size_t>(stride * d), std::nanf(""));
    strided16.assign(static_cast<size_t>(stride * d), 0xFFFF);
    // There is one row of quads fewer than rows of points. The filler 0xEE has its low bit clear,
    // so a quad that took its mask from the padding would come out undrawn and fail the index
    // check.
    stridedMask.assign(static_cast<size_t>(maskStride * (d - 1)), 0xEE);
    for (int32_t z = 0; z < d; ++z) {
      for (int32_t x = 0; x < w; ++x) {
        const size_t packed = static_cast<size_t>(x + z * w);
        const size_t at = static_cast<size_t>(x + z * stride);
        if (sixteenBit) {
          const auto sample = static_cast<uint16_t>(rng());
          strided16[at] = sample;
          // The reference job takes floats only, so it gets the sample already converted. The test
          // then holds only if the chunk path converts each sample to the very same bits.
          whole.heights[packed] = HeightFromUint16(sample, heightScale, heightOffset);
        } else {
          strided[at] = whole.heights[packed];
        }
        // The mask has one byte per quad, so the last column and the last row of points have none.
        if (x + 1 < w && z + 1 < d) {
          stridedMask[static_cast<size_t>(x + z * maskStride)] =
              whole.mask[static_cast<size_t>(x + z * (w - 1))];
        }
      }
    }
    map.width = w;
    map.depth = d;
    map.rowStride = stride;
    map.scale = whole.scale;
    // These are set for float maps too, although the expected heights are then the plain samples:
    // a chunk job that scaled float heights would fail.
    map.heightScale = heightScale;
    map.heightOffset = heightOffset;
    map.quadMask = stridedMask;
    map.maskRowStride = maskStride;
    // A map must carry exactly one kind of sample, so the other array, left at its filler, is not
    // attached.
    if (sixteenBit) {
      map.heights16 = strided16;
    } else {
      map.heights = strided;
    }
  }
  // Views the vectors of this same object, so the map inside a copied MapData would still refer to
  // the original's storage.
  HeightMap map;
};

struct WindowCase {
  const char* name;
  ChunkWindow window;  // a negative x0 or z0 counts from the map's far edge
};

// GoogleTest finds this overload through the argument's namespace and prints the name where it
// would otherwise dump the bytes of the case.
void PrintTo(const WindowCase& c, std::ostream* os) {
  *os << c.name;
}

// Turns a window of the table into map coordinates. An x0 of -17 on a map 150 wide becomes 133, so
// 17 points reach exactly to the last column, 149.
ChunkWindow Placed(const WindowCase& c, int32_t mapWidth, int32_t mapDepth) {
  ChunkWindow w = c.window;
  if (w.x0 < 0) w.x0 += mapWidth;
  if (w.z0 < 0) w.z0 += mapDepth;
  return w;
}

// 150 x 121 makes 18150 points, so even the WholeMap window fits 16-bit indices under kAuto.
constexpr int32_t kMapWidth = 150;
constexpr int32_t kMapDepth = 121;

// Windows one point wide or deep hold no quad: their index count is 0 and only their vertices are
// compared.
const WindowCase kWindows[] = {
    {"NearLeftCorner", {0, 0, 17, 13}},
    {"NearRightCorner", {-17, 0, 17, 13}},
    {"FarLeftCorner", {0, -13, 17, 13}},
    {"FarRightCorner", {-17, -13, 17, 13}},
    {"NearEdge", {40, 0, 33, 20}},
    {"LeftEdge", {0, 50, 20, 33}},
    {"RightEdge", {-20, 50, 20, 33}},
    {"FarEdge", {40, -20, 33, 20}},
    {"Interior", {60, 50, 65, 41}},
    {"OneWideInterior", {70, 30, 1, 25}},
    {"OneDeepInterior", {30, 70, 25, 1}},
    {"OneWideOnTheRightEdge", {-1, 30, 1, 25}},
    {"OneDeepOnTheFarEdge", {30, -1, 25, 1}},
    {"OnePoint", {90, 90, 1, 1}},
    {"OnePointInTheCorner", {-1, -1, 1, 1}},
    {"TwoByTwo", {5, 7, 2, 2}},
    {"WholeMap", {0, 0, kMapWidth, kMapDepth}},
};

// The whole-map job's values at every chunk point; indices as the mask gives them (every quad
// drawn when the map has none), chunk-local.
void ExpectMatchesWholeMap(const ChunkWindow& w, const MapData& data, const Mesh& reference,
                           const ChunkBuffers& out, const ChunkResult& result, ChunkUvs uvs,
                           bool masked = true) {
  // A failed ASSERT leaves this helper only; the calling test goes on with its next case.
  ASSERT_FALSE(result.error) << result.error->message;
  // Counts surface points only, and the lookup below moves one map point per chunk point, so this
  // helper suits windows of step 1 without skirts.
  ASSERT_EQ(result.vertexCount, w.width * w.depth);
  ASSERT_EQ(result.indexCount, 6 * (w.width - 1) * (w.depth - 1));
  // Counts every difference but prints the first three, so that a broken chunk does not flood the
  // log.
  int mismatches = 0;
  for (int32_t z = 0; z < w.depth; ++z) {
    for (int32_t x = 0; x < w.width; ++x) {
      const size_t i = static_cast<size_t>(x + z * w.width);
      // The same point in the whole map's numbering. In the window at (40, 0) that is 33 wide,
      // point (2, 1) is chunk vertex 35 and map vertex 42 + 150 = 192.
      const size_t m = static_cast<size_t>(w.x0 + x + (w.z0 + z) * data.width);
      GridMeshFloat2 uv = reference.uvs[m];
      // Chunk uvs run from 0 to 1 across the window. A window one point wide or deep gets 0 on
      // that axis, which avoids 0 / 0.
      if (uvs == ChunkUvs::kChunk) {
        uv = {w.width > 1 ? static_cast<float>(x) / static_cast<float>(w.width - 1) : 0.0f,
              w.depth > 1 ? static_cast<float>(z) / static_cast<float>(w.depth - 1) : 0.0f};
      }
      const bool same = Same(out.Position(i), reference.vertices[m]) &&
                        Same(out.Normal(i), reference.normals[m]) && Same(out.Uv(i), uv);
      if (!same && ++mismatches <= 3) {
        ADD_FAILURE() << "chunk point (" << x << ", " << z << "), map point (" << w.x0 + x << ", "
                      << w.z0 + z << ") differs from the whole-map job";
      }
    }
  }
  for (int32_t z = 0; z + 1 < w.depth; ++z) {
    for (int32_t x = 0; x + 1 < w.width; ++x) {
      const size_t q = static_cast<size_t>(x + z * (w.width - 1));
      // Only the low bit of a mask byte decides whether the quad is drawn.
      const bool drawn =
          !masked ||
          (data.whole.mask[static_cast<size_t>(w.x0 + x + (w.z0 + z) * (data.width - 1))] & 1) != 0;
      // The corners in the chunk's own numbering. At width 17, quad (2, 1) has a 19, b 20, c 36
      // and d 37.
      const uint32_t a = static_cast<uint32_t>(x + z * w.width), b = a + 1,
                     c = a + static_cast<uint32_t>(w.width), d = c + 1;
      // Two triangles that share the diagonal from a to d, in the winding the library must keep.
      const uint32_t expected[6] = {a, d, b, a, c, d};
      for (size_t k = 0; k < 6; ++k) {
        const uint32_t got = out.Index(6 * q + k, result.indexFormat);
        // A masked quad keeps its six slots and holds zeros in them, which is why the expected
        // index count does not depend on the mask.
        if (got != (drawn ? expected[k] : 0u) && ++mismatches <= 3) {
          ADD_FAILURE() << "quad (" << x << ", " << z << ") slot " << k << " is " << got;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

class SeamlessTest : public ::testing::TestWithParam<WindowCase> {
 protected:
  struct Variant {
    bool sixteenBit;
    bool interleave;
    IndexFormat format;
    ChunkUvs uvs;
    bool masked;
  };
};

TEST_P(SeamlessTest, ChunkEqualsTheWholeMapJobBitForBit) {
  // A selection, not every combination: both sample types, both layouts and both kinds of uv
  // appear, each sample type with and without a mask.
  const Variant variants[] = {
      {false, false, IndexFormat::kAuto, ChunkUvs::kMap, true},
      {false, true, IndexFormat::kUint32, ChunkUvs::kChunk, true},
      {true, false, IndexFormat::kUint32, ChunkUvs::kMap, true},
      {true, true, IndexFormat::kAuto, ChunkUvs::kMap, true},
      {false, false, IndexFormat::kAuto, ChunkUvs::kMap, false},
      {true, false, IndexFormat::kUint32, ChunkUvs::kChunk, false},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(std::string(v.sixteenBit ? "uint16" : "float") +
                 (v.interleave ? ", interleaved" : ", streams") +
                 (v.masked ? ", masked" : ", no mask"));
    MapData data(kMapWidth, kMapDepth, v.sixteenBit, 0.0625f, -1000.5f);
    Grid whole = data.whole.grid();
    // Clears the mask on both sides, so that the reference and the chunk describe the same map.
    if (!v.masked) whole.quadMask = data.map.quadMask = {};
    Mesh reference;
    ASSERT_FALSE(SharedRuntime().Build(whole, reference));
    const ChunkWindow w = Placed(GetParam(), kMapWidth, kMapDepth);
    ChunkBuffers out(w, v.interleave, v.format);
    ChunkResult result;
    // MeshChunk needs a WorkerContext, which the body gets from ForEach; one item means one chunk.
    // The result is read right after the call, so the body must have finished by then.
    SharedRuntime().ForEach(
        1,
        [&](int64_t, WorkerContext& worker) {
          result = MeshChunk(worker, data.map, w, out.target, {v.uvs});
        },
        1);
    // 65536 vertices still fit 16 bits, because the highest index is then 65535.
    const IndexFormat written = v.format != IndexFormat::kAuto ? v.format
                                : w.width * w.depth <= 65536   ? IndexFormat::kUint16
                                                               : IndexFormat::kUint32;
    EXPECT_EQ(result.indexFormat, written);
    ExpectMatchesWholeMap(w, data, reference, out, result, v.uvs, v.masked);
  }
}

// The generator's names become part of the test names, so the names in kWindows must be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Windows, SeamlessTest, ::testing::ValuesIn(kWindows),
                         [](const auto& info) { return std::string(info.param.name); });

// Every window of the table at once on the pool, and a grid of chunks that tiles the map.
TEST(MeshChunks, ChunksOnThePoolEqualTheWholeMap) {
  const MapData data(kMapWidth, kMapDepth, false, 1.0f, 0.0f);
  Mesh reference;
  ASSERT_FALSE(SharedRuntime().Build(data.whole.grid(), reference));
  std::vector<ChunkWindow> windows;
  for (const WindowCase& c : kWindows) windows.push_back(Placed(c, kMapWidth, kMapDepth));
  // Chunks of 33 x 33 points sharing their edges, the last ones cut by the map's edge.
  for (int32_t z0 = 0; z0 + 1 < kMapDepth; z0 += 32) {
    for (int32_t x0 = 0; x0 + 1 < kMapWidth; x0 += 32) {
      // The tiles start 32 apart and are 33 points wide, so neighbours share a line of points. The
      // last column starts at 128 and keeps 150 - 128 = 22 points, the last row at 96 keeps 25.
      // With the table that makes 17 + 20 = 37 chunks.
      windows.push_back({x0, z0, std::min(33, kMapWidth - x0), std::min(33, kMapDepth - z0)});
    }
  }
  std::vector<ChunkBuffers> buffers;
  std::vector<ChunkJob> jobs;
  // The jobs hold pointers into these buffers; reserving first means that none is moved while the
  // list grows.
  buffers.reserve(windows.size());
  for (const ChunkWindow& w : windows) {
    buffers.emplace_back(w, false, IndexFormat::kAuto);
    jobs.push_back({w, buffers.back().target});
  }
  std::vector<ChunkResult> results(jobs.size());
  // MeshChunks returns how many chunks failed.
  EXPECT_EQ(MeshChunks(SharedRuntime(), data.map, jobs, results, {}, 4), 0);
  for (size_t j = 0; j < jobs.size(); ++j) {
    SCOPED_TRACE("chunk " + std::to_string(j));
    ExpectMatchesWholeMap(windows[j], data, reference, buffers[j], results[j], ChunkUvs::kMap);
  }
}

// Without a mask a worker copies the indices of the last chunk shape it meshed: chunks of new
// and of earlier shapes, index sizes, folds and skirts, one after the other on one worker (a
// masked one between), write what each writes on a worker that never meshed anything.
TEST(MeshChunks, EachShapeAfterAnotherOnOneWorkerWritesWhatAFreshWorkerDoes) {
  MapData masked(kMapWidth, kMapDepth, false, 1.0f, 0.0f);
  MapData plain(kMapWidth, kMapDepth, false, 1.0f, 0.0f);
  // Both maps are built alike, so the mask is the only difference between them.
  plain.map.quadMask = {};
  struct Step {
    ChunkWindow window;
    IndexFormat format;
    bool masked;
  };
  // The first edge is folded to step 2 and the last to step 4. The window runs from 32 to 48 on
  // both axes, multiples of both steps, so each folded edge begins and ends on a point of its
  // neighbour.
  const ChunkWindow folded{32, 32, 17, 17, 1, {2, 0, 0, 4}, 0.0f};
  ChunkWindow skirted = folded;
  skirted.skirtDepth = 3.0f;
  // Each step changes little from an earlier one. 17 x 13 and 13 x 17 both have 221 vertices and
  // 1152 indices, so indices reused by count alone would be wrong. The second step changes only
  // the index size, the fourth only moves the window, and later ones add folds, skirts or a mask.
  const Step steps[] = {
      {{40, 32, 17, 13}, IndexFormat::kAuto, false},
      {{40, 32, 17, 13}, IndexFormat::kUint32, false},
      {{8, 16, 13, 17}, IndexFormat::kAuto, false},
      {{56, 48, 17, 13}, IndexFormat::kAuto, false},
      {folded, IndexFormat::kAuto, false},
      {skirted, IndexFormat::kAuto, false},
      {{32, 32, 17, 17, 1, {0, 0, 0, 0}, 3.0f}, IndexFormat::kAuto, false},
      {skirted, IndexFormat::kUint32, false},
      {{40, 32, 17, 13}, IndexFormat::kAuto, true},
      {{40, 32, 17, 13}, IndexFormat::kAuto, false},
      {folded, IndexFormat::kAuto, false},
  };
  std::vector<ChunkBuffers> seen, fresh;
  for (const Step& step : steps) {
    seen.emplace_back(step.window, false, step.format);
    fresh.emplace_back(step.window, false, step.format);
  }
  bool failed = false;
  // All steps run inside one item, so one worker meshes them in order and carries its scratch from
  // each to the next.
  SharedRuntime().ForEach(
      1,
      [&](int64_t, WorkerContext& worker) {
        for (size_t k = 0; k < std::size(steps); ++k) {
          const HeightMap& map = steps[k].masked ? masked.map : plain.map;
          // Collects failures without leaving the loop; the ASSERT follows outside, on the test's
          // own thread.
          failed |= bool(MeshChunk(worker, map, steps[k].window, seen[k].target).error);
        }
      },
      1);
  ASSERT_FALSE(failed);
  for (size_t k = 0; k < std::size(steps); ++k) {
    SCOPED_TRACE("step " + std::to_string(k));
    // A new Runtime for each step, so that its worker has no earlier shape to copy from.
    Runtime runtime(Plugin::Load(PluginPath()));
    ChunkResult result;
    runtime.ForEach(
        1,
        [&](int64_t, WorkerContext& worker) {
          const HeightMap& map = steps[k].masked ? masked.map : plain.map;
          result = MeshChunk(worker, map, steps[k].window, fresh[k].target);
        },
        1);
    ASSERT_FALSE(result.error) << result.error->message;
    EXPECT_TRUE(SameBits(seen[k].positions, fresh[k].positions) &&
                SameBits(seen[k].normals, fresh[k].normals) && SameBits(seen[k].uvs, fresh[k].uvs));
    // Compares whole buffers, skirts included. Both began with the same filler, so an index that
    // only one of the two runs wrote shows too.
    EXPECT_TRUE(SameBits(seen[k].indices, fresh[k].indices));
  }
}

// ---- What the chunk call refuses ----

struct RefusalCase {
  const char* name;
  ChunkWindow window;
  // Breaks one thing in a sound target or map, or does nothing where the window itself is the
  // fault. It is a plain function pointer, so the lambdas in the table cannot capture anything.
  void (*spoil)(ChunkTarget& target, HeightMap& map);
  const char* message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class ChunkRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ChunkRefusalTest, RefusesWithAnErrorAndWritesNothing) {
  const RefusalCase& c = GetParam();
  // Large enough to hold the 257 x 256 window, which must be refused for its index format and not
  // for its place.
  MapData data(300, 260, false, 1.0f, 0.0f);
  ChunkBuffers out(c.window, false, IndexFormat::kUint32);
  // Taken before the call as the record of the filler bytes. Only its vectors are compared, since
  // its target still points into out.
  const ChunkBuffers untouched = out;
  ChunkTarget target = out.target;
  c.spoil(target, data.map);
  ChunkResult result;
  SharedRuntime().ForEach(
      1,
      [&](int64_t, WorkerContext& worker) {
        result = MeshChunk(worker, data.map, c.window, target);
      },
      1);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->typeName, GRIDMESH_ARGUMENT_EXCEPTION);
  EXPECT_EQ(result.error->message, c.message);
  EXPECT_EQ(result.vertexCount, 0);
  // The refusal must come before the first write: every buffer, also those that were large enough,
  // must still hold its filler.
  EXPECT_TRUE(SameBits(out.positions, untouched.positions) &&
              SameBits(out.normals, untouched.normals) && SameBits(out.uvs, untouched.uvs) &&
              SameBits(out.indices, untouched.indices));
}

// The numbers in the messages follow from the windows. 9 x 9 positions take 81 * 12 = 972 bytes,
// and 1404 with the 36 skirt vertices; 4 x 3 quads take 12 * 6 * 4 = 288 bytes of 32-bit indices.
// 255 x 256 points alone would fit 16 bits, but 2 * (255 + 256) skirt vertices bring them to
// 66302. 26 points at step 4 from 200 end at 300, one past the last column. 260 rows at stride 307
// need 259 * 307 + 300 = 79813 samples, as the last row needs no padding.
INSTANTIATE_TEST_SUITE_P(
    Targets, ChunkRefusalTest,
    ::testing::Values(
        RefusalCase{"PositionsOneByteShort",
                    {0, 0, 9, 9},
                    [](ChunkTarget& t, HeightMap&) { t.positions.bytes -= 1; },
                    "positions holds 971 bytes, but the 9 x 9 chunk at (0, 0) step 1 needs 972; "
                    "give it a larger buffer."},
        RefusalCase{"UvStrideBelowItsElement",
                    {0, 0, 9, 9},
                    [](ChunkTarget& t, HeightMap&) { t.uvs.stride = 4; },
                    "uvs has a stride of 4 bytes, below its element's 8; pass at least that, or 0 "
                    "for packed."},
        RefusalCase{"IndicesShort",
                    {10, 10, 5, 4},
                    [](ChunkTarget& t, HeightMap&) { t.indexBytes = 100; },
                    "indices holds 100 bytes, but the 5 x 4 chunk at (10, 10) step 1 needs 288; "
                    "give it a larger buffer."},
        RefusalCase{"SixteenBitIndicesForMoreThan65536Points",
                    {0, 0, 257, 256},
                    [](ChunkTarget& t, HeightMap&) { t.indexFormat = IndexFormat::kUint16; },
                    "the 257 x 256 chunk at (0, 0) step 1 has 65792 vertices, more than 16-bit "
                    "indices reach; use kUint32 or kAuto."},
        RefusalCase{"SixteenBitIndicesForSkirtsPast65536",
                    {0, 0, 255, 256, 1, {}, 2.0f},
                    [](ChunkTarget& t, HeightMap&) { t.indexFormat = IndexFormat::kUint16; },
                    "the 255 x 256 chunk at (0, 0) step 1 has 66302 vertices, more than 16-bit "
                    "indices reach; use kUint32 or kAuto."},
        RefusalCase{"NegativeSkirt",
                    {0, 0, 4, 4, 1, {}, -1.0f},
                    [](ChunkTarget&, HeightMap&) {},
                    "the 4 x 4 chunk at (0, 0) step 1 has a skirt depth of -1.000000; pass 0 for "
                    "no skirts or a positive depth."},
        RefusalCase{"SkirtVerticesNeedRoom",
                    {0, 0, 9, 9, 1, {}, 3.0f},
                    [](ChunkTarget& t, HeightMap&) { t.normals.bytes = 81 * 12; },
                    "normals holds 972 bytes, but the 9 x 9 chunk at (0, 0) step 1 needs 1404; "
                    "give it a larger buffer."},
        RefusalCase{"WindowPastTheMap",
                    {290, 0, 11, 4},
                    [](ChunkTarget&, HeightMap&) {},
                    "the 11 x 4 chunk at (290, 0) step 1 reaches outside the 300 x 260 map; keep "
                    "its points inside."},
        RefusalCase{"StepWindowPastTheMap",
                    {200, 0, 26, 4, 4},
                    [](ChunkTarget&, HeightMap&) {},
                    "the 26 x 4 chunk at (200, 0) step 4 reaches outside the 300 x 260 map; keep "
                    "its points inside."},
        RefusalCase{"StitchToAMisalignedNeighbour",
                    {2, 0, 9, 9, 1, {0, 0, 4, 0}},
                    [](ChunkTarget&, HeightMap&) {},
                    "the 9 x 9 chunk at (2, 0) step 1 cannot be stitched to a neighbour of step 4 "
                    "on edge 2: that step must be a multiple of the chunk's and the edge must "
                    "begin and end on the neighbour's points."},
        RefusalCase{"MapRowStrideBelowWidth",
                    {0, 0, 3, 3},
                    [](ChunkTarget&, HeightMap& m) { m.rowStride = 299; },
                    "the height map's row stride 299 is below its width 300; pass at least the "
                    "width, or 0 for it."},
        RefusalCase{"MapShorterThanItsRows",
                    {0, 0, 3, 3},
                    [](ChunkTarget&, HeightMap& m) { m.heights = m.heights.first(1000); },
                    "the height map holds 1000 samples, but 260 rows of 300 at stride 307 need "
                    "79813."},
        RefusalCase{"BothSampleKinds",
                    {0, 0, 3, 3},
                    [](ChunkTarget&, HeightMap& m) {
                      // Makes heights16 non-empty while heights is still set. The contents do not
                      // matter, as the call must be refused for having both.
                      m.heights16 = std::span<const uint16_t>(
                          reinterpret_cast<const uint16_t*>(m.heights.data()), 4);
                    },
                    "the height map needs exactly one of heights (float) and heights16 (uint16); "
                    "set one."}),
    [](const auto& info) { return std::string(info.param.name); });

// One chunk with too small a buffer fails; the others finish and say so.
TEST(MeshChunks, OneFailureDoesNotStopTheOthers) {
  const MapData data(kMapWidth, kMapDepth, false, 1.0f, 0.0f);
  Mesh reference;
  ASSERT_FALSE(SharedRuntime().Build(data.whole.grid(), reference));
  std::vector<ChunkWindow> windows;
  // The chunks lie along a diagonal, each beginning at the last point of the one before; the last
  // covers x 110 to 120 and z 99 to 108, inside the map.
  for (int k = 0; k < 12; ++k) windows.push_back({k * 10, k * 9, 11, 10});
  std::vector<ChunkBuffers> buffers;
  std::vector<ChunkJob> jobs;
  buffers.reserve(windows.size());
  for (const ChunkWindow& w : windows) {
    buffers.emplace_back(w, true, IndexFormat::kAuto);
    jobs.push_back({w, buffers.back().target});
  }
  // Takes away one 16-bit index: 10 x 9 quads need 90 * 6 * 2 = 1080 bytes, and 1078 remain.
  jobs[5].target.indexBytes -= 2;
  std::vector<ChunkResult> results(jobs.size());
  EXPECT_EQ(MeshChunks(SharedRuntime(), data.map, jobs, results, {}, 3), 1);
  for (size_t j = 0; j < jobs.size(); ++j) {
    SCOPED_TRACE("chunk " + std::to_string(j));
    if (j == 5) {
      ASSERT_TRUE(results[j].error);
      EXPECT_EQ(results[j].error->message,
                "indices holds 1078 bytes, but the 11 x 10 chunk at (50, 45) step 1 needs 1080; "
                "give it a larger buffer.");
      continue;
    }
    ExpectMatchesWholeMap(windows[j], data, reference, buffers[j], results[j], ChunkUvs::kMap);
  }
}

// Once the worker's scratch has grown to the largest chunk, meshing allocates nothing, in this
// call of ForEach and in the next, with a mask and without (the indices copied by shape).
TEST(MeshChunks, NoHeapAllocationPerChunkAfterWarmUp) {
  MapData data(kMapWidth, kMapDepth, true, 0.5f, 3.0f);
  const ChunkWindow windows[] = {
      {0, 0, 65, 65}, {64, 0, 65, 65}, {10, 20, 33, 17}, {0, 55, 65, 65}};
  std::vector<ChunkBuffers> buffers;
  for (const ChunkWindow& w : windows) buffers.emplace_back(w, false, IndexFormat::kAuto);
  // Calls 0 and 1 run with the mask, 2 and 3 without. Only the even calls warm up first, so the
  // odd ones also need the scratch to survive from one ForEach to the next.
  for (int call = 0; call < 4; ++call) {
    if (call == 2) data.map.quadMask = {};
    // Starts at -1, so a body that did not run cannot pass for one without allocations.
    int64_t allocations = -1;
    bool failed = false;
    SharedRuntime().ForEach(
        1,
        [&](int64_t, WorkerContext& worker) {
          for (size_t k = 0; call % 2 == 0 && k < std::size(windows); ++k) {
            failed |= bool(MeshChunk(worker, data.map, windows[k], buffers[k].target).error);
          }
          // The counter belongs to the thread, so it must start and stop inside the body, on the
          // worker that meshes. What ForEach allocates around the body is not counted.
          StartCountingAllocations();
          for (int round = 0; round < 3; ++round) {
            for (size_t k = 0; k < std::size(windows); ++k) {
              failed |= bool(MeshChunk(worker, data.map, windows[k], buffers[k].target).error);
            }
          }
          allocations = StopCountingAllocations();
        },
        1);
    EXPECT_FALSE(failed);
    EXPECT_EQ(allocations, 0) << "ForEach call " << call;
  }
}

// ---- Levels of detail ----

// A ring of chunks around a centre at full detail, each ring out at twice the step of the one
// inside it, every edge towards a coarser neighbour stitched; the largest gap between
// neighbouring chunks' borders is measured.
struct Ring {
  static constexpr int kChunks = 7;      // per side
  static constexpr int32_t kQuads = 16;  // map quads per chunk side
  // 7 * 16 + 1 = 113 points per side, the last chunk's closing line of points included.
  static constexpr int32_t kSize = kChunks * kQuads + 1;

  static int32_t StepOf(int cx, int cz) {
    // The larger of the two distances from the centre chunk (3, 3), which makes the rings square.
    // Chunk (5, 4) is in ring 2 and has step 4.
    const int ring = std::max(std::abs(cx - kChunks / 2), std::abs(cz - kChunks / 2));
    // The steps are 1, 2, 4 and 8, so side neighbours differ by a factor of 2 at most. Each step
    // divides the 16 quads of a side; a chunk of step 8 has 3 points per side.
    return 1 << std::min(ring, 3);
  }
};

struct Vec {
  double x, y, z;
};

Vec ToVec(const GridMeshFloat3& p) {
  return {p.x, p.y, p.z};
}

double DistanceToSegment(Vec p, Vec a, Vec b) {
  const Vec ab{b.x - a.x, b.y - a.y, b.z - a.z};
  const Vec ap{p.x - a.x, p.y - a.y, p.z - a.z};
  const double len = ab.x * ab.x + ab.y * ab.y + ab.z * ab.z;
  // The projection of p onto the line through a and b, as a fraction of the segment. A segment of
  // no length takes 0, which measures to a and avoids a division by zero.
  double t = len > 0 ? (ap.x * ab.x + ap.y * ab.y + ap.z * ab.z) / len : 0;
  // Clamping makes a point beyond an end measure to that end. For a segment from (0, 0, 0) to (4,
  // 0, 0) and p (7, 4, 0), t is 1.75, becomes 1, and the distance is 5.
  t = std::max(0.0, std::min(1.0, t));
  const Vec c{a.x + t * ab.x, a.y + t * ab.y, a.z + t * ab.z};
  return std::sqrt((p.x - c.x) * (p.x - c.x) + (p.y - c.y) * (p.y - c.y) +
                   (p.z - c.z) * (p.z - c.z));
}

// The border edges of one chunk on edge e: edges of its non-degenerate triangles that no other
// of its triangles shares and whose ends both lie on that edge.
std::vector<std::pair<Vec, Vec>> BorderEdges(const ChunkWindow& w, const ChunkBuffers& out,
                                             IndexFormat format, int e) {
  std::map<std::pair<uint32_t, uint32_t>, int> uses;
  // Covers the surface quads only; the skirt triangles come after them in the index buffer.
  const size_t slots = 6 * static_cast<size_t>(w.width - 1) * static_cast<size_t>(w.depth - 1);
  for (size_t t = 0; t < slots; t += 3) {
    const uint32_t v[3] = {out.Index(t, format), out.Index(t + 1, format),
                           out.Index(t + 2, format)};
    // Folded and undrawn quads leave triangles with a repeated vertex. They cover nothing, and
    // their edges would upset the counts below.
    if (v[0] == v[1] || v[1] == v[2] || v[0] == v[2]) continue;
    for (int k = 0; k < 3; ++k) {
      const uint32_t a = v[k], b = v[(k + 1) % 3];
      // The smaller index goes first, so two triangles that run along an edge in opposite
      // directions count as users of the same edge.
      ++uses[{std::min(a, b), std::max(a, b)}];
    }
  }
  auto onEdge = [&](uint32_t i) {
    const int32_t x = static_cast<int32_t>(i) % w.width, z = static_cast<int32_t>(i) / w.width;
    switch (e) {
      case kEdgeLeft:
        return x == 0;
      case kEdgeRight:
        return x == w.width - 1;
      case kEdgeNear:
        return z == 0;
      default:
        return z == w.depth - 1;
    }
  };
  std::vector<std::pair<Vec, Vec>> edges;
  for (const auto& [edge, count] : uses) {
    // An edge used once is on the outline of the mesh. Requiring both ends on side e then picks
    // that one side.
    if (count == 1 && onEdge(edge.first) && onEdge(edge.second)) {
      edges.push_back({ToVec(out.Position(edge.first)), ToVec(out.Position(edge.second))});
    }
  }
  return edges;
}

// The largest distance from the ends and middle of a border edge of one chunk to the nearest
// border edge of its neighbour, over every shared border of the ring.
double LargestGap(bool stitch) {
  MapData data(Ring::kSize, Ring::kSize, false, 1.0f, 0.0f);
  // Without a mask every quad is drawn, so a gap can come only from the change of detail and not
  // from a hole.
  data.map.quadMask = {};
  std::vector<ChunkWindow> windows;
  for (int cz = 0; cz < Ring::kChunks; ++cz) {
    for (int cx = 0; cx < Ring::kChunks; ++cx) {
      const int32_t step = Ring::StepOf(cx, cz);
      ChunkWindow w{cx * Ring::kQuads, cz * Ring::kQuads, Ring::kQuads / step + 1,
                    Ring::kQuads / step + 1, step};
      // The step of each neighbour is passed whether it is finer, equal or coarser; 0 stands for
      // the outer border of the ring, where there is no neighbour.
      if (stitch) {
        w.neighbourStep[kEdgeLeft] = cx > 0 ? Ring::StepOf(cx - 1, cz) : 0;
        w.neighbourStep[kEdgeRight] = cx + 1 < Ring::kChunks ? Ring::StepOf(cx + 1, cz) : 0;
        w.neighbourStep[kEdgeNear] = cz > 0 ? Ring::StepOf(cx, cz - 1) : 0;
        w.neighbourStep[kEdgeFar] = cz + 1 < Ring::kChunks ? Ring::StepOf(cx, cz + 1) : 0;
      }
      windows.push_back(w);
    }
  }
  std::vector<ChunkBuffers> buffers;
  std::vector<ChunkJob> jobs;
  buffers.reserve(windows.size());
  for (const ChunkWindow& w : windows) {
    buffers.emplace_back(w, false, IndexFormat::kUint32);
    jobs.push_back({w, buffers.back().target});
  }
  std::vector<ChunkResult> results(jobs.size());
  EXPECT_EQ(MeshChunks(SharedRuntime(), data.map, jobs, results, {}, 4), 0);

  double largest = 0;
  for (int cz = 0; cz < Ring::kChunks; ++cz) {
    for (int cx = 0; cx < Ring::kChunks; ++cx) {
      // Right and far neighbours; each shared border is measured from both sides.
      const std::pair<int, int> pairs[2][2] = {{{cx + 1, cz}, {kEdgeRight, kEdgeLeft}},
                                               {{cx, cz + 1}, {kEdgeFar, kEdgeNear}}};
      // Looking only right and far visits each shared border once: 2 * 6 * 7 = 84 in all.
      for (const auto& [neighbour, edges] : pairs) {
        if (neighbour.first >= Ring::kChunks || neighbour.second >= Ring::kChunks) continue;
        const size_t a = static_cast<size_t>(cx + cz * Ring::kChunks);
        const size_t b = static_cast<size_t>(neighbour.first + neighbour.second * Ring::kChunks);
        const auto mine = BorderEdges(windows[a], buffers[a], IndexFormat::kUint32, edges.first);
        const auto theirs = BorderEdges(windows[b], buffers[b], IndexFormat::kUint32, edges.second);
        // An empty side would spoil the measure: with no edges to take points from, that direction
        // would add no gap at all.
        EXPECT_FALSE(mine.empty() || theirs.empty());
        // Measures both ways, because a point of the finer chunk may stand off the coarser chunk's
        // straight edge even where the coarser chunk's own end points meet the finer ones.
        for (const auto& [from, to] : {std::pair{mine, theirs}, std::pair{theirs, mine}}) {
          for (const auto& [p, q] : from) {
            const Vec mid{(p.x + q.x) / 2, (p.y + q.y) / 2, (p.z + q.z) / 2};
            for (const Vec& point : {p, q, mid}) {
              double nearest = INFINITY;
              for (const auto& [s, t] : to)
                nearest = std::min(nearest, DistanceToSegment(point, s, t));
              largest = std::max(largest, nearest);
            }
          }
        }
      }
    }
  }
  return largest;
}

// ---- Skirts ----

Vec Cross(Vec a, Vec b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
Vec Minus(Vec a, Vec b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}

TEST(Skirts, HangFromEveryEdgeAndFaceOutwards) {
  const MapData data(kMapWidth, kMapDepth, false, 1.0f, 0.0f);
  for (const bool stitched : {false, true}) {
    ChunkWindow w{20, 32, 9, 7, 1, {0, 0, 0, 0}, 50.0f};
    // The left edge runs over z 32 to 38 and the far edge over x 20 to 28, so both begin and end
    // on points of a neighbour of step 2.
    if (stitched) w.neighbourStep[kEdgeLeft] = w.neighbourStep[kEdgeFar] = 2;
    SCOPED_TRACE(stitched ? "stitched" : "plain");
    ChunkBuffers out(w, false, IndexFormat::kAuto);
    ChunkResult result;
    SharedRuntime().ForEach(
        1,
        [&](int64_t, WorkerContext& worker) {
          result = MeshChunk(worker, data.map, w, out.target);
        },
        1);
    ASSERT_FALSE(result.error) << result.error->message;
    // 63 surface points and 32 skirt vertices. A corner lies on two edges and so has two skirt
    // vertices.
    ASSERT_EQ(result.vertexCount, 9 * 7 + 2 * (9 + 7));
    // 288 surface indices and 168 for the 28 edge segments, two triangles each. Folding does not
    // change the count.
    ASSERT_EQ(result.indexCount, 6 * 8 * 6 + 6 * (2 * 8 + 2 * 6));
    // Skirt vertex k of each edge: the edge point's vertex, lowered by the depth.
    struct Edge {
      int e, count;
      Vec outward;
    };
    // The order matters: both loops below walk the skirt vertices and the skirt indices in this
    // sequence of edges.
    const Edge edges[] = {{kEdgeLeft, 7, {-1, 0, 0}},
                          {kEdgeRight, 7, {1, 0, 0}},
                          {kEdgeNear, 9, {0, 0, -1}},
                          {kEdgeFar, 9, {0, 0, 1}}};
    size_t skirt = 9 * 7;
    for (const Edge& edge : edges) {
      for (int k = 0; k < edge.count; ++k, ++skirt) {
        const int x = edge.e == kEdgeLeft ? 0 : edge.e == kEdgeRight ? 8 : k;
        const int z = edge.e == kEdgeNear ? 0 : edge.e == kEdgeFar ? 6 : k;
        const size_t i = static_cast<size_t>(x + z * 9);
        GridMeshFloat3 lowered = out.Position(i);
        // Subtracts in float, so that the result can match the library's own bit for bit.
        lowered.y = lowered.y - 50.0f;
        EXPECT_TRUE(Same(out.Position(skirt), lowered) && Same(out.Normal(skirt), out.Normal(i)) &&
                    Same(out.Uv(skirt), out.Uv(i)))
            << "edge " << edge.e << " point " << k;
      }
    }
    // Each skirt triangle is a vertical wall facing out of the chunk, or degenerate where an
    // edge is folded.
    size_t slot = 6 * 8 * 6;
    // Counts the triangles that have an area. Plain, the 28 segments give 56; stitched, 3 + 6 + 8
    // + 4 = 21 segments give 42.
    int walls = 0;
    for (const Edge& edge : edges) {
      for (int k = 0; k + 1 < edge.count; ++k) {
        for (int t = 0; t < 2; ++t, slot += 3) {
          const Vec a = ToVec(out.Position(out.Index(slot, result.indexFormat)));
          const Vec b = ToVec(out.Position(out.Index(slot + 1, result.indexFormat)));
          const Vec c = ToVec(out.Position(out.Index(slot + 2, result.indexFormat)));
          // The direction of this product follows from the order of the corners, so it shows which
          // way the winding faces.
          const Vec n = Cross(Minus(b, a), Minus(c, a));
          // A repeated corner gives exactly zero on all three axes, so no tolerance is needed.
          if (n.x == 0 && n.y == 0 && n.z == 0) continue;
          ++walls;
          // A skirt vertex shares x and z with the point above it, so the wall is upright and its
          // normal has no y part.
          EXPECT_EQ(n.y, 0.0) << "edge " << edge.e << " segment " << k;
          EXPECT_GT(n.x * edge.outward.x + n.z * edge.outward.z, 0.0)
              << "edge " << edge.e << " segment " << k;
        }
      }
    }
    // Folding the left edge (7 points) and the far edge (9) onto every 2nd point leaves half
    // of their segments' walls.
    EXPECT_EQ(walls, stitched ? 2 * (3 + 8 + 6 + 4) : 2 * (6 + 6 + 8 + 8));
  }
}

// Along each shared border of an unstitched ring of mixed levels, the largest height of crack
// between the two chunks' edges that the higher chunk's skirt leaves open.
double LargestUncoveredCrack(float skirtDepth) {
  MapData data(Ring::kSize, Ring::kSize, false, 1.0f, 0.0f);
  data.map.quadMask = {};
  std::vector<ChunkWindow> windows;
  for (int cz = 0; cz < Ring::kChunks; ++cz) {
    for (int cx = 0; cx < Ring::kChunks; ++cx) {
      const int32_t step = Ring::StepOf(cx, cz);
      // All neighbour steps stay 0, so no edge is folded and the cracks between levels remain for
      // the skirts to hide.
      windows.push_back({cx * Ring::kQuads,
                         cz * Ring::kQuads,
                         Ring::kQuads / step + 1,
                         Ring::kQuads / step + 1,
                         step,
                         {0, 0, 0, 0},
                         skirtDepth});
    }
  }
  std::vector<ChunkBuffers> buffers;
  std::vector<ChunkJob> jobs;
  buffers.reserve(windows.size());
  for (const ChunkWindow& w : windows) {
    buffers.emplace_back(w, false, IndexFormat::kUint32);
    jobs.push_back({w, buffers.back().target});
  }
  std::vector<ChunkResult> results(jobs.size());
  EXPECT_EQ(MeshChunks(SharedRuntime(), data.map, jobs, results, {}, 4), 0);

  // A chunk's edge e as (position along the border, top y, skirt bottom y).
  struct Sample {
    double along, top, bottom;
  };
  // Reads one side of a chunk from its vertex buffer, pairing each edge point with the skirt
  // vertex that hangs below it.
  auto edgeOf = [&](size_t c, int e) {
    const ChunkWindow& w = windows[c];
    const ChunkBuffers& out = buffers[c];
    const bool byZ = e == kEdgeLeft || e == kEdgeRight;
    const int32_t count = byZ ? w.depth : w.width;
    // Skirt vertices follow the surface points, edge after edge, so the lengths of the edges
    // numbered before e are skipped. In a 5 x 5 chunk, the edge numbered 2 starts at 25 + 5 + 5 =
    // 35. This relies on the edge constants being numbered in the order of the skirts.
    size_t skirt = static_cast<size_t>(w.width) * static_cast<size_t>(w.depth);
    for (int before = 0; before < e; ++before) {
      skirt += static_cast<size_t>(before == kEdgeLeft || before == kEdgeRight ? w.depth : w.width);
    }
    std::vector<Sample> samples;
    for (int32_t k = 0; k < count; ++k) {
      const int32_t x = e == kEdgeLeft ? 0 : e == kEdgeRight ? w.width - 1 : k;
      const int32_t z = e == kEdgeNear ? 0 : e == kEdgeFar ? w.depth - 1 : k;
      const GridMeshFloat3 top = out.Position(static_cast<size_t>(x + z * w.width));
      const GridMeshFloat3 bottom = out.Position(skirt + static_cast<size_t>(k));
      samples.push_back({byZ ? top.z : top.x, top.y, bottom.y});
    }
    return samples;
  };
  // Height of an edge at any position, by straight interpolation between two samples, as the drawn
  // triangles have it. With tops 2 at 0 and 6 at 4, position 1 gives 3. The samples must be in
  // ascending order; a position outside them takes the last sample.
  auto at = [](const std::vector<Sample>& line, double along, bool bottom) {
    for (size_t k = 0; k + 1 < line.size(); ++k) {
      if (along >= line[k].along && along <= line[k + 1].along) {
        const double t = (along - line[k].along) / (line[k + 1].along - line[k].along);
        const double a = bottom ? line[k].bottom : line[k].top;
        const double b = bottom ? line[k + 1].bottom : line[k + 1].top;
        return a + t * (b - a);
      }
    }
    return bottom ? line.back().bottom : line.back().top;
  };
  double largest = 0;
  for (int cz = 0; cz < Ring::kChunks; ++cz) {
    for (int cx = 0; cx < Ring::kChunks; ++cx) {
      const size_t a = static_cast<size_t>(cx + cz * Ring::kChunks);
      // The same two directions as in LargestGap, so each shared border is measured once.
      const std::pair<int, int> borders[2] = {{kEdgeRight, kEdgeLeft}, {kEdgeFar, kEdgeNear}};
      for (int d = 0; d < 2; ++d) {
        const int nx = cx + (d == 0 ? 1 : 0), nz = cz + (d == 1 ? 1 : 0);
        if (nx >= Ring::kChunks || nz >= Ring::kChunks) continue;
        const size_t b = static_cast<size_t>(nx + nz * Ring::kChunks);
        const auto mine = edgeOf(a, borders[d].first), theirs = edgeOf(b, borders[d].second);
        // Every point of the finer edge, and the middle of each of its segments.
        const auto& fine = mine.size() >= theirs.size() ? mine : theirs;
        for (size_t k = 0; k + 1 < fine.size(); ++k) {
          for (double along : {fine[k].along, (fine[k].along + fine[k + 1].along) / 2}) {
            // Both lines are read at the same position, since the coarser edge has no point of its
            // own at every point of the finer one.
            const double topA = at(mine, along, false), topB = at(theirs, along, false);
            const double bottomHigh =
                topA >= topB ? at(mine, along, true) : at(theirs, along, true);
            // The crack runs from the lower top up to the higher one, and the higher chunk's skirt
            // hides it from above. With tops 10 and 4, a skirt of depth 2 ends at 8 and leaves 4
            // open; one of depth 6 or more leaves nothing, and a negative result does not lower
            // the 0 that largest starts with.
            largest = std::max(largest, bottomHigh - std::min(topA, topB));
          }
        }
      }
    }
  }
  return largest;
}

TEST(Skirts, DeepEnoughSkirtsCoverTheCracksOfAnUnstitchedRing) {
  // Heights span 160 (-40 ... 40 times 2): a skirt of that depth covers every crack.
  EXPECT_EQ(LargestUncoveredCrack(160.0f), 0.0);
  // The counterpart of the check above: a shallow skirt must leave an opening, which shows that
  // the measure can find one.
  EXPECT_GT(LargestUncoveredCrack(1.0f), 1.0);
}

TEST(LevelsOfDetail, RingOfMixedLevelsHasNoCrack) {
  // Exactly zero, with no tolerance: the borders of neighbouring chunks must meet in the same
  // points.
  EXPECT_EQ(LargestGap(true), 0.0);
}

// The measure sees the T-junction cracks of the same ring left unstitched.
TEST(LevelsOfDetail, UnstitchedRingHasCracksTheMeasureFinds) {
  EXPECT_GT(LargestGap(false), 0.01);
}

// A coarse chunk's points are the map's: every one equals the whole-map job's vertex there.
TEST(LevelsOfDetail, CoarseChunkPointsAreTheMapsPoints) {
  const MapData data(kMapWidth, kMapDepth, false, 1.0f, 0.0f);
  Mesh reference;
  ASSERT_FALSE(SharedRuntime().Build(data.whole.grid(), reference));
  for (int32_t step : {2, 4, 8}) {
    // The window spans x 16 to 80 and z 8 to 40 at every step; only the number of points changes,
    // to 17 x 9 at step 4.
    const ChunkWindow w{16, 8, 64 / step + 1, 32 / step + 1, step};
    ChunkBuffers out(w, false, IndexFormat::kAuto);
    ChunkResult result;
    SharedRuntime().ForEach(
        1,
        [&](int64_t, WorkerContext& worker) {
          result = MeshChunk(worker, data.map, w, out.target);
        },
        1);
    ASSERT_FALSE(result.error) << result.error->message;
    for (int32_t z = 0; z < w.depth; ++z) {
      for (int32_t x = 0; x < w.width; ++x) {
        // Moves step map points per chunk point. At step 4, chunk point (1, 1) is map point (20,
        // 12), which is vertex 20 + 12 * 150 = 1820.
        const size_t m = static_cast<size_t>(w.x0 + x * step + (w.z0 + z * step) * kMapWidth);
        ASSERT_TRUE(Same(out.Position(static_cast<size_t>(x + z * w.width)), reference.vertices[m]))
            << "step " << step << " point (" << x << ", " << z << ")";
      }
    }
  }
}

}  // namespace
}  // namespace gridmesh::runtime::test
