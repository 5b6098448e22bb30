// 3D Tiles pyramids in implicit tiling: the subtree files read back on
// their own (header, chunks, padding, bitstreams) against the tiles on
// disk, the tiles the explicit tileset's byte for byte, and the implied
// volumes and errors holding the explicit ones.
#include "tileset_implicit.h"

#include <gdal.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "gridmesh/terrain/inputs.h"
#include "gridmesh/terrain/output_file.h"
#include "gridmesh/terrain/tileset.h"
#include "test_support.h"
#include "tileset_support.h"

namespace gridmesh::terrain {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Hills;
using testing::ReadJson;
using testing::ScratchFolder;

runtime::Runtime& TestRuntime() {
  static runtime::Runtime rt(runtime::Plugin::Load(GRIDMESH_PLUGIN_PATH));
  return rt;
}

uint64_t Little(const std::vector<uint8_t>& bytes, size_t at, int size) {
  uint64_t v = 0;
  for (int k = size; k-- > 0;) v = v << 8 | bytes[at + static_cast<size_t>(k)];
  return v;
}

// A subtree file, its header and chunks checked as it is read.
struct Subtree {
  json content;
  std::vector<uint8_t> binary;
};

Subtree ReadSubtree(const fs::path& path) {
  const std::vector<uint8_t> bytes = testing::ReadFile(path);
  Subtree s;
  EXPECT_GE(bytes.size(), 24u);
  if (bytes.size() < 24) return s;
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "subt");
  EXPECT_EQ(Little(bytes, 4, 4), 1u);
  const uint64_t jsonLength = Little(bytes, 8, 8), binaryLength = Little(bytes, 16, 8);
  EXPECT_EQ(jsonLength % 8, 0u);
  EXPECT_EQ(binaryLength % 8, 0u);
  EXPECT_EQ(24 + jsonLength + binaryLength, bytes.size());
  if (24 + jsonLength + binaryLength != bytes.size()) return s;
  const std::string text(bytes.begin() + 24, bytes.begin() + 24 + static_cast<int64_t>(jsonLength));
  // Padded with spaces after the object, fewer than 8 of them.
  const size_t end = text.find_last_not_of(' ') + 1;
  EXPECT_EQ(text[end - 1], '}');
  EXPECT_LT(text.size() - end, 8u);
  s.content = json::parse(text.substr(0, end));
  s.binary.assign(bytes.begin() + 24 + static_cast<int64_t>(jsonLength), bytes.end());
  if (binaryLength == 0) {
    EXPECT_FALSE(s.content.contains("buffers"));
    return s;
  }
  EXPECT_EQ(s.content["buffers"].size(), 1u);
  EXPECT_FALSE(s.content["buffers"][0].contains("uri"));  // the binary chunk
  EXPECT_EQ(s.content["buffers"][0]["byteLength"], binaryLength);
  size_t used = 0;
  for (const json& view : s.content["bufferViews"]) {
    const size_t at = view["byteOffset"], length = view["byteLength"];
    EXPECT_EQ(view["buffer"], 0);
    EXPECT_EQ(at % 8, 0u);
    EXPECT_LE(at + length, binaryLength);
    used = std::max(used, at + length);
  }
  for (size_t k = used; k < s.binary.size(); ++k) EXPECT_EQ(s.binary[k], 0) << k;
  return s;
}

// The n bits of an availability object: a constant, or a bitstream of
// ceil(n / 8) bytes whose count is availableCount and whose spare bits are 0.
std::vector<bool> Bits(const Subtree& s, const json& a, int64_t n) {
  if (a.contains("constant")) {
    EXPECT_FALSE(a.contains("bitstream"));
    EXPECT_TRUE(a["constant"] == 0 || a["constant"] == 1) << a;
    return std::vector<bool>(static_cast<size_t>(n), a["constant"] == 1);
  }
  const json& view = s.content["bufferViews"][a["bitstream"].get<size_t>()];
  EXPECT_EQ(view["byteLength"], (n + 7) / 8);
  const size_t at = view["byteOffset"];
  std::vector<bool> bits(static_cast<size_t>(n));
  int64_t set = 0;
  for (int64_t i = 0; i < 8 * ((n + 7) / 8); ++i) {
    const bool bit = (s.binary[at + static_cast<size_t>(i / 8)] >> (i % 8)) & 1;
    if (i < n) {
      bits[static_cast<size_t>(i)] = bit;
      set += bit;
    } else {
      EXPECT_FALSE(bit) << "spare bit " << i;
    }
  }
  EXPECT_EQ(a["availableCount"], set);
  EXPECT_GT(set, 0);  // else a constant
  EXPECT_LT(set, n);
  return bits;
}

