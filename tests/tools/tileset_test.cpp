// 3D Tiles pyramids: tileset.json checked on its own (tileset_support.h),
// every GLB through the Khronos validator, placement on the ellipsoid
// against PROJ.
#include "gridmesh/terrain/tileset.h"

#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gridmesh/terrain/inputs.h"
#include "test_support.h"
#include "tileset_support.h"

namespace gridmesh::terrain {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Hills;
using testing::ReadJson;
using testing::ScratchFolder;

constexpr double kRadians = M_PI / 180.0;

runtime::Runtime& TestRuntime() {
  static runtime::Runtime rt(runtime::Plugin::Load(GRIDMESH_PLUGIN_PATH));
  return rt;
}

using testing::FolderBytes;

LevelGrid Block(int32_t level, int32_t columns, int32_t quads,
                const std::function<float(int32_t, int32_t)>& height) {
  LevelGrid g{level, 0, 0, columns, columns, quads, {}};
  for (int32_t z = 0; z < g.depth(); ++z) {
    for (int32_t x = 0; x < g.width(); ++x) g.heights.push_back(height(x, z));
  }
  return g;
}

// ---- The levels' arithmetic ----

TEST(TilesetLevels, RimAveragesTheSamplesInsideTheDem) {
  // One level-1 block of 2 x 2 tiles of 2 quads: 5 x 5 points, h = x + 10 z.
  const LevelGrid fine = Block(1, 2, 2, [](int32_t x, int32_t z) { return x + 10.0f * z; });
  const LevelGrid inside = AverageDown(fine, 1, 1, {}, BlockEdge::kInside);
  const LevelGrid zero = AverageDown(fine, 1, 1, {}, BlockEdge::kZero);
  ASSERT_EQ(inside.width(), 3);
  const auto at = [](const LevelGrid& g, int32_t x, int32_t z) {
    return g.heights[static_cast<size_t>(x + z * g.width())];
  };
  // Corner (0, 0): (4 h(0, 0) + 2 h(1, 0) + 2 h(0, 1) + h(1, 1)) over the
  // weights inside, 9, not 16.
  EXPECT_EQ(at(inside, 0, 0), static_cast<float>(33.0 / 9.0));
  EXPECT_EQ(at(zero, 0, 0), 33.0f / 16.0f);
  // Side point (1, 0), fine (2, 0): rows 0 and 1 only, weights 12.
  EXPECT_EQ(at(inside, 1, 0),
            static_cast<float>((2.0 * (1 + 2 * 2 + 3) + (11 + 2 * 12 + 13)) / 12.0));
  // Inside, the full tent of a plane gives the plane.
  EXPECT_EQ(at(inside, 1, 1), 22.0f);
  EXPECT_EQ(at(zero, 1, 1), 22.0f);
}

TEST(TilesetLevels, AveragingErrorIsTheLargestGapToTheInterpolatedCoarseGrid) {
  LevelGrid fine = Block(1, 2, 2, [](int32_t, int32_t) { return 0.0f; });
  LevelGrid coarse = Block(0, 1, 2, [](int32_t, int32_t) { return 0.0f; });
  // Coarse (1, 1) at 8 lies on fine (2, 2), which is 0: a gap of 8; fine
  // (3, 3) at 20 meets the mean of coarse (1, 1), (2, 1), (1, 2), (2, 2): 2.
  coarse.heights[4] = 8.0f;
  EXPECT_EQ(AveragingError(fine, coarse), 8.0);
  fine.heights[3 + 3 * 5] = 20.0f;
  EXPECT_EQ(AveragingError(fine, coarse), 18.0);
  // Fine (1, 2), between coarse (0, 1) and (1, 1): 4 below it.
  fine.heights[3 + 3 * 5] = 0.0f;
  fine.heights[1 + 2 * 5] = -1.0f;
  EXPECT_EQ(AveragingError(fine, coarse), 8.0);
  fine.heights[1 + 2 * 5] = -5.0f;
  EXPECT_EQ(AveragingError(fine, coarse), 9.0);
}

// ---- Whole tilesets ----

// The hills in 30 m cells of UTM zone 32 N, through a GeoTIFF and the reader.
HeightField UtmHills(const ScratchFolder& scratch) {
  testing::RasterFixture r;
  r.width = r.depth = 129;
  r.type = GDT_Float32;
  r.geotransform = {480000.0, 30.0, 0.0, 5100000.0, 0.0, -30.0};
  r.epsg = 32632;
  const HeightField hills = Hills(129, 129);
  r.samples.assign(hills.heights.begin(), hills.heights.end());
  testing::WriteRaster(scratch / "utm.tif", "GTiff", r);
  return LoadHeightField(scratch / "utm.tif", {});
}

// A grid of its own, wider than deep: boxes in its frame, its extent
// exactly, the rows spread over the square quadtree.
TEST(Tileset, GridOfItsOwnInBoxes) {
  ScratchFolder scratch;
  TilesetOptions options;
  options.scale = {2.0f, 3.0f, 2.0f};
  options.maxError = 1.5;
  const PyramidSummary summary =
      WriteTileset(TestRuntime(), Hills(257, 129), options, scratch / "tiles");
  EXPECT_EQ(summary.levels, 3);
  EXPECT_EQ(summary.tiles, 1 + 4 + 16);
  const testing::TilesetCheck check = testing::ExpectValidTileset(scratch / "tiles");
  EXPECT_FALSE(check.regions);
  EXPECT_EQ(check.tiles, 21);
  EXPECT_EQ(check.levels, 3);
  const json tileset = ReadJson(scratch / "tiles" / "tileset.json");
  const std::vector<double> box = tileset["root"]["boundingVolume"]["box"];
  // x from 0 to 256 cells of 2, y from -(128 rows of 2) to 0.
  EXPECT_EQ(box[0] - box[3], 0.0);
  EXPECT_EQ(box[0] + box[3], 512.0);
  EXPECT_EQ(box[1] - box[7], -256.0);
  EXPECT_EQ(box[1] + box[7], 0.0);
  EXPECT_FALSE(tileset["root"].contains("transform"));
  // The leaves' error is the finest level's measured one, within its bound.
  const json* leaf = &tileset["root"];
  while (leaf->contains("children")) leaf = &(*leaf)["children"][0];
  EXPECT_EQ((*leaf)["geometricError"].get<double>(), summary.measuredErrors.back());
  EXPECT_LE(summary.measuredErrors.back(), 1.5);
  EXPECT_EQ(summary.bounds, (std::vector<double>{6.0, 3.0, 1.5}));
}

// A DEM in longitude and latitude, through the reader: regions within its
// extent, the root frame east-north-up at its centre on the ellipsoid, and
// normals leaning down the slope by its true angle.
TEST(Tileset, GeographicDemStandsOnTheEllipsoid) {
  ScratchFolder scratch;
  testing::RasterFixture r;
  r.width = r.depth = 129;
  r.type = GDT_Float32;
  const double cell = 1.0 / 1024.0;
  r.geotransform = {7.0, cell, 0.0, 46.25, 0.0, -cell};
  r.epsg = 4326;
  // 3000 m per degree of longitude eastwards, and waves along the rows that
  // keep vertices inside the tiles.
  for (int32_t z = 0; z < r.depth; ++z) {
    for (int32_t x = 0; x < r.width; ++x) {
      r.samples.push_back(500.0 + 3000.0 * (x + 0.5) * cell + 20.0 * std::sin(z * 0.3));
    }
  }
  testing::WriteRaster(scratch / "dem.tif", "GTiff", r);
  HeightField field = LoadHeightField(scratch / "dem.tif", {});
  ASSERT_TRUE(field.georeference && field.georeference->geoTransform);
  const GeographicExtent e =
      ExtentOfGeoTransform(field.georeference->geoTransform->data(), field.width, field.depth);
  TilesetOptions options;
  options.levels = 2;
  options.maxError = 0.0;
  WriteTileset(TestRuntime(), std::move(field), options, scratch / "tiles");
  const testing::TilesetCheck check = testing::ExpectValidTileset(
      scratch / "tiles", testing::RadianExtent{e.west * kRadians, e.south * kRadians,
                                               e.east * kRadians, e.north * kRadians});
  EXPECT_TRUE(check.regions);
  EXPECT_EQ(check.tiles, 5);

  const json tileset = ReadJson(scratch / "tiles" / "tileset.json");
  const std::vector<double> region = tileset["root"]["boundingVolume"]["region"];
  EXPECT_NEAR(region[0], e.west * kRadians, 1e-9);
  EXPECT_NEAR(region[3], e.north * kRadians, 1e-9);
  EXPECT_LE(region[5], 520.0 + 3000.0 * 128.5 * cell);
  // The root frame: its up axis is the ellipsoid's normal at the centre.
  const std::vector<double> m = tileset["root"]["transform"];
  const double lon = (7.0 + 64.5 * cell) * kRadians, lat = (46.25 - 64.5 * cell) * kRadians;
  EXPECT_NEAR(m[8], std::cos(lat) * std::cos(lon), 1e-12);
  EXPECT_NEAR(m[9], std::cos(lat) * std::sin(lon), 1e-12);
  EXPECT_NEAR(m[10], std::sin(lat), 1e-12);
  EXPECT_EQ(m[15], 1.0);

  // The slope: 3000 m over a degree of longitude, N(phi) cos(phi) pi / 180.
  const double a = 6378137.0, e2 = 0.00669437999014;
  const double n = a / std::sqrt(1.0 - e2 * std::sin(lat) * std::sin(lat));
  const double tilt = std::atan(3000.0 / (n * std::cos(lat) * kRadians));
  const std::vector<uint8_t> file = testing::ReadFile(scratch / "tiles/tiles/1/0/0.glb");
  const testing::Glb glb(std::string(file.begin(), file.end()));
  const json& attributes = glb.gltf["meshes"][0]["primitives"][0]["attributes"];
  const size_t count = glb.gltf["accessors"][attributes["NORMAL"].get<int>()]["count"];
  const std::string normals = glb.Accessor(attributes["NORMAL"], 5126, "VEC3", count, 12);
  const std::string uvs = glb.Accessor(attributes["TEXCOORD_0"], 5126, "VEC2", count, 8);
  int inside = 0;
  for (size_t i = 0; i < count; ++i) {
    // The job's normals on the DEM's rim see one side only.
    const auto uv = testing::Load<std::array<float, 2>>(uvs, 8 * i);
    if (uv[0] == 0.0f || uv[0] == 1.0f || uv[1] == 0.0f || uv[1] == 1.0f) continue;
    ++inside;
    const auto v = testing::Load<std::array<float, 3>>(normals, 12 * i);
    // glTF x is the frame's east; within the frame's turn over the tile (a
    // few hundredths of a degree) and the waves' tilt northwards.
    EXPECT_NEAR(v[0], -std::sin(tilt), 2e-3) << i;
  }
  EXPECT_GT(inside, 100);
}

// A projected DEM goes through PROJ: the root region holds the corners as
// PROJ turns them into longitude and latitude, and the pyramid is the same
// byte for byte on one worker and on four.
TEST(Tileset, ProjectedDemThroughProjOnAnyNumberOfWorkers) {
  ScratchFolder scratch;
  const HeightField field = UtmHills(scratch);
  TilesetOptions options;
  WriteTileset(TestRuntime(), field, options, scratch / "one");
  options.loop = ParallelLoop::OnRuntime(TestRuntime(), 4);
  WriteTileset(TestRuntime(), field, options, scratch / "four");
  EXPECT_EQ(FolderBytes(scratch / "one"), FolderBytes(scratch / "four"));
  EXPECT_TRUE(testing::ExpectValidTileset(scratch / "one").regions);

  OGRSpatialReferenceH utm = OSRNewSpatialReference(nullptr);
  OGRSpatialReferenceH geographic = OSRNewSpatialReference(nullptr);
  OSRImportFromEPSG(utm, 32632);
  OSRImportFromEPSG(geographic, 4326);
  OSRSetAxisMappingStrategy(geographic, OAMS_TRADITIONAL_GIS_ORDER);
  OGRCoordinateTransformationH toGeographic = OCTNewCoordinateTransformation(utm, geographic);
  const std::vector<double> region =
      ReadJson(scratch / "one" / "tileset.json")["root"]["boundingVolume"]["region"];
  for (const double x : {480015.0, 480015.0 + 128 * 30.0}) {
    for (const double y : {5099985.0, 5099985.0 - 128 * 30.0}) {
      double lon = x, lat = y;
      ASSERT_TRUE(OCTTransform(toGeographic, 1, &lon, &lat, nullptr));
      EXPECT_GE(lon * kRadians, region[0] - 1e-9);
      EXPECT_LE(lon * kRadians, region[2] + 1e-9);
      EXPECT_GE(lat * kRadians, region[1] - 1e-9);
      EXPECT_LE(lat * kRadians, region[3] + 1e-9);
    }
  }
  OCTDestroyCoordinateTransformation(toGeographic);
  OSRDestroySpatialReference(utm);
  OSRDestroySpatialReference(geographic);
}

// KHR_mesh_quantization: positions on each level's shared grid of steps,
// so neighbours store their common points as the same steps; the files
// smaller and valid; EXT_meshopt_compression with it and without.
TEST(Tileset, QuantizedTilesShareEachLevelsSteps) {
  ScratchFolder scratch;
  const HeightField field = UtmHills(scratch);
  TilesetOptions options;
  const PyramidSummary plain = WriteTileset(TestRuntime(), field, options, scratch / "plain");
  options.quantize = true;
  const PyramidSummary packed = WriteTileset(TestRuntime(), field, options, scratch / "packed");
  EXPECT_LT(packed.bytes, plain.bytes);
  EXPECT_TRUE(testing::ExpectValidTileset(scratch / "packed").regions);
  // meshopt on top, and alone: smaller still, every vertex decoded inside
  // its volume.
  options.meshopt = true;
  const PyramidSummary both = WriteTileset(TestRuntime(), field, options, scratch / "both");
  EXPECT_LT(both.bytes, packed.bytes);
  testing::ExpectValidTileset(scratch / "both");
  options.quantize = false;
  const PyramidSummary floats = WriteTileset(TestRuntime(), field, options, scratch / "floats");
  EXPECT_LT(floats.bytes, plain.bytes);
  testing::ExpectValidTileset(scratch / "floats");
  // Tiles 1/0/0 and 1/1/0 share the DEM's middle column (u = 1/2): each
  // point on it is the same number of steps from the frame's origin in both.
  using Point = std::array<double, 5>;  // steps x, y, z; u, v
  const auto points = [&](const std::string& name) {
    const std::vector<uint8_t> file = testing::ReadFile(scratch / "packed/tiles/1" / name);
    const testing::Glb glb(std::string(file.begin(), file.end()));
    const json& node = glb.gltf["nodes"][0];
    const json& attributes = glb.gltf["meshes"][0]["primitives"][0]["attributes"];
    const size_t n = glb.gltf["accessors"][attributes["POSITION"].get<int>()]["count"];
    const std::string xyz = glb.Accessor(attributes["POSITION"], 5123, "VEC3", n, 8);
    const std::string uv = glb.Accessor(attributes["TEXCOORD_0"], 5123, "VEC2", n, 4);
    std::vector<Point> out;
    for (size_t i = 0; i < n; ++i) {
      const auto q = testing::Load<std::array<uint16_t, 3>>(xyz, 8 * i);
      const auto t = testing::Load<std::array<uint16_t, 2>>(uv, 4 * i);
      Point p{};
      for (size_t k = 0; k < 3; ++k) {
        // The node sits on a whole number of steps.
        p[k] = std::round(node["translation"][k].get<double>() / node["scale"][k].get<double>()) +
               q[k];
      }
      p[3] = t[0];
      p[4] = t[1];
      out.push_back(p);
    }
    return out;
  };
  const std::vector<Point> west = points("0/0.glb"), east = points("1/0.glb");
  int shared = 0;
  for (const Point& p : west) {
    if (p[3] != 32768.0) continue;
    EXPECT_NE(std::find(east.begin(), east.end(), p), east.end())
        << p[0] << " " << p[1] << " " << p[2];
    ++shared;
  }
  EXPECT_GE(shared, 2);
}

// The reader keeps the geotransform of the grid as read: windowed, stepped,
// and turned north-up and east-right.
TEST(TilesetPlacement, ReaderKeepsTheGridsGeotransform) {
  struct Case {
    const char* name;
    std::vector<double> raster;
    std::array<double, 6> grid;
  };
  // A 9 x 7 raster of 1/8 degree cells, read from column 2, row 1, 6 x 4
  // cells, every second point: 3 x 2 points of 1/4 degree.
  const std::vector<Case> cases = {
      {"south-up", {7.0, 0.125, 0.0, 46.0, 0.0, 0.125}, {7.25, 0.25, 0.0, 46.625, 0.0, -0.25}},
      {"west-running", {8.0, -0.125, 0.0, 46.0, 0.0, -0.125}, {7.0, 0.25, 0.0, 45.875, 0.0, -0.25}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    testing::RasterFixture r;
    r.width = 9;
    r.depth = 7;
    r.type = GDT_Float32;
    r.samples.assign(63, 1.0);
    r.geotransform = c.raster;
    r.epsg = 4326;
    testing::WriteRaster(scratch / "r.tif", "GTiff", r);
    InputOptions read;
    read.window = Window{2, 1, 6, 4};
    read.step = 2;
    const HeightField field = LoadHeightField(scratch / "r.tif", read);
    ASSERT_TRUE(field.georeference && field.georeference->geoTransform);
    EXPECT_EQ(*field.georeference->geoTransform, c.grid);
    EXPECT_EQ(field.georeference->crsDefinition, "EPSG:4326");
  }
}

TEST(TilesetRefusals, LevelsFolderAndCrs) {
  ScratchFolder scratch;
  TilesetOptions options;
  options.levels = 18;
  EXPECT_THROW(WriteTileset(TestRuntime(), Hills(65, 65), options, scratch / "a"), InputError);
  fs::create_directories(scratch / "taken");
  testing::WriteFile(scratch / "taken" / "x", {});
  EXPECT_THROW(WriteTileset(TestRuntime(), Hills(65, 65), {}, scratch / "taken"), InputError);
  HeightField mars = Hills(65, 65);
  mars.georeference = Georeference{.crs = "Mars 2000",
                                   .cellX = 100.0,
                                   .cellZ = 100.0,
                                   .geographic = true,
                                   .crsDefinition = "IAU_2015:49900",
                                   .geoTransform = std::array<double, 6>{0, 0.01, 0, 0, 0, -0.01}};
  EXPECT_THROW(WriteTileset(TestRuntime(), mars, {}, scratch / "mars"), InputError);
  EXPECT_FALSE(fs::exists(scratch / "a"));
  EXPECT_FALSE(fs::exists(scratch / "mars"));
}

}  // namespace
}  // namespace gridmesh::terrain
