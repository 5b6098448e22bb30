// Where meshes lie: the grid's place read through GDAL, the local origin
// turned into an offset, and the writers' offset positions and records.
#include <gdal.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gridmesh/terrain/height_field.h"
#include "gridmesh/terrain/inputs.h"
#include "gridmesh/terrain/mesh_writers.h"
#include "gridmesh/terrain/placement.h"
#include "gridmesh/terrain/tiles.h"
#include "test_support.h"

namespace gridmesh::terrain {
namespace {

using nlohmann::json;
using testing::Glb;
using testing::RasterFixture;
using testing::SameBits;
using testing::ScratchFolder;
using testing::WriteRaster;

// 4 x 4 cells of 10 m; every case below lays the same cells out another way
// or reads another part, so grid point (0, 0) is the centre of a known cell.
TEST(GridPlace, GridPointZeroIsTheNorthWestCellCentre) {
  ScratchFolder folder;
  struct Case {
    const char* name;
    std::vector<double> geotransform;
    std::optional<Window> window;
    std::optional<GridSize> resample;
    double x0, y0, stepX, stepZ;
  };
  const Case cases[] = {
      {"north-up", {1000, 10, 0, 2000, 0, -10}, {}, {}, 1005, 1995, 10, -10},
      {"south-up", {1000, 10, 0, 1960, 0, 10}, {}, {}, 1005, 1995, 10, -10},
      {"westward", {1040, -10, 0, 2000, 0, -10}, {}, {}, 1005, 1995, 10, -10},
      {"window", {1000, 10, 0, 2000, 0, -10}, Window{1, 2, 2, 2}, {}, 1015, 1975, 10, -10},
      {"resampled", {1000, 10, 0, 2000, 0, -10}, {}, GridSize{2, 2}, 1010, 1990, 20, -20},
      {"resampled south-up", {1000, 10, 0, 1960, 0, 10}, {}, GridSize{2, 2}, 1010, 1990, 20, -20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RasterFixture r;
    r.width = 4;
    r.depth = 4;
    r.samples.assign(16, 7.0);
    r.type = GDT_Float32;
    r.geotransform = c.geotransform;
    r.epsg = 32632;
    WriteRaster(folder / "grid.tif", "GTiff", r);
    InputOptions options;
    options.window = c.window;
    options.resample = c.resample;
    const HeightField field = LoadHeightField(folder / "grid.tif", options);
    ASSERT_TRUE(field.georeference);
    const Georeference& g = *field.georeference;
    EXPECT_TRUE(g.placed());
    EXPECT_EQ(g.crsDefinition, "EPSG:32632");
    EXPECT_EQ(g.x0(), c.x0);
    EXPECT_EQ(g.y0(), c.y0);
    EXPECT_EQ(g.stepX(), c.stepX);
    EXPECT_EQ(g.stepZ(), c.stepZ);
  }
}

// A geotransform without a CRS places the grid with no CRS to name.
TEST(GridPlace, GeotransformWithoutCrs) {
  ScratchFolder folder;
  RasterFixture r;
  r.width = 3;
  r.depth = 3;
  r.samples.assign(9, 1.0);
  r.type = GDT_Float32;
  r.geotransform = {100.0, 2.0, 0.0, 50.0, 0.0, -2.0};
  WriteRaster(folder / "plain.tif", "GTiff", r);
  const HeightField plain = LoadHeightField(folder / "plain.tif", {});
  ASSERT_TRUE(plain.georeference);
  EXPECT_EQ(plain.georeference->crsDefinition, "");
  EXPECT_TRUE(plain.georeference->placed());
  EXPECT_EQ(plain.georeference->x0(), 101.0);
  EXPECT_EQ(plain.georeference->y0(), 49.0);
}

// 5 x 4 points, grid point (0, 0) at (1005, 1995), 10 m steps.
HeightField PlacedField() {
  HeightField field(5, 4, std::vector<float>(20, 3.0f));
  Georeference g;
  g.crs = "WGS 84 / UTM zone 32N (EPSG:32632)";
  g.crsDefinition = "EPSG:32632";
  g.cellX = g.cellZ = 10.0;
  g.geoTransform = std::array<double, 6>{1000, 10, 0, 2000, 0, -10};
  field.georeference = g;
  return field;
}

TEST(PlaceMesh, OriginsBecomeOffsetsAndRecords) {
  const HeightField field = PlacedField();
  using Kind = LocalOrigin::Kind;
  struct Case {
    const char* name;
    LocalOrigin origin;
    GridMeshFloat3 scale;
    std::array<double, 3> proportions;  // the scale before its rounding to float
    GridMeshFloat3 offset;
    std::array<double, 3> recorded;
    std::array<double, 3> unitsPerMetre;
  };
  const Case cases[] = {
      {"grid point", {}, {10, 1, 10}, {10, 1, 10}, {0, 0, 0}, {1005, 1995, 0}, {1, 1, 1}},
      {"centre",
       {Kind::kCentre, {}},
       {10, 1, 10},
       {10, 1, 10},
       {20, 0, 15},
       {1025, 1980, 0},
       {1, 1, 1}},
      // 1 east and 1 south of grid point (0, 0), 50 m up.
      {"point",
       {Kind::kPoint, {1015, 1985, 50}},
       {10, 1, 10},
       {10, 1, 10},
       {10, 50, 10},
       {1015, 1985, 50},
       {1, 1, 1}},
      {"point, scaled",
       {Kind::kPoint, {1015, 1985, 50}},
       {20, 2, 5},
       {20, 2, 5},
       {20, 100, 5},
       {1015, 1985, 50},
       {2, 2, 0.5}},
      // A third of a step: the offset is the double rounded once to float.
      {"between points",
       {Kind::kPoint, {1005 + 10.0 / 3, 1995, 0}},
       {10, 1, 10},
       {10, 1, 10},
       {static_cast<float>(10.0 / 3), 0, 0},
       {1005 + 10.0 / 3, 1995, 0},
       {1, 1, 1}},
      // Cells of 10.1 m: the job's factor is float, the record's the double.
      {"inexact cells",
       {Kind::kCentre, {}},
       {10.1f, 1, 10},
       {10.1, 1, 10},
       {static_cast<float>(2.0 * double{10.1f}), 0, 15},
       {1025, 1980, 0},
       {1.01, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Placement p = PlaceMesh(field, c.scale, c.origin, c.proportions);
    EXPECT_TRUE(SameBits(p.offset, c.offset))
        << p.offset.x << "," << p.offset.y << "," << p.offset.z;
    EXPECT_TRUE(p.georeferenced);
    EXPECT_EQ(p.crs, "EPSG:32632");
    EXPECT_EQ(p.origin, c.recorded);
    EXPECT_EQ(p.unitsPerMetre, c.unitsPerMetre);
  }
}

TEST(PlaceMesh, WithoutGeotransformOnlyTheCentreAndNoRecord) {
  HeightField field(5, 4, std::vector<float>(20, 3.0f));
  const Placement centre = PlaceMesh(field, {2, 1, 3}, {LocalOrigin::Kind::kCentre, {}}, {2, 1, 3});
  EXPECT_TRUE(SameBits(centre.offset, GridMeshFloat3{4, 0, 4.5f}));
  EXPECT_FALSE(centre.georeferenced);
  EXPECT_THROW(PlaceMesh(field, {1, 1, 1}, {LocalOrigin::Kind::kPoint, {0, 0, 0}}, {1, 1, 1}),
               InputError);
  // A CRS without a geotransform says nothing about where the grid lies.
  field.georeference = Georeference{};
  EXPECT_FALSE(PlaceMesh(field, {1, 1, 1}, {}, {1, 1, 1}).georeferenced);
  EXPECT_THROW(
      PlaceMesh(PlacedField(), {10, 1, 10}, {LocalOrigin::Kind::kPoint, {1e40, 0, 0}}, {10, 1, 10}),
      InputError);
}

template <typename T>
std::vector<T> Elements(const std::string& bytes) {
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// The .glb holds every position less the offset, one float subtraction per
// coordinate, in the file's axes, and says where it lies in asset.extras.
TEST(PlacedWriters, GlbPositionsAreOffsetAndTheAssetSaysWhere) {
  ScratchFolder folder;
  const GridMeshFloat3 scale{10, 1.5f, 10};
  const testing::MeshBuffers mesh = testing::MakeMesh(
      5, 4, [](int x, int z) { return 100.0f + 0.3f * static_cast<float>(x * z); }, {}, scale);
  const Placement placement = PlaceMesh(
      PlacedField(), scale, {LocalOrigin::Kind::kPoint, {1012, 1981, 99.1}}, {10, 1.5, 10});
  for (const UpAxis up : {UpAxis::kY, UpAxis::kZ}) {
    SCOPED_TRACE(up == UpAxis::kY ? "y up" : "z up");
    MeshData data = MeshOf(mesh.View(), up);
    data.placement = placement;
    std::ostringstream out;
    WriteGlb(data, out);
    const Glb glb(out.str());
    const json& extras = glb.gltf["asset"]["extras"];
    EXPECT_EQ(extras["crs"], "EPSG:32632");
    EXPECT_EQ(extras["origin"], json({1012, 1981, 99.1}));
    EXPECT_EQ(extras["units"], "metre");
    const GridMeshFloat3& o = placement.offset;
    if (up == UpAxis::kY) {
      EXPECT_EQ(extras["axes"], json({"east", "up", "south"}));
      EXPECT_EQ(extras["scale"], json({1.0, 1.5, 1.0}));
    } else {
      EXPECT_EQ(extras["axes"], json({"east", "north", "up"}));
      EXPECT_EQ(extras["scale"], json({1.0, 1.0, 1.5}));
    }
    const auto positions = Elements<GridMeshFloat3>(
        glb.Accessor(glb.gltf["meshes"][0]["primitives"][0]["attributes"]["POSITION"], 5126, "VEC3",
                     mesh.vertices.size(), 12));
    for (size_t i = 0; i < positions.size(); ++i) {
      const GridMeshFloat3& v = mesh.vertices[i];
      const GridMeshFloat3 shifted{v.x - o.x, v.y - o.y, v.z - o.z};
      const GridMeshFloat3 expected =
          up == UpAxis::kY ? shifted : GridMeshFloat3{shifted.x, 0.0f - shifted.z, shifted.y};
      EXPECT_TRUE(SameBits(positions[i], expected)) << i;
    }
  }
}

// Without a georeference nothing is recorded: the file is the one written
// before placements existed.
TEST(PlacedWriters, NoRecordWithoutGeoreference) {
  const testing::MeshBuffers mesh = testing::MakeMesh(3, 3, [](int x, int) { return 1.0f * x; });
  std::ostringstream plain, placed;
  WriteGlb(MeshOf(mesh.View()), plain);
  MeshData data = MeshOf(mesh.View());
  data.placement = PlaceMesh(HeightField(3, 3), {1, 1, 1}, {}, {1, 1, 1});
  WriteGlb(data, placed);
  EXPECT_EQ(plain.str(), placed.str());
  EXPECT_FALSE(Glb(plain.str()).gltf["asset"].contains("extras"));
}

// Every format writes the offset positions as if the job had made them:
// the same bytes as a mesh whose vertices were shifted beforehand, in both
// up axes (the placement here records nothing, so only the offset tells).
TEST(PlacedWriters, EveryFormatWritesTheOffsetPositions) {
  const testing::MeshBuffers mesh =
      testing::MakeMesh(6, 5, [](int x, int z) { return 0.7f * static_cast<float>(x) - 0.2f * z; },
                        {3}, {1.25f, 3.0f, 0.5f});
  Placement placement;
  placement.offset = {3.125f, -1.0f / 3.0f, 1.1f};
  for (const MeshFormatInfo& format : MeshFormats()) {
    for (const UpAxis up : {UpAxis::kY, UpAxis::kZ}) {
      SCOPED_TRACE(std::string(format.name) + (up == UpAxis::kY ? ", y up" : ", z up"));
      MeshData placed = MeshOf(mesh.View(), up);
      placed.placement = placement;
      MeshData moved = MeshOf(mesh.View(), up);
      std::vector<GridMeshFloat3> shifted;
      for (const GridMeshFloat3& v : moved.parts[0].vertices) {
        const GridMeshFloat3& o = placement.offset;
        shifted.push_back({v.x - o.x, v.y - o.y, v.z - o.z});
      }
      moved.parts[0].vertices = shifted;
      std::ostringstream a, b;
      WriteMesh(format.format, placed, a);
      WriteMesh(format.format, moved, b);
      EXPECT_EQ(a.str(), b.str());
    }
  }
}

}  // namespace
}  // namespace gridmesh::terrain