// Tile x and y of a Morton index.
std::pair<int32_t, int32_t> Unmorton(int64_t m) {
  int32_t x = 0, y = 0;
  for (int b = 0; b < 31; ++b) {
    x |= static_cast<int32_t>((m >> (2 * b)) & 1) << b;
    y |= static_cast<int32_t>((m >> (2 * b + 1)) & 1) << b;
  }
  return {x, y};
}

struct SubtreeCheck {
  int subtrees = 0;
  int64_t tiles = 0;
  int64_t zeros = 0;  // tiles and child subtrees marked absent within the levels
  int bitstreams = 0;
};

// Walks the subtrees of an implicit tileset from its root and checks that
// each bit is set exactly where its tile's GLB (or child subtree's file)
// is, that content availability is tile availability, and that every
// subtree and tile file is reached.
SubtreeCheck ExpectSubtreesMatchTiles(const fs::path& folder) {
  const json root = ReadJson(folder / "tileset.json")["root"];
  const json& implicit = root["implicitTiling"];
  EXPECT_EQ(implicit["subdivisionScheme"], "QUADTREE");
  EXPECT_EQ(implicit["subtrees"]["uri"], "subtrees/{level}/{x}/{y}.subtree");
  EXPECT_EQ(root["content"]["uri"], "tiles/{level}/{x}/{y}.glb");
  EXPECT_FALSE(root.contains("children"));
  const int32_t levels = implicit["availableLevels"], depth = implicit["subtreeLevels"];
  const auto name = [](const char* kind, int32_t l, int64_t x, int64_t y, const char* ext) {
    return fs::path(kind) / std::to_string(l) / std::to_string(x) / (std::to_string(y) + ext);
  };
  SubtreeCheck check;
  std::set<fs::path> reached;
  std::vector<std::array<int32_t, 3>> roots{{0, 0, 0}};
  while (!roots.empty()) {
    const auto [level, x, y] = roots.back();
    roots.pop_back();
    const fs::path file = name("subtrees", level, x, y, ".subtree");
    SCOPED_TRACE(file.string());
    EXPECT_TRUE(fs::is_regular_file(folder / file));
    reached.insert(file);
    ++check.subtrees;
    const Subtree s = ReadSubtree(folder / file);
    const int64_t nodes = ((int64_t{1} << (2 * depth)) - 1) / 3;
    const std::vector<bool> tiles = Bits(s, s.content["tileAvailability"], nodes);
    EXPECT_EQ(s.content["contentAvailability"].size(), 1u);
    EXPECT_EQ(Bits(s, s.content["contentAvailability"][0], nodes), tiles);
    const std::vector<bool> children =
        Bits(s, s.content["childSubtreeAvailability"], int64_t{1} << (2 * depth));
    check.bitstreams += static_cast<int>(s.content.value("bufferViews", json::array()).size());
    int64_t bit = 0;
    for (int32_t d = 0; d < depth; ++d) {
      for (int64_t m = 0; m < (int64_t{1} << (2 * d)); ++m, ++bit) {
        const auto [i, j] = Unmorton(m);
        const fs::path tile =
            name("tiles", level + d, (int64_t{x} << d) + i, (int64_t{y} << d) + j, ".glb");
        const bool there = level + d < levels && fs::is_regular_file(folder / tile);
        EXPECT_EQ(tiles[static_cast<size_t>(bit)], there) << tile;
        if (there) reached.insert(tile), ++check.tiles;
        if (!there && level + d < levels) ++check.zeros;
      }
    }
    for (int64_t m = 0; m < int64_t{1} << (2 * depth); ++m) {
      const auto [i, j] = Unmorton(m);
      const int32_t cx = (x << depth) + i, cy = (y << depth) + j;
      const bool there = level + depth < levels &&
                         fs::is_regular_file(folder / name("tiles", level + depth, cx, cy, ".glb"));
      EXPECT_EQ(children[static_cast<size_t>(m)], there) << m;
      if (there) roots.push_back({level + depth, cx, cy});
      if (!there && level + depth < levels) ++check.zeros;
    }
  }
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file() || entry.path().filename() == "tileset.json") continue;
    EXPECT_TRUE(reached.count(fs::relative(entry.path(), folder))) << entry.path();
  }
  return check;
}

