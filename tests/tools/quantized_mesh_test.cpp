// The quantized-mesh encoder's pieces, and tiles decoded back by an
// independent decoder (@here/quantized-mesh-decoder under Node).
#include "gridmesh/terrain/quantized_mesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quantized_mesh_support.h"
#include "test_support.h"

namespace gridmesh::terrain {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DecodeTiles;
using testing::ScratchFolder;

TEST(QuantizedMesh, OctEncodingAsCesiumDecodesIt) {
  struct Case {
    GridMeshFloat3 normal;
    uint8_t x, y;
  };
  for (const Case& c :
       {Case{{0, 0, 1}, 128, 128}, Case{{0, 0, -1}, 255, 255}, Case{{1, 0, 0}, 255, 128},
        Case{{-1, 0, 0}, 0, 128}, Case{{0, 1, 0}, 128, 255}, Case{{0, -1, 0}, 128, 0}}) {
    uint8_t out[2];
    OctEncode(c.normal, out);
    EXPECT_EQ(out[0], c.x) << c.normal.x << " " << c.normal.y << " " << c.normal.z;
    EXPECT_EQ(out[1], c.y) << c.normal.x << " " << c.normal.y << " " << c.normal.z;
  }
}

TEST(QuantizedMesh, HeightStepIsThePowerOfTwoThatHoldsRangeAndHeights) {
  struct Case {
    double range, magnitude, step;
  };
  for (const Case& c :
       {Case{0.0, 0.0, 0x1p-10}, Case{31.99, 100.0, 0x1p-10}, Case{32.0, 100.0, 0x1p-9},
        Case{32766.0, 0.0, 1.0}, Case{32767.0, 0.0, 2.0}, Case{19848.0, 8848.0, 1.0},
        // Olympus Mons: 21 km up, 2 m of range: steps of 1/256 m
        Case{2.0, 21229.0, 0x1p-8}}) {
    EXPECT_EQ(HeightStep(c.range, c.magnitude), c.step) << c.range << " " << c.magnitude;
  }
}

TEST(QuantizedMesh, HorizonPointOfASmallTileIsValid) {
  std::vector<double> ecef;
  for (int i = 0; i <= 4; ++i) {
    for (int j = 0; j <= 4; ++j) {
      double p[3];
      ToEcef(7.0 + 0.1 * i, 46.0 + 0.1 * j, 4000.0 * ((i + j) % 2), Ellipsoid{}, p);
      ecef.insert(ecef.end(), p, p + 3);
    }
  }
  double direction[3];
  ToEcef(7.2, 46.2, 0.0, Ellipsoid{}, direction);
  double point[3];
  HorizonOcclusionPoint(ecef, direction, Ellipsoid{}, point);
  testing::ExpectHorizonPointHidesLast(ecef, point);
}

// A tile of points x = 0 ... n - 1 by the same, two triangles per quad,
// vertices numbered row by row from the south.
struct GridTile {
  std::vector<uint16_t> u, v;
  std::vector<double> heights;
  std::vector<uint32_t> indices;

