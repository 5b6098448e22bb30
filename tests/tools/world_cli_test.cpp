// Meshes placed in the world through the executable: neighbouring DEMs
// meshed apart with one --origin meet at their shared edges, and every
// .glb and tiles.json says where it lies.
#include <gdal.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "test_support.h"

namespace gridmesh::terrain {
namespace {

using nlohmann::json;
using testing::Glb;
using testing::RasterFixture;
using testing::SameBits;
using testing::ScratchFolder;
using testing::WriteRaster;

using testing::ToolRun;

ToolRun RunTool(const ScratchFolder& folder, const std::string& args) {
  return testing::RunInFolder(folder, GRIDMESH_CLI, "--plugin '" GRIDMESH_PLUGIN_PATH "' " + args);
}

std::string ReadText(const std::filesystem::path& path) {
  const std::vector<uint8_t> bytes = testing::ReadFile(path);
  return {bytes.begin(), bytes.end()};
}

constexpr int kWidth = 9, kDepth = 7;
constexpr double kCell = 2.0;
constexpr double kWest = 500000.0, kNorth = 5200014.0;

// Heights over a landscape wider than any one DEM, by global column and row,
// so that neighbours hold the same heights on their shared edge.
double Height(int column, int row) {
  return 100.0 + 0.25 * ((column * 7 + row * 3) % 11);
}

// The DEM whose first grid point is global point (column, row): a 9 x 7
// GeoTIFF in UTM 32N whose cells start (column, row) cells east and south.
void WriteDem(const std::filesystem::path& path, int column, int row) {
  RasterFixture r;
  r.width = kWidth;
  r.depth = kDepth;
  for (int z = 0; z < kDepth; ++z) {
    for (int x = 0; x < kWidth; ++x) r.samples.push_back(Height(column + x, row + z));
  }
  r.type = GDT_Float32;
  r.geotransform = {kWest + column * kCell, kCell, 0, kNorth - row * kCell, 0, -kCell};
  r.epsg = 32632;
  WriteRaster(path, "GTiff", r);
}

std::vector<GridMeshFloat3> Positions(const Glb& glb, int mesh = 0) {
  const json& primitive = glb.gltf["meshes"][mesh]["primitives"][0];
  const size_t n = glb.gltf["accessors"][primitive["attributes"]["POSITION"].get<int>()]["count"];
  const std::string bytes =
      glb.Accessor(primitive["attributes"]["POSITION"], 5126, "VEC3", n, sizeof(GridMeshFloat3));
  std::vector<GridMeshFloat3> out(n);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

void ExpectValid(const std::filesystem::path& file) {
  const json report = testing::ValidateGltf(file);
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["issues"]["numErrors"], 0) << file << report["issues"].dump(2);
  EXPECT_EQ(report["issues"]["numWarnings"], 0) << file << report["issues"].dump(2);
}

const json kAxes = {"east", "up", "south"};

// DEM A, its neighbour B to the east (sharing A's last column) and C to the
// south (sharing A's last row), meshed apart with one --origin: the shared
// edges' vertices are the same floats. With cells of 2 m and an origin on
// whole metres every step is exact: x = i * 2 and the offset are whole
// numbers far below 2^24, so each subtraction is exact too.
TEST(PlacedInTheWorld, NeighboursMeshedApartMeetAtTheirSharedEdges) {
  ScratchFolder folder;
  WriteDem(folder / "a.tif", 0, 0);
  WriteDem(folder / "b.tif", kWidth - 1, 0);
  WriteDem(folder / "c.tif", 0, kDepth - 1);
  const std::string origin = " --origin 500010,5200000,100";
  for (const char* name : {"a", "b", "c"}) {
    const ToolRun run = RunTool(folder, std::string(name) + ".tif -o " + name + ".glb -q" + origin);
    ASSERT_EQ(run.status, 0) << run.err;
  }
  std::vector<std::vector<GridMeshFloat3>> positions;
  for (const char* name : {"a.glb", "b.glb", "c.glb"}) {
    SCOPED_TRACE(name);
    const Glb glb(ReadText(folder / name));
    const json& extras = glb.gltf["asset"]["extras"];
    EXPECT_EQ(extras["crs"], "EPSG:32632");
    EXPECT_EQ(extras["origin"], json({500010.0, 5200000.0, 100.0}));
    EXPECT_EQ(extras["axes"], kAxes);
    EXPECT_EQ(extras["units"], "metre");
    EXPECT_FALSE(extras.contains("scale"));
    positions.push_back(Positions(glb));
    ASSERT_EQ(positions.back().size(), size_t{kWidth * kDepth});
  }
  ExpectValid(folder / "a.glb");
  const auto at = [&](int dem, int x, int z) {
    return positions[static_cast<size_t>(dem)][static_cast<size_t>(z * kWidth + x)];
  };
  for (int z = 0; z < kDepth; ++z) {
    SCOPED_TRACE("row " + std::to_string(z));
    EXPECT_TRUE(SameBits(at(0, kWidth - 1, z), at(1, 0, z)));
    // Grid point (8, z) of A is 500017 east, 5200013 - 2 z north: 7 east of
    // the origin and 2 z - 13 south of it.
    const GridMeshFloat3 expected{7.0f, static_cast<float>(Height(kWidth - 1, z) - 100.0),
                                  static_cast<float>(2 * z - 13)};
    EXPECT_TRUE(SameBits(at(1, 0, z), expected));
  }
  for (int x = 0; x < kWidth; ++x) {
    SCOPED_TRACE("column " + std::to_string(x));
    EXPECT_TRUE(SameBits(at(0, x, kDepth - 1), at(2, x, 0)));
  }
}

// The tiles of a placed DEM are its dense mesh's vertices, offset alike;
// tiles.json and each tile say where they lie, and the bounds are the
// offset ones. --center puts the grid's centre at (0, 0, 0).
TEST(PlacedInTheWorld, TilesAndLightMeshesSayWhereTheyLie) {
  ScratchFolder folder;
  WriteDem(folder / "a.tif", 0, 0);
  ASSERT_EQ(RunTool(folder, "a.tif -o a.glb -q --center").status, 0);
  ASSERT_EQ(RunTool(folder, "a.tif -o tiles/ --tile 5 -q --center").status, 0);
  ASSERT_EQ(RunTool(folder, "a.tif -o light.glb --max-error 0.3 -q --center").status, 0);
  // The centre of 9 x 7 points is grid point (4, 3): 500009 east, 5200007 north.
  const json centre = {500009.0, 5200007.0, 0.0};
  const Glb dense(ReadText(folder / "a.glb"));
  EXPECT_EQ(dense.gltf["asset"]["extras"]["origin"], centre);
  const std::vector<GridMeshFloat3> grid = Positions(dense);
  const GridMeshFloat3 middle = grid[3 * kWidth + 4];
  EXPECT_TRUE(SameBits(middle, GridMeshFloat3{0.0f, middle.y, 0.0f}));
  std::set<std::tuple<float, float, float>> points;
  for (const GridMeshFloat3& v : grid) points.insert({v.x, v.y, v.z});

  const json index = json::parse(ReadText(folder / "tiles" / "tiles.json"));
  EXPECT_EQ(index["crs"], "EPSG:32632");
  EXPECT_EQ(index["origin"], centre);
  EXPECT_EQ(index["axes"], kAxes);
  EXPECT_EQ(index["units"], "metre");
  ASSERT_FALSE(index["tiles"].empty());
  for (const json& tile : index["tiles"]) {
    SCOPED_TRACE(tile["file"].get<std::string>());
    const auto file = folder / "tiles" / tile["file"].get<std::string>();
    const Glb glb(ReadText(file));
    EXPECT_EQ(glb.gltf["asset"]["extras"]["origin"], centre);
    for (const GridMeshFloat3& v : Positions(glb)) {
      EXPECT_TRUE(points.count({v.x, v.y, v.z})) << v.x << "," << v.y << "," << v.z;
    }
    const json& accessor =
        glb.gltf["accessors"]
                [glb.gltf["meshes"][0]["primitives"][0]["attributes"]["POSITION"].get<int>()];
    EXPECT_EQ(tile["bounds"]["min"], accessor["min"]);
    EXPECT_EQ(tile["bounds"]["max"], accessor["max"]);
  }
  ExpectValid(folder / "tiles" / index["tiles"][0]["file"].get<std::string>());
  const Glb light(ReadText(folder / "light.glb"));
  EXPECT_EQ(light.gltf["asset"]["extras"]["origin"], centre);
  for (const GridMeshFloat3& v : Positions(light)) EXPECT_TRUE(points.count({v.x, v.y, v.z}));
  ExpectValid(folder / "light.glb");
}

// Without a geotransform, --center still centres the mesh but nothing is
// recorded, and --origin, which takes CRS coordinates, is refused.
TEST(PlacedInTheWorld, WithoutGeoreferenceNoRecordAndNoOrigin) {
  ScratchFolder folder;
  std::vector<float> heights(kWidth * kDepth, 1.0f);
  {
    std::ofstream out(folder / "h.f32", std::ios::binary);
    out.write(reinterpret_cast<const char*>(heights.data()),
              static_cast<std::streamsize>(heights.size() * sizeof(float)));
  }
  ASSERT_EQ(RunTool(folder, "h.f32 --size 9x7 -o h.glb -q --center").status, 0);
  const Glb glb(ReadText(folder / "h.glb"));
  EXPECT_FALSE(glb.gltf["asset"].contains("extras"));
  const GridMeshFloat3 middle = Positions(glb)[3 * kWidth + 4];
  EXPECT_TRUE(SameBits(middle, GridMeshFloat3{0.0f, 1.0f, 0.0f}));

  struct Case {
    const char* args;
    const char* message;
  };
  for (const Case& c : {
           Case{"h.f32 --size 9x7 -o x.glb --origin 1,2", "has no geotransform"},
           Case{"h.f32 --size 9x7 -o x.glb --origin 1", "not two or three numbers"},
           Case{"h.f32 --size 9x7 -o x.glb --origin 1,2,3,4", "not two or three numbers"},
           Case{"h.f32 --size 9x7 -o x.glb --origin 1,nan", "not two or three numbers"},
           Case{"h.f32 --size 9x7 -o x.glb --origin 1,2 --center", "excludes"},
       }) {
    SCOPED_TRACE(c.args);
    const ToolRun run = RunTool(folder, c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(folder / "x.glb"));
  }
}

}  // namespace
}  // namespace gridmesh::terrain