// A region's or an axis-aligned box's low and high corners.
void Corners(const json& volume, std::array<double, 3>& lo, std::array<double, 3>& hi) {
  if (volume.contains("region")) {
    const std::vector<double> r = volume["region"];
    lo = {r[0], r[1], r[4]};
    hi = {r[2], r[3], r[5]};
    return;
  }
  const std::vector<double> b = volume["box"];
  EXPECT_EQ(b[4], 0.0);  // axis-aligned
  for (size_t a = 0; a < 3; ++a) {
    lo[a] = b[a] - b[3 + 4 * a];
    hi[a] = b[a] + b[3 + 4 * a];
  }
}

// The explicit tileset's tiles by file name: volume and geometric error.
void ExplicitTiles(const json& tile, std::map<std::string, json>& out) {
  out[tile["content"]["uri"]] = tile;
  for (const json& child : tile.value("children", json::array())) ExplicitTiles(child, out);
}

// Checks that each tile's implied volume (halves of the root's) holds its
// explicit volume, within `slack` of the root's size, and its implied
// error (halving from the root's) is at least its explicit one; returns
// the least ratio of implied to explicit error over the levels.
double ExpectImpliedVolumesHoldExplicit(const fs::path& explicitFolder,
                                        const fs::path& implicitFolder, double slack) {
  std::map<std::string, json> tiles;
  ExplicitTiles(ReadJson(explicitFolder / "tileset.json")["root"], tiles);
  const json root = ReadJson(implicitFolder / "tileset.json")["root"];
  std::array<double, 3> lo{}, hi{};
  Corners(root["boundingVolume"], lo, hi);
  const double rootError = root["geometricError"];
  double leastRatio = HUGE_VAL;
  for (const auto& [uri, tile] : tiles) {
    int32_t level = 0, x = 0, y = 0;
    EXPECT_EQ(std::sscanf(uri.c_str(), "tiles/%d/%d/%d.glb", &level, &x, &y), 3) << uri;
    const double n = std::ldexp(1.0, level);
    const double implied = rootError / n, measured = tile["geometricError"];
    EXPECT_GE(implied, measured) << uri;
    if (measured > 0) leastRatio = std::min(leastRatio, implied / measured);
    std::array<double, 3> tlo{}, thi{};
    EXPECT_EQ(tile["boundingVolume"].contains("region"), root["boundingVolume"].contains("region"));
    Corners(tile["boundingVolume"], tlo, thi);
    const int32_t index[2] = {x, y};
    for (size_t a = 0; a < 3; ++a) {
      const double size = hi[a] - lo[a];
      const double from = a < 2 ? lo[a] + size * index[a] / n : lo[a];
      const double to = a < 2 ? lo[a] + size * (index[a] + 1) / n : hi[a];
      EXPECT_GE(tlo[a], from - slack * size) << uri << " axis " << a << " by " << from - tlo[a];
      EXPECT_LE(thi[a], to + slack * size) << uri << " axis " << a << " by " << thi[a] - to;
    }
  }
  return leastRatio;
}

// ---- The subtree files on their own ----

TEST(TilesetImplicit, SubtreeLevelsSpreadTheLevelsEvenly) {
  const std::pair<int32_t, int32_t> cases[] = {{1, 1},  {2, 2},  {6, 6},  {7, 4}, {9, 5},
                                               {12, 6}, {13, 5}, {16, 6}, {17, 6}};
  for (const auto& [levels, subtree] : cases) {
    EXPECT_EQ(SubtreeLevels(levels), subtree) << levels;
  }
}

TEST(TilesetImplicit, RootErrorHoldsEveryLevelsMeasuredError) {
  // Level 2 needs 1.5 * 4 = 6; the others less.
  EXPECT_EQ(ImplicitRootError({5.0, 2.0, 1.5, 0.5}), 6.0);
  EXPECT_EQ(ImplicitRootError({5.0, 1.0}), 5.0);
  EXPECT_EQ(ImplicitRootError({0.0, 0.0}), 0.0);
}