  // The tile as tile 10, 20 of level 8.
  QuantizedTileInput Input() const {
    QuantizedTileInput input;
    input.rectangle = TmsProfile(TmsProfileKind::kGeographic).Tile(8, 10, 20);
    input.u = u;
    input.v = v;
    input.heights = heights;
    input.indices = indices;
    return input;
  }
};
GridTile MakeGridTile(int32_t n) {
  GridTile t;
  for (int32_t j = 0; j < n; ++j) {
    for (int32_t i = 0; i < n; ++i) {
      t.u.push_back(static_cast<uint16_t>((i * 2 * 32767 + n - 1) / (2 * (n - 1))));
      t.v.push_back(static_cast<uint16_t>((j * 2 * 32767 + n - 1) / (2 * (n - 1))));
      t.heights.push_back(100.0 + (i * 7 + j * 3) % 50);
    }
  }
  for (int32_t j = 0; j + 1 < n; ++j) {
    for (int32_t i = 0; i + 1 < n; ++i) {
      const auto a = static_cast<uint32_t>(i + j * n);
      const uint32_t b = a + 1, c = a + static_cast<uint32_t>(n), d = c + 1;
      t.indices.insert(t.indices.end(), {a, b, d, a, d, c});
    }
  }
  return t;
}

// The decoder gives back the triangles, edges and heights of both index widths.
TEST(QuantizedMesh, DecodesBackWithSixteenAndThirtyTwoBitIndices) {
  ScratchFolder scratch;
  const std::map<std::string, int32_t> sizes = {{"small", 9}, {"wide", 300}};  // 81, 90000 vertices
  std::map<std::string, GridTile> tiles;
  for (const auto& [name, n] : sizes) {
    GridTile& t = tiles[name] = MakeGridTile(n);
    const QuantizedTileInput input = t.Input();
    fs::create_directories(scratch / "tiles");
    testing::WriteFile(scratch / "tiles" / (name + ".terrain"), EncodeQuantizedMesh(input));
  }
  const json decoded = DecodeTiles(scratch / "tiles");
  for (const auto& [name, t] : tiles) {
    SCOPED_TRACE(name);
    const json& d = decoded.at(name + ".terrain");
    // Vertices in order of first use: the decoded triangles name the same
    // (u, v) corners in the same order.
    const auto& u = d["u"];
    const auto& v = d["v"];
    const auto& triangles = d["triangles"];
    ASSERT_EQ(triangles.size(), t.indices.size());
    for (size_t k = 0; k < t.indices.size(); ++k) {
      const size_t i = triangles[k].get<size_t>();
      ASSERT_EQ(u[i].get<uint16_t>(), t.u[t.indices[k]]) << k;
      ASSERT_EQ(v[i].get<uint16_t>(), t.v[t.indices[k]]) << k;
    }
    // Heights over the tile's own range: 100 ... 149 in 32767 steps.
    EXPECT_EQ(d["header"]["minHeight"], 100.0);
    EXPECT_EQ(d["header"]["maxHeight"], 149.0);
    const size_t n = static_cast<size_t>(sizes.at(name));
    EXPECT_EQ(d["west"].size(), n);
    EXPECT_EQ(d["south"].size(), n);
    EXPECT_EQ(d["east"].size(), n);
    EXPECT_EQ(d["north"].size(), n);
    for (const auto& i : d["north"]) EXPECT_EQ(v[i.get<size_t>()], 32767);
    for (const auto& i : d["south"]) EXPECT_EQ(v[i.get<size_t>()], 0);
    for (const auto& i : d["east"]) EXPECT_EQ(u[i.get<size_t>()], 32767);
    for (const auto& i : d["west"]) EXPECT_EQ(u[i.get<size_t>()], 0);
  }
}

TEST(QuantizedMesh, HighTilesKeepExactHeaderHeights) {
  // Heights of 21229 ... 21231 m on the lattice of their step decode back
  // to the same steps.
  GridTile t = MakeGridTile(5);
  for (double& h : t.heights) h = 21229.0 + (h - 100.0) / 25.0;
  QuantizedTileInput input = t.Input();
  input.heightStep = HeightStep(2.0, 21231.0);
  ScratchFolder scratch;
  fs::create_directories(scratch / "tiles");
  testing::WriteFile(scratch / "tiles" / "high.terrain", EncodeQuantizedMesh(input));
  const json d = DecodeTiles(scratch / "tiles").at("high.terrain");
  const double lo = d["header"]["minHeight"], hi = d["header"]["maxHeight"];
  EXPECT_EQ(hi - lo, 32767 * input.heightStep);
  EXPECT_EQ(std::fmod(lo, input.heightStep), 0.0);
}

}  // namespace
}  // namespace gridmesh::terrain
