/*
 * Walks a 3D Tiles folder from tileset.json downwards and records a gtest failure for each broken
 * rule. ExpectValidTileset hands the root to Checker::Tile, which recurses with each parent's
 * volume and error and passes each GLB found to Content, where the vertices are decoded, placed
 * and compared with the tile's volume. The walk gathers URIs, leaf errors and the summary in the
 * Checker, so the checks on the whole folder and on the leaves have to follow it. ReadJson and
 * Hills serve the tests directly.
 */
#include "tileset_support.h"

#include <gtest/gtest.h>

#include <meshoptimizer.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace gridmesh::terrain::testing {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// WGS 84, and geodetic coordinates from ECEF by iteration (independent of
// the writer's closed form).
constexpr double kA = 6378137.0;
constexpr double kF = 1.0 / 298.257223563;
constexpr double kE2 = kF * (2.0 - kF);

// Takes metres, gives radians and metres. The height is divided by the latitude's cosine, so the
// points must lie away from the poles.
void ToGeodetic(const double p[3], double& longitude, double& latitude, double& height) {
  longitude = std::atan2(p[1], p[0]);
  const double r = std::hypot(p[0], p[1]);
  // Exact for a point on the ellipsoid itself; the rounds below only correct for height.
  latitude = std::atan2(p[2], r * (1.0 - kE2));
  for (int i = 0; i < 10; ++i) {
    const double s = std::sin(latitude);
    const double n = kA / std::sqrt(1.0 - kE2 * s * s);
    height = r / std::cos(latitude) - n;
    latitude = std::atan2(p[2], r * (1.0 - kE2 * n / (n + height)));
  }
  const double s = std::sin(latitude);
  // The loop's last height belongs to the latitude before its final update, so it is taken once
  // more.
  height = r / std::cos(latitude) - kA / std::sqrt(1.0 - kE2 * s * s);
}

// A volume as its low and high corners: region (west, south, lowest) and
// (east, north, highest), or an axis-aligned box.
struct Volume {
  std::array<double, 3> lo{}, hi{};
};

// Sets `region` from the kind found; having both kinds or neither is a failure. A wrong array
// length is recorded and gives an all-zero volume instead of reading past the end.
Volume VolumeOf(const json& bv, bool& region) {
  Volume v;
  region = bv.contains("region");
  EXPECT_NE(region, bv.contains("box")) << bv.dump();
  if (region) {
    const std::vector<double> r = bv["region"];
    EXPECT_EQ(r.size(), 6u);
    if (r.size() != 6) return v;
    // The array runs west, south, east, north, lowest, highest, hence the heights at 4 and 5.
    v.lo = {r[0], r[1], r[4]};
    v.hi = {r[2], r[3], r[5]};
    EXPECT_GE(r[0], -M_PI);
    EXPECT_LE(r[2], M_PI);
    EXPECT_GE(r[1], -M_PI / 2);
    EXPECT_LE(r[3], M_PI / 2);
  } else {
    const std::vector<double> b = bv["box"];
    EXPECT_EQ(b.size(), 12u);
    if (b.size() != 12) return v;
    // A box is a centre and three half-axis vectors. With the off-diagonal entries zero, 3, 7 and
    // 11 are the half lengths: centre x 256 with half length 256 spans 0 to 512.
    for (const int k : {4, 5, 6, 8, 9, 10}) EXPECT_EQ(b[static_cast<size_t>(k)], 0.0);
    v.lo = {b[0] - b[3], b[1] - b[7], b[2] - b[11]};
    v.hi = {b[0] + b[3], b[1] + b[7], b[2] + b[11]};
  }
  // Also catches a negative half length, and a region whose west lies above its east.
  for (int k = 0; k < 3; ++k) EXPECT_LE(v.lo[static_cast<size_t>(k)], v.hi[static_cast<size_t>(k)]);
  return v;
}

// Binary mode keeps a GLB's bytes unchanged. A file that cannot be opened gives an empty string.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The POSITION accessor's bytes: as stored, or decoded by meshopt from
// the binary chunk (EXT_meshopt_compression), then the indices decoded too
// and checked against the count.
std::string PositionBytes(const Glb& glb, int position, size_t stride) {
  const json& accessor = glb.gltf["accessors"][position];
  const size_t n = accessor["count"];
  const json& view = glb.gltf["bufferViews"][accessor["bufferView"].get<int>()];
  const int type = accessor["componentType"];
  if (!view.contains("extensions")) {
    return glb.Accessor(position, type, "VEC3", n, stride);
  }
  const json& m = view["extensions"]["EXT_meshopt_compression"];
  EXPECT_EQ(m["mode"], "ATTRIBUTES");
  // The output below is sized from the accessor's count and the caller's stride, so the view has
  // to declare the same numbers.
  EXPECT_EQ(m["byteStride"], stride);
  EXPECT_EQ(m["count"], n);
  std::string out(n * stride, '\0');
  const size_t offset = m["byteOffset"], length = m["byteLength"];
  EXPECT_EQ(meshopt_decodeVertexBuffer(
                out.data(), n, stride,
                reinterpret_cast<const unsigned char*>(glb.bin.data()) + offset, length),
            0);
  // The indices: as many as declared, each naming a vertex.
  const json& primitive = glb.gltf["meshes"][0]["primitives"][0];
  const json& indices = glb.gltf["accessors"][primitive["indices"].get<int>()];
  const json& im = glb.gltf["bufferViews"][indices["bufferView"].get<int>()]["extensions"]
                           ["EXT_meshopt_compression"];
  EXPECT_EQ(im["mode"], "TRIANGLES");
  // The decoder writes 32-bit indices here whatever component type the accessor declares.
  std::vector<uint32_t> triangles(indices["count"].get<size_t>());
  EXPECT_EQ(meshopt_decodeIndexBuffer(triangles.data(), triangles.size(), sizeof(uint32_t),
                                      reinterpret_cast<const unsigned char*>(glb.bin.data()) +
                                          im["byteOffset"].get<size_t>(),
                                      im["byteLength"].get<size_t>()),
            0);
  for (const uint32_t i : triangles) EXPECT_LT(i, n);
  return out;
}

