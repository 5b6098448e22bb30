// GDAL (and PROJ, and the libraries they bring) loads only in a run that
// reads a GDAL raster or places one on the ellipsoid: the dynamic loader's
// own record of the files it opens (LD_DEBUG=files) names libgdal there
// and nowhere else. Without its module, a GDAL raster is refused in one line
// and every other input still meshes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gdal.h>

#include "test_support.h"

namespace gridmesh::terrain {
namespace {

using testing::ScratchFolder;

// A 87 x 61 DEM as a 16-bit PNG, as headerless .r16 and as a GeoTIFF in UTM.
void WriteSmallDems(const ScratchFolder& folder) {
  constexpr int kWidth = 87, kDepth = 61;
  std::vector<uint16_t> samples;
  for (int z = 0; z < kDepth; ++z) {
    for (int x = 0; x < kWidth; ++x) samples.push_back(static_cast<uint16_t>(x * 300 + z * 170));
  }
  testing::WriteFile(folder / "dem.png", testing::EncodeGrayPng(kWidth, kDepth, 16, samples));
  std::vector<uint8_t> raw;
  for (const uint16_t s : samples) raw.insert(raw.end(), {uint8_t(s & 0xff), uint8_t(s >> 8)});
  testing::WriteFile(folder / "dem.r16", raw);
  testing::RasterFixture r;
  r.width = kWidth;
  r.depth = kDepth;
  r.samples.assign(samples.begin(), samples.end());
  r.type = GDT_Float32;
  r.geotransform = {600000.0, 30.0, 0.0, 5200000.0, 0.0, -30.0};
  r.epsg = 32632;
  testing::WriteRaster(folder / "dem.tif", "GTiff", r);
}

testing::ToolRun RunTool(const ScratchFolder& folder, const std::string& env,
                         const std::string& args) {
  return testing::RunInFolder(folder, "/usr/bin/env", env + " '" GRIDMESH_CLI "' " + args);
}

bool LoadedGdal(const std::string& loaderRecord) {
  return loaderRecord.find("libgdal.so") != std::string::npos;
}

TEST(LazyGdal, LoadedOnlyForARunThatNeedsIt) {
  ScratchFolder folder;
  WriteSmallDems(folder);
  struct Case {
    const char* name;
    const char* args;
    bool gdal;
  };
  const Case cases[] = {
      {"version", "--version", false},
      {"default terrain with preview", "-o d.glb --preview d.png --quiet", false},
      {"png to light glb", "dem.png -o p.glb --max-error 0.01 --quiet", false},
      {"r16 to tiles", "dem.r16 --size 87x61 -o t/ --tile 33 --max-error 0.01 --quiet", false},
      {"png to 3D Tiles pyramid", "dem.png --pyramid -o pp/ --quiet", false},
      {"geotiff to light glb", "dem.tif -o g.glb --max-error 1 --quiet", true},
      {"geotiff to 3D Tiles pyramid on the ellipsoid", "dem.tif --pyramid -o gp/ --quiet", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ToolRun run = RunTool(folder, "LD_DEBUG=files", c.args);
    EXPECT_EQ(run.status, 0) << run.err.substr(0, 2000);
    EXPECT_EQ(LoadedGdal(run.err), c.gdal);
  }
  EXPECT_TRUE(std::filesystem::exists(folder / "g.glb"));
  EXPECT_TRUE(std::filesystem::exists(folder / "gp" / "tileset.json"));
}

TEST(LazyGdal, WithoutItsModuleAGdalRasterIsRefusedInOneLine) {
  ScratchFolder folder;
  WriteSmallDems(folder);
  struct Case {
    const char* name;
    std::string module;
    const char* says;
  };
  const Case cases[] = {
      {"no such file", (folder / "none.so").string(), "which is not a file"},
      {"not a module", (folder / "dem.png").string(), "does not load"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string env = "GRIDMESH_GDAL_MODULE='" + c.module + "'";
    const testing::ToolRun refused = RunTool(folder, env, "dem.tif -o g.glb --quiet");
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("GDAL is needed to read"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    EXPECT_FALSE(std::filesystem::exists(folder / "g.glb"));
    const testing::ToolRun png = RunTool(folder, env, "dem.png -o p.glb --quiet");
    EXPECT_EQ(png.status, 0) << png.err;
  }
}

}  // namespace
}  // namespace gridmesh::terrain
