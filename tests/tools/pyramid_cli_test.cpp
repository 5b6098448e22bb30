// gridmesh DEM --pyramid end to end: both formats from a GeoTIFF, the same
// bytes on one thread and on all, the summary line, the format's options.
#include <gdal.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "tileset_support.h"

namespace gridmesh::terrain {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScratchFolder;

struct Exit {
  int status = -1;
  std::string err;
};

// The tool in `folder`, stdout dropped, stderr kept.
Exit Gridmesh(const ScratchFolder& folder, const std::string& args) {
  const fs::path err = folder / ".err";
  const std::string command = "cd '" + folder.path().string() + "' && '" GRIDMESH_CLI "' " + args +
                              " > /dev/null 2> '" + err.string() + "'";
  const int status = std::system(command.c_str());
  std::ifstream in(err);
  Exit run{WIFEXITED(status) ? WEXITSTATUS(status) : -1,
           {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}};
  in.close();
  fs::remove(err);
  return run;
}

// Hills of 193 x 129 points in longitude and latitude, near 7 E 46 N.
void WriteDem(const fs::path& path) {
  testing::RasterFixture r;
  r.width = 193;
  r.depth = 129;
  r.type = GDT_Float32;
  const double cell = 1.0 / 1200.0;
  r.geotransform = {7.0, cell, 0.0, 46.2, 0.0, -cell};
  r.epsg = 4326;
  for (int32_t z = 0; z < r.depth; ++z) {
    for (int32_t x = 0; x < r.width; ++x) {
      r.samples.push_back(1200.0 + 500.0 * std::sin(x * 0.05) * std::cos(z * 0.04) + 2.0 * x);
    }
  }
  testing::WriteRaster(path, "GTiff", r);
}

TEST(PyramidCli, SameBytesOnOneThreadAndOnAll) {
  ScratchFolder folder;
  WriteDem(folder / "dem.tif");
  const std::pair<std::string, std::string> cases[] = {
      {"tiles", "3dtiles"},
      {"packed", "3dtiles --quantize"},
      {"implicit", "3dtiles --implicit --levels 4"},
      {"terrain", "quantized-mesh"}};
  for (const auto& [name, format] : cases) {
    SCOPED_TRACE(format);
    const Exit one =
        Gridmesh(folder, "dem.tif --pyramid " + format + " --threads 1 -o " + name + "-1/");
    ASSERT_EQ(one.status, 0) << one.err;
    const Exit all = Gridmesh(folder, "dem.tif --pyramid " + format + " -o " + name + "-all/");
    ASSERT_EQ(all.status, 0) << all.err;
    const auto bytes = testing::FolderBytes(folder / (name + "-1"));
    EXPECT_GT(bytes.size(), 5u);
    EXPECT_EQ(bytes, testing::FolderBytes(folder / (name + "-all")));
  }
}

// 3D Tiles by default: a valid tileset on the ellipsoid, and one summary line.
TEST(PyramidCli, TilesetByDefaultWithItsSummary) {
  ScratchFolder folder;
  WriteDem(folder / "dem.tif");
  const Exit run = Gridmesh(folder, "dem.tif --pyramid -o tiles/ --max-error 2 -v");
  ASSERT_EQ(run.status, 0) << run.err;
  // One line: "gridmesh: wrote tiles/ (3D Tiles 1.1 pyramid: 3 levels, 21 tiles, S MB) in T s".
  const std::string lead = "gridmesh: wrote tiles/ (3D Tiles 1.1 pyramid: 3 levels, 21 tiles, ";
  const auto number = [](const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos;
  };
  const size_t mb = run.err.find(" MB) in ");
  const bool oneLine = run.err.size() > 3 && run.err.find('\n') == run.err.size() - 1 &&
                       run.err.compare(run.err.size() - 3, 3, " s\n") == 0;
  EXPECT_TRUE(oneLine && run.err.rfind(lead, 0) == 0 && mb != std::string::npos &&
              number(run.err.substr(lead.size(), mb - lead.size())) &&
              number(run.err.substr(mb + 8, run.err.size() - 3 - (mb + 8))))
      << run.err;
  const testing::TilesetCheck check = testing::ExpectValidTileset(folder / "tiles");
  EXPECT_TRUE(check.regions);
  EXPECT_EQ(check.tiles, 21);
  // The finest level holds the bound asked.
  std::ifstream in(folder / "tiles" / "tileset.json");
  const json* tile = nullptr;
  const json tileset = json::parse(in);
  for (tile = &tileset["root"]; tile->contains("children");) tile = &(*tile)["children"][0];
  EXPECT_LE((*tile)["geometricError"].get<double>(), 2.0);
}

// A grid of its own takes --scale; quiet runs print nothing.
TEST(PyramidCli, HeightmapWithoutGeoreferenceInBoxes) {
  ScratchFolder folder;
  std::vector<uint16_t> samples;
  for (int z = 0; z < 65; ++z) {
    for (int x = 0; x < 65; ++x) samples.push_back(static_cast<uint16_t>(1000 + 300 * x + 7 * z));
  }
  testing::WriteFile(folder / "h.png", testing::EncodeGrayPng(65, 65, 16, samples));
  const Exit run = Gridmesh(folder, "h.png --pyramid=3dtiles --scale 10,0.01,10 -o h -q");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const testing::TilesetCheck check = testing::ExpectValidTileset(folder / "h");
  EXPECT_FALSE(check.regions);
  EXPECT_EQ(check.tiles, 1);
  std::ifstream in(folder / "h" / "tileset.json");
  const std::vector<double> box = json::parse(in)["root"]["boundingVolume"]["box"];
  EXPECT_EQ(box[0] + box[3], 640.0);
}

// quantized-mesh: the profile and gzip asked for.
TEST(PyramidCli, QuantizedMeshWithItsProfileAndGzip) {
  ScratchFolder folder;
  WriteDem(folder / "dem.tif");
  const Exit run = Gridmesh(
      folder, "dem.tif --pyramid quantized-mesh --profile mercator --gzip --levels 6 -o q/");
  ASSERT_EQ(run.status, 0) << run.err;
  std::ifstream in(folder / "q" / "layer.json");
  const json layer = json::parse(in);
  EXPECT_EQ(layer["projection"], "EPSG:3857");
  EXPECT_EQ(layer["available"].size(), 6u);
  const std::vector<uint8_t> tile = testing::ReadFile(folder / "q" / "0" / "0" / "0.terrain");
  ASSERT_GE(tile.size(), 2u);
  EXPECT_EQ(tile[0], 0x1f);
  EXPECT_EQ(tile[1], 0x8b);
}

}  // namespace
}  // namespace gridmesh::terrain