// Holds the state of one walk. Nothing is reset, so each tileset needs a new Checker.
class Checker {
 public:
  Checker(const fs::path& folder, const std::optional<RadianExtent>& extent, bool validate)
      : folder_(folder), extent_(extent), validate_(validate) {}

  // Depth first, the tile before its children. `parent` is null only for the root, whose
  // `parentError` is the tileset's own error. The root's transform is handed down unchanged, so
  // all contents are placed in one frame.
  void Tile(const json& tile, const Volume* parent, double parentError, int depth,
            const std::array<double, 16>& transform) {
    ++result.tiles;
    result.levels = std::max(result.levels, depth + 1);
    bool region = false;
    const Volume v = VolumeOf(tile["boundingVolume"], region);
    if (depth == 0) result.regions = region;
    EXPECT_EQ(region, result.regions) << "one kind of volume throughout";
    const double error = tile["geometricError"];
    EXPECT_GE(error, 0.0);
    EXPECT_LE(error, parentError) << "geometricError grows towards the leaves";
    // Children inside their parent; regions inside the DEM's extent.
    for (size_t k = 0; k < 3 && parent != nullptr; ++k) {
      // Compared without slack: a child's bound that exceeds its parent's by one rounding step
      // fails.
      EXPECT_GE(v.lo[k], parent->lo[k]) << tile["content"].dump();
      EXPECT_LE(v.hi[k], parent->hi[k]) << tile["content"].dump();
    }
    // Heights are not limited by the extent, and boxes skip this check.
    if (region && extent_) {
      constexpr double kSlack = 1e-9;  // radians, 6 mm
      EXPECT_GE(v.lo[0], extent_->west - kSlack);
      EXPECT_GE(v.lo[1], extent_->south - kSlack);
      EXPECT_LE(v.hi[0], extent_->east + kSlack);
      EXPECT_LE(v.hi[1], extent_->north + kSlack);
    }
    const std::string uri = tile["content"]["uri"];
    // A duplicate has to be reported here, as the set would hide it from the later comparison with
    // the folder.
    EXPECT_TRUE(uris_.insert(uri).second) << uri << " twice";
    if (fs::exists(folder_ / uri)) {
      Content(folder_ / uri, v, region, transform);
    } else {
      ADD_FAILURE() << uri << " is missing";
    }
    if (tile.contains("children")) {
      for (const json& child : tile["children"]) Tile(child, &v, error, depth + 1, transform);
    } else {
      // A root without children counts as a leaf too.
      leafErrors.push_back(error);
    }
  }