// A sparse quadtree, as a block of tiles in one corner of the finest level
// and the tiles above it: bitstreams with zeros, child subtrees on some
// sides only, a subtree whose tiles end inside it.
TEST(TilesetImplicit, SparseTreeBitstreamsMatchTheTiles) {
  ScratchFolder scratch;
  const int32_t levels = 6, subtree = 2;
  // Level 5: columns 0 ... 20, rows (from the south) 3 ... 13.
  const auto exists = [](int32_t level, int32_t x, int32_t y) {
    const int32_t shift = 5 - level;
    return x <= (20 >> shift) && y >= (3 >> shift) && y <= (13 >> shift);
  };
  {
    OutputFolder out(scratch / "sparse");
    for (int32_t l = 0; l < levels; ++l) {
      for (int32_t x = 0; x < (1 << l); ++x) {
        const fs::path column = fs::path("tiles") / std::to_string(l) / std::to_string(x);
        out.MakeFolder(column);
        for (int32_t y = 0; y < (1 << l); ++y) {
          if (exists(l, x, y))
            out.Write(column / (std::to_string(y) + ".glb"), std::span<const uint8_t>());
        }
      }
    }
    const std::string json =
        json::object({{"root", ImplicitRoot({{"box", {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}}}, 8.0,
                                            levels, subtree)}})
            .dump();
    out.Write("tileset.json", {reinterpret_cast<const uint8_t*>(json.data()), json.size()});
    WriteSubtrees(out, exists, levels, subtree);
    out.Commit();
  }
  const SubtreeCheck check = ExpectSubtreesMatchTiles(scratch / "sparse");
  // Tiles per level: 1, 2 x 1, 3 x 2, 6 x 4, 11 x 6, 21 x 11.
  EXPECT_EQ(check.tiles, 1 + 2 + 6 + 24 + 66 + 231);
  // Subtree roots at level 0, 2 (3 x 2) and 4 (11 x 6).
  EXPECT_EQ(check.subtrees, 1 + 6 + 66);
  EXPECT_GT(check.zeros, 0);
  EXPECT_GT(check.bitstreams, 0);

  // The root subtree: level 1 in Morton order (0, 0), (1, 0), (0, 1),
  // (1, 1), the southern two there; child subtrees at level 2 are 6 of 16.
  const Subtree root = ReadSubtree(scratch / "sparse/subtrees/0/0/0.subtree");
  EXPECT_EQ(Bits(root, root.content["tileAvailability"], 5),
            (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ(root.content["childSubtreeAvailability"]["availableCount"], 6);
  // A subtree inside the block has every tile: a constant.
  const Subtree full = ReadSubtree(scratch / "sparse/subtrees/4/2/2.subtree");
  EXPECT_EQ(full.content["tileAvailability"], json({{"constant", 1}}));
  // Level 4's subtrees hold levels 4 and 5 only: no child subtrees.
  const Subtree leaf = ReadSubtree(scratch / "sparse/subtrees/4/10/6.subtree");
  EXPECT_EQ(leaf.content["childSubtreeAvailability"], json({{"constant", 0}}));
  // Tile (4, 10, 6): children (5, 20 ... 21, 12 ... 13); x = 21 is beyond
  // the block: bits 1 (root) + Morton 0 (20, 12) and 2 (20, 13) of level 5.
  const std::vector<bool> bits = Bits(leaf, leaf.content["tileAvailability"], 5);
  EXPECT_EQ(bits, (std::vector<bool>{true, true, false, true, false}));
}

// ---- Whole pyramids ----

// A grid of its own, neither square nor a power of two, on more levels
// than a subtree holds: subtrees on three layers whose bits are the tiles
// written, the tiles the explicit tileset's byte for byte (plain and
// quantized), the implied boxes holding the explicit ones.
TEST(TilesetImplicit, GridOfItsOwnMatchesTheExplicitTileset) {
  ScratchFolder scratch;
  TilesetOptions options;
  options.scale = {2.0f, 3.0f, 2.0f};
  options.tileQuads = 4;
  options.levels = 5;
  const HeightField field = Hills(150, 70);
  for (const bool quantize : {false, true}) {
    SCOPED_TRACE(quantize ? "quantized" : "floats");
    options.quantize = quantize;
    const fs::path explicitFolder = scratch / (quantize ? "qe" : "e");
    const fs::path implicitFolder = scratch / (quantize ? "qi" : "i");
    options.implicit = false;
    const PyramidSummary e = WriteTileset(TestRuntime(), field, options, explicitFolder);
    options.implicit = true;
    options.subtreeLevels = 2;
    const PyramidSummary i = WriteTileset(TestRuntime(), field, options, implicitFolder);
    options.subtreeLevels = 0;
    EXPECT_EQ(i.tiles, e.tiles);
    EXPECT_EQ(i.measuredErrors, e.measuredErrors);

    std::map<std::string, std::vector<uint8_t>> tiles = testing::FolderBytes(explicitFolder);
    std::map<std::string, std::vector<uint8_t>> implicitTiles =
        testing::FolderBytes(implicitFolder);
    tiles.erase("tileset.json");
    implicitTiles.erase("tileset.json");
    for (auto it = implicitTiles.begin(); it != implicitTiles.end();) {
      it = it->first.rfind("subtrees/", 0) == 0 ? implicitTiles.erase(it) : std::next(it);
    }
    EXPECT_EQ(tiles.size(), 1u + 4 + 16 + 64 + 256);
    EXPECT_TRUE(tiles == implicitTiles);

    const SubtreeCheck check = ExpectSubtreesMatchTiles(implicitFolder);
    EXPECT_EQ(check.tiles, e.tiles);
    EXPECT_EQ(check.subtrees, 1 + 16 + 256);
    const json explicitRoot = ReadJson(explicitFolder / "tileset.json");
    const json implicitRoot = ReadJson(implicitFolder / "tileset.json");
    EXPECT_EQ(implicitRoot["root"]["boundingVolume"], explicitRoot["root"]["boundingVolume"]);
    EXPECT_EQ(implicitRoot["root"]["refine"], "REPLACE");
    EXPECT_EQ(implicitRoot["asset"], explicitRoot["asset"]);
    if (!quantize) {
      const double ratio = ExpectImpliedVolumesHoldExplicit(explicitFolder, implicitFolder, 1e-12);
      EXPECT_EQ(ratio, 1.0);  // the root's error is the least that holds every level
      std::printf("implied over measured errors: least %.3f\n", ratio);
    }
  }
}

// The default subtree levels on a deeper pyramid: 7 levels in subtrees of
// 4, the deepest layer's subtrees holding levels 4 to 6.
TEST(TilesetImplicit, DefaultSubtreesOfADeepPyramid) {
  ScratchFolder scratch;
  TilesetOptions options;
  options.tileQuads = 2;
  options.implicit = true;
  const PyramidSummary summary =
      WriteTileset(TestRuntime(), Hills(100, 45), options, scratch / "tiles");
  EXPECT_EQ(summary.levels, 7);
  const json root = ReadJson(scratch / "tiles/tileset.json")["root"];
  EXPECT_EQ(root["implicitTiling"]["subtreeLevels"], 4);
  EXPECT_EQ(root["implicitTiling"]["availableLevels"], 7);
  const SubtreeCheck check = ExpectSubtreesMatchTiles(scratch / "tiles");
  EXPECT_EQ(check.subtrees, 1 + 256);
  EXPECT_EQ(check.tiles, summary.tiles);
}

// A DEM in longitude and latitude: implied regions hold the explicit ones
// (its tiles are halves of its extent); a projected one is refused.
TEST(TilesetImplicit, GeographicRegionsAndProjectedRefusal) {
  ScratchFolder scratch;
  testing::RasterFixture r;
  r.width = 129;
  r.depth = 97;
  r.type = GDT_Float32;
  const double cell = 1.0 / 1024.0;
  r.geotransform = {7.0, cell, 0.0, 46.25, 0.0, -cell};
  r.epsg = 4326;
  const HeightField hills = Hills(r.width, r.depth);
  r.samples.assign(hills.heights.begin(), hills.heights.end());
  testing::WriteRaster(scratch / "dem.tif", "GTiff", r);
  const HeightField field = LoadHeightField(scratch / "dem.tif", {});
  TilesetOptions options;
  options.tileQuads = 8;
  options.levels = 5;
  WriteTileset(TestRuntime(), field, options, scratch / "explicit");
  options.implicit = true;
  options.subtreeLevels = 3;
  WriteTileset(TestRuntime(), field, options, scratch / "implicit");
  const json implicitRoot = ReadJson(scratch / "implicit/tileset.json")["root"];
  const json explicitRoot = ReadJson(scratch / "explicit/tileset.json")["root"];
  EXPECT_EQ(implicitRoot["boundingVolume"], explicitRoot["boundingVolume"]);
  EXPECT_EQ(implicitRoot["transform"], explicitRoot["transform"]);
  // Latitudes come back from the earth-centred points a few 1e-15 rad apart.
  const double ratio =
      ExpectImpliedVolumesHoldExplicit(scratch / "explicit", scratch / "implicit", 1e-11);
  EXPECT_EQ(ratio, 1.0);
  const SubtreeCheck check = ExpectSubtreesMatchTiles(scratch / "implicit");
  EXPECT_EQ(check.subtrees, 1 + 64);

  testing::RasterFixture utm = r;
  utm.geotransform = {480000.0, 30.0, 0.0, 5100000.0, 0.0, -30.0};
  utm.epsg = 32632;
  testing::WriteRaster(scratch / "utm.tif", "GTiff", utm);
  try {
    WriteTileset(TestRuntime(), LoadHeightField(scratch / "utm.tif", {}), options, scratch / "utm");
    ADD_FAILURE() << "a projected DEM in implicit tiling was not refused";
  } catch (const InputError& e) {
    EXPECT_NE(std::string(e.what()).find("gdalwarp -t_srs EPSG:4326"), std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(fs::exists(scratch / "utm"));
}

}  // namespace
}  // namespace gridmesh::terrain