  // Every vertex, placed by its node and the root transform, inside the
  // tile's volume: a few millimetres of float rounding allowed.
  void Content(const fs::path& file, const Volume& v, bool region,
               const std::array<double, 16>& m) {
    if (validate_) {
      const json report = ValidateGltf(file);
      EXPECT_EQ(report["issues"]["numErrors"], 0) << file << report.dump();
      EXPECT_EQ(report["issues"]["numWarnings"], 0) << file << report.dump();
    }
    const Glb glb(Slurp(file));
    // On failure this leaves Content only; Tile goes on with the children. With a single node, its
    // scale and translation are all the placement applied below.
    ASSERT_EQ(glb.gltf["nodes"].size(), 1u);
    const json& node = glb.gltf["nodes"][0];
    const std::vector<double> t = node["translation"];
    const std::vector<double> scale = node.value("scale", std::vector<double>{1.0, 1.0, 1.0});
    const json& primitive = glb.gltf["meshes"][0]["primitives"][0];
    const int position = primitive["attributes"]["POSITION"];
    const json& accessor = glb.gltf["accessors"][position];
    const size_t n = accessor["count"];
    // Floats, or KHR_mesh_quantization's unsigned shorts (padded to 8 bytes).
    const bool quantized = accessor["componentType"] == 5123;
    const std::vector<std::string> required =
        glb.gltf.value("extensionsRequired", std::vector<std::string>{});
    const auto needs = [&](const char* name) {
      return std::find(required.begin(), required.end(), name) != required.end();
    };
    EXPECT_EQ(quantized, needs("KHR_mesh_quantization"));
    EXPECT_EQ(glb.gltf["buffers"].size() == 2, needs("EXT_meshopt_compression"));
    const std::string bytes = PositionBytes(glb, position, quantized ? 8 : 12);
    for (size_t i = 0; i < n; ++i) {
      std::array<double, 3> p{};
      if (quantized) {
        const auto q = Load<std::array<uint16_t, 3>>(bytes, 8 * i);
        // The factor 1.0 makes doubles, since braces refuse a narrowing conversion from integers.
        p = {q[0] * 1.0, q[1] * 1.0, q[2] * 1.0};
      } else {
        const auto f = Load<std::array<float, 3>>(bytes, 12 * i);
        p = {f[0], f[1], f[2]};
      }
      // Scale first, then translation, as glTF orders them: step 100 at scale 0.5 and translation
      // 10 lands at 60.
      for (size_t k = 0; k < 3; ++k) p[k] = p[k] * scale[k] + t[k];
      // glTF y up to the tile's z up: (x, y, z) is (x, -z, y).
      const double local[3] = {p[0], -p[2], p[1]};
      double world[3];
      for (int r = 0; r < 3; ++r) {
        // The matrix is stored by columns: row r of column c is at 4c + r, and the translation at
        // 12 to 14.
        world[r] = m[static_cast<size_t>(12 + r)];
        for (int c = 0; c < 3; ++c) world[r] += m[static_cast<size_t>(4 * c + r)] * local[c];
      }
      double at[3] = {world[0], world[1], world[2]};
      double slack[3] = {1e-3, 1e-3, 1e-3};
      // For a region the axes become longitude, latitude and height, so the slack turns into
      // radians for two of them and 1 cm for the third.
      if (region) {
        ToGeodetic(world, at[0], at[1], at[2]);
        slack[0] = slack[1] = 1e-9;
        slack[2] = 0.01;
      }
      for (size_t k = 0; k < 3; ++k) {
        EXPECT_GE(at[k], v.lo[k] - slack[k]) << file << " vertex " << i << " axis " << k;
        EXPECT_LE(at[k], v.hi[k] + slack[k]) << file << " vertex " << i << " axis " << k;
      }
    }
  }

  // Call after Tile has visited the root. Equality works both ways: a stray file fails as well as
  // an absent one. Paths are compared as text, so a URI written "./a.glb" would not match "a.glb".
  void ExpectFilesAreTheContents() const {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder_)) {
      if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), folder_).string());
    }
    std::set<std::string> expected = uris_;
    expected.insert("tileset.json");
    EXPECT_EQ(files, expected);
  }

  TilesetCheck result;
  std::vector<double> leafErrors;

 private:
  fs::path folder_;
  std::optional<RadianExtent> extent_;
  bool validate_;
  std::set<std::string> uris_;
};

}  // namespace

// Throws if the file cannot be read or is not valid JSON.
json ReadJson(const fs::path& path) {
  std::ifstream in(path);
  return json::parse(in);
}

// Rows of x follow one another, so point (x, z) is at x + z * width; point (0, 0) is 900.
HeightField Hills(int32_t width, int32_t depth) {
  HeightField field(width, depth);
  for (int32_t z = 0; z < depth; ++z) {
    for (int32_t x = 0; x < width; ++x) {
      field.heights.push_back(
          static_cast<float>(900.0 + 400.0 * std::sin(x * 0.09) * std::cos(z * 0.07) + 3.0 * x));
    }
  }
  return field;
}

TilesetCheck ExpectValidTileset(const fs::path& folder, const std::optional<RadianExtent>& extent,
                                bool validate) {
  const json tileset = json::parse(Slurp(folder / "tileset.json"));
  EXPECT_EQ(tileset["asset"]["version"], "1.1");
  const json& root = tileset["root"];
  EXPECT_EQ(root["refine"], "REPLACE");
  // The identity, used when the root has no transform, leaves vertices in the tileset's own frame.
  std::array<double, 16> transform = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  if (root.contains("transform")) transform = root["transform"].get<std::array<double, 16>>();
  Checker checker(folder, extent, validate);
  checker.Tile(root, nullptr, tileset["geometricError"], 0, transform);
  checker.ExpectFilesAreTheContents();
  // Tile lets a child's error equal its parent's; here each leaf must be strictly below the root,
  // except in a single level, where the root is the leaf.
  for (const double leaf : checker.leafErrors) {
    EXPECT_TRUE(leaf < root["geometricError"].get<double>() || checker.result.levels == 1)
        << "the leaves' error is below the root's";
  }
  EXPECT_EQ(root.contains("transform"), checker.result.regions)
      << "a root transform exactly when on the ellipsoid";
  // Returned even after recorded failures, so a caller can still compare the counts.
  return checker.result;
}

}  // namespace gridmesh::terrain::testing
