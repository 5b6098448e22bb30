// The executable's light meshes end to end: --max-error, --max-triangles and
// --tile, their files read back and held against the whole-grid job.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "gridmesh/runtime.h"
#include "gridmesh/terrain/height_field.h"
#include "gridmesh/terrain/simplify.h"
#include "test_support.h"

namespace gridmesh::terrain {
namespace {

using nlohmann::json;
using testing::Glb;
using testing::ReadFile;
using testing::SameBits;
using testing::ScratchFolder;

// These count grid points, so the grid has 60 x 46 quads. The command lines below repeat the size
// as 61x47, and the expected tile counts follow from it (12 tiles for --tile 17, 4 for --tile 33),
// so all of them have to change together.
constexpr int32_t kWidth = 61, kDepth = 47;
const GridMeshFloat3 kScale{2.0f, 1.5f, 3.0f};
// The same three numbers as kScale, in the form --scale takes. GridTrianglesOf divides by kScale
// to find each vertex's grid point, so a difference between the two would match vertices with the
// wrong points.
const char* const kScaleText = "2,1.5,3";

struct ToolRun {
  // Stays -1 unless a normal exit supplies a status, so it can't be mistaken for the 0 or 2 the
  // tests expect.
  int status = -1;
  std::string err;
};

// Runs the tool through the shell from inside the scratch folder, so relative paths in args land
// there. args is pasted in unquoted: the shell splits it into words. Standard output is thrown
// away; a test that needs it has to start the tool itself, as the help test does.
ToolRun RunTool(const ScratchFolder& folder, const std::string& args) {
  const std::string err = (folder / ".stderr").string();
  const std::string command = "cd '" + folder.path().string() + "' && '" GRIDMESH_CLI "' " + args +
                              " > /dev/null 2> '" + err + "'";
  const int status = std::system(command.c_str());
  std::ifstream in(err);
  ToolRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1,
              {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}};
  // Removed once its text is in run.err, because several tests compare the folder's whole list of
  // files and this one would show up in it.
  std::filesystem::remove(err);
  return run;
}

// Rolling hills with a lake below 2 and some noise: --drop-below 2 makes holes.
HeightField Terrain() {
  HeightField field{kWidth, kDepth, {}, {}};
  for (int z = 0; z < kDepth; ++z) {
    for (int x = 0; x < kWidth; ++x) {
      // A repeatable hash of the point, in unsigned arithmetic so that overflow wraps instead of
      // being undefined. The remainder of 0 to 96, divided by 400, adds between 0 and 0.24 to the
      // height.
      const uint32_t h =
          (static_cast<uint32_t>(x) * 2654435761u) ^ (static_cast<uint32_t>(z) * 40503u);
      // Heights are stored row by row with x running fastest, so point (x, z) is at x + z * width,
      // the numbering GridTrianglesOf returns.
      field.heights.push_back(6.0f + 5.0f * std::sin(0.21f * x) * std::cos(0.17f * z) +
                              static_cast<float>(h % 97) / 400.0f);
    }
  }
  return field;
}

// Writes the bare floats in the machine's byte order, with no header. The file does not carry its
// own dimensions, so each command that reads one also passes --size.
void WriteF32(const HeightField& field, const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(field.heights.data()),
            static_cast<std::streamsize>(field.heights.size() * sizeof(float)));
}

// The whole-grid job, as the tool runs it, and the surface the bound is measured on.
struct Reference {
  // Errors are measured against heights, the y of the built vertices, and not against
  // field.heights, which are the input before kScale is applied.
  HeightField field;
  runtime::Mesh mesh;
  std::vector<float> heights;  // the vertices' y
  std::vector<uint8_t> mask;
  SurfaceGrid Grid() const { return {field.width, field.depth, heights, mask}; }
};

// Builds the whole grid in this process through the plugin, with the field and scale that the
// tests pass to the tool. dropBelow has to agree with --drop-below 2 on the command line;
// otherwise the two sides keep different quads and the cover check fails.
Reference MakeReference(bool dropBelow) {
  Reference r;
  r.field = Terrain();
  if (dropBelow) DropQuadsBelow(r.field, 2.0f);
  // Brings any nonzero mark to 1. Terrain leaves quadMask empty, so without dropBelow the mask
  // stays empty too.
  for (const uint8_t m : r.field.quadMask) r.mask.push_back(m != 0 ? 1 : 0);
  runtime::Runtime rt(runtime::Plugin::Load(GRIDMESH_PLUGIN_PATH));
  const auto error =
      rt.Build({r.field.heights, r.mask, r.field.width, r.field.depth, kScale}, r.mesh);
  EXPECT_FALSE(error);
  for (const GridMeshFloat3& v : r.mesh.vertices) r.heights.push_back(v.y);
  return r;
}

// Copies the bytes into a typed vector instead of casting the pointer, since a string's buffer
// need not be aligned for T. T must be trivially copyable, and trailing bytes too few for a whole
// T are left out.
template <typename T>
std::vector<T> Elements(const std::string& bytes) {
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// One mesh of a .glb: its vertices checked bit for bit against the job at the
// same grid points, its triangles returned as grid indices.
std::vector<int32_t> GridTrianglesOf(const Glb& glb, int meshIndex, const Reference& r) {
  const json& primitive = glb.gltf["meshes"][meshIndex]["primitives"][0];
  const json& attributes = primitive["attributes"];
  // The vertex count comes from POSITION and is passed on for normals and uvs as well, so that the
  // loop below can index all three arrays together.
  const size_t n = glb.gltf["accessors"][attributes["POSITION"].get<int>()]["count"];
  const auto positions =
      Elements<GridMeshFloat3>(glb.Accessor(attributes["POSITION"], 5126, "VEC3", n, 12));
  const auto normals =
      Elements<GridMeshFloat3>(glb.Accessor(attributes["NORMAL"], 5126, "VEC3", n, 12));
  const auto uvs =
      Elements<GridMeshFloat2>(glb.Accessor(attributes["TEXCOORD_0"], 5126, "VEC2", n, 8));
  const size_t indexCount = glb.gltf["accessors"][primitive["indices"].get<int>()]["count"];
  const auto indices =
      Elements<uint32_t>(glb.Accessor(primitive["indices"], 5125, "SCALAR", indexCount, 4));
  std::vector<int32_t> point(n);
  for (size_t i = 0; i < n; ++i) {
    // Undoes the scale to find the grid point, with lround absorbing the rounding of the float
    // division. A vertex at x = 64, z = 48 gives 64 / 2 = 32 and 48 / 3 = 16, so its point is 32 +
    // 16 * 61 = 1008.
    const auto x = static_cast<int32_t>(std::lround(positions[i].x / kScale.x));
    const auto z = static_cast<int32_t>(std::lround(positions[i].z / kScale.z));
    point[i] = x + z * r.field.width;
    const size_t p = static_cast<size_t>(point[i]);
    EXPECT_TRUE(SameBits(positions[i], r.mesh.vertices[p])) << "vertex of point " << x << ", " << z;
    EXPECT_TRUE(SameBits(normals[i], r.mesh.normals[p])) << "normal of point " << x << ", " << z;
    EXPECT_TRUE(SameBits(uvs[i], r.mesh.uvs[p])) << "uv of point " << x << ", " << z;
  }
  // Tiles share their side points: one vertex per grid point.
  EXPECT_EQ(std::set<int32_t>(point.begin(), point.end()).size(), n);
  std::vector<int32_t> triangles;
  // Replaces each vertex index by its grid point, keeping the order, so every three entries are
  // still one triangle. Tiles number their vertices separately, but after this step their
  // triangles share one numbering and can be joined.
  for (const uint32_t k : indices) triangles.push_back(point[k]);
  return triangles;
}

// Warnings fail the test just as errors do, and the validator's list of issues is printed with
// either.
void ExpectValid(const std::filesystem::path& file) {
  const json report = testing::ValidateGltf(file);
  EXPECT_EQ(report["issues"]["numErrors"], 0) << file << report["issues"].dump(2);
  EXPECT_EQ(report["issues"]["numWarnings"], 0) << file << report["issues"].dump(2);
}

// Every kept grid point within `bound` of the triangles, and the triangles an
// exact cover of the kept quads.
void ExpectBoundAndCover(const Reference& r, const std::vector<int32_t>& triangles, double bound) {
  const SurfaceGrid grid = r.Grid();
  // CheckCover answers with an empty string when the cover is exact; otherwise its text appears in
  // the failure message.
  EXPECT_EQ(CheckCover(grid, triangles), "");
  // All triangles are passed as a single tile that ends at the last point, (60, 46), even when
  // they come from many tiles. The measurement therefore runs across tile borders as well.
  const std::vector<TileTriangles> whole = {{{0, 0, 0, 0, kWidth - 1, kDepth - 1}, triangles}};
  const ErrorReport report = MeasureVerticalError(grid, whole, testing::ThreadLoop(2));
  EXPECT_LE(report.maxError, bound);
  EXPECT_EQ(report.uncoveredPoints, 0);
}

TEST(LightCli, MaxErrorHoldsTheBoundWithTheJobsOwnVertices) {
  for (const bool holes : {false, true}) {
    SCOPED_TRACE(holes ? "with holes" : "without holes");
    ScratchFolder folder;
    const Reference r = MakeReference(holes);
    WriteF32(r.field, folder / "h.f32");
    const std::string drop = holes ? " --drop-below 2" : "";
    const ToolRun run = RunTool(folder, "h.f32 --size 61x47 --scale " + std::string(kScaleText) +
                                            drop + " --max-error 0.3 -o light.glb -v");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("average cache miss ratio"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("measured max error"), std::string::npos) << run.err;
    ExpectValid(folder / "light.glb");
    const Glb glb(testing::AsBytes(ReadFile(folder / "light.glb")));
    const std::vector<int32_t> triangles = GridTrianglesOf(glb, 0, r);
    ExpectBoundAndCover(r, triangles, 0.3);
    // An unreduced mesh would also pass the bound and the cover, so this check makes sure that the
    // mesh really became lighter.
    EXPECT_LT(triangles.size(), r.mesh.triangles.size() / 2);
    // The other formats hold the same light mesh.
    const ToolRun ply = RunTool(folder, "h.f32 --size 61x47 --scale " + std::string(kScaleText) +
                                            drop + " --max-error 0.3 -o light.ply");
    ASSERT_EQ(ply.status, 0) << ply.err;
    const std::string header = testing::AsBytes(ReadFile(folder / "light.ply"));
    const size_t vertexCount = glb.gltf["accessors"][0]["count"];
    // The line break in the searched text ends the number, so a count of 12 can't match a header
    // that says 120.
    EXPECT_NE(header.find("element vertex " + std::to_string(vertexCount) + "\n"),
              std::string::npos);
    EXPECT_NE(header.find("element face " + std::to_string(triangles.size() / 3) + "\n"),
              std::string::npos);
  }
}

TEST(LightCli, MaxTrianglesStopsAtTheCount) {
  ScratchFolder folder;
  const Reference r = MakeReference(false);
  WriteF32(r.field, folder / "h.f32");
  const ToolRun run = RunTool(folder, "h.f32 --size 61x47 --scale " + std::string(kScaleText) +
                                          " --max-triangles 400 -o light.glb");
  ASSERT_EQ(run.status, 0) << run.err;
  ExpectValid(folder / "light.glb");
  const Glb glb(testing::AsBytes(ReadFile(folder / "light.glb")));
  const std::vector<int32_t> triangles = GridTrianglesOf(glb, 0, r);
  // The list holds three entries per triangle, so the limits are 1200 and 600 entries. The lower
  // one catches a run that stops far short of the 400 triangles it may use.
  EXPECT_LE(triangles.size(), 3u * 400);
  EXPECT_GT(triangles.size(), 3u * 200);
  EXPECT_EQ(CheckCover(r.Grid(), triangles), "");
}

// A count below the least the tiles allow is refused: status 2, one line
// naming that least count, no file written and an older output untouched,
// with or without --verbose or --quiet. The least count itself is met.
TEST(LightCli, MaxTrianglesBelowTheLeastIsRefused) {
  ScratchFolder folder;
  const Reference r = MakeReference(false);
  WriteF32(r.field, folder / "h.f32");
  const std::vector<uint8_t> old = {'o', 'l', 'd'};
  testing::WriteFile(folder / "l.glb", old);
  const std::string input = "h.f32 --size 61x47 --scale " + std::string(kScaleText);
  // 60 x 46 quads: one tile (2 triangles), or tiles of 16 (4 x 3 of them, 24).
  struct Case {
    std::string args;
    const char* error;  // the whole of stderr; nullptr: the count is met, stderr empty
    size_t triangles;
  };
  const char* const belowOne =
      "gridmesh: error: --max-triangles 1 is below the least this grid allows, 2 triangles; "
      "give at least 2\n";
  const std::vector<Case> cases = {
      {" --max-triangles 1 -o l.glb", belowOne, 0},
      {" --max-triangles 1 -o l.glb -q", belowOne, 0},
      {" --max-triangles 10 --tile 17 -o l.glb",
       "gridmesh: error: --max-triangles 10 is below the least tiles of 17 x 17 points allow, 24 "
       "triangles; give at least 24, or a larger --tile\n",
       0},
      {" --max-triangles 23 --tile 17 -o tiles/",
       "gridmesh: error: --max-triangles 23 is below the least tiles of 17 x 17 points allow, 24 "
       "triangles; give at least 24, or a larger --tile\n",
       0},
      {" --max-triangles 2 -o l.glb", nullptr, 2},
      {" --max-triangles 24 --tile 17 -o l.glb", nullptr, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Written afresh for each case, because the cases that succeed replace it with a real mesh.
    testing::WriteFile(folder / "l.glb", old);
    const ToolRun run = RunTool(folder, input + c.args);
    if (c.error != nullptr) {
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(run.err, c.error);
      // The exact list shows that a refused run leaves no temporary file and, in the case with -o
      // tiles/, no folder.
      EXPECT_EQ(folder.Files(), (std::set<std::string>{"h.f32", "l.glb"}));
      EXPECT_EQ(ReadFile(folder / "l.glb"), old);
      continue;
    }
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const Glb glb(testing::AsBytes(ReadFile(folder / "l.glb")));
    size_t triangles = 0;
    // Adds up the triangles over all nodes, since with --tile 17 the mesh is split among several
    // of them.
    for (const json& node : glb.gltf["nodes"]) {
      triangles += GridTrianglesOf(glb, node["mesh"].get<int>(), r).size() / 3;
    }
    EXPECT_EQ(triangles, c.triangles);
  }
  // --verbose says the same in its last line.
  const ToolRun verbose = RunTool(folder, input + " --max-triangles 1 -o l.glb -v");
  EXPECT_EQ(verbose.status, 2);
  EXPECT_NE(verbose.err.find(belowOne), std::string::npos) << verbose.err;
}

TEST(LightCli, TilesHoldTheWholeGridsVerticesAndMeetVertexForVertex) {
  for (const char* simplify : {"", " --max-error 0.25"}) {
    for (const bool holes : {false, true}) {
      SCOPED_TRACE(std::string(simplify) + (holes ? ", with holes" : ""));
      ScratchFolder folder;
      const Reference r = MakeReference(holes);
      WriteF32(r.field, folder / "h.f32");
      const ToolRun run = RunTool(folder, "h.f32 --size 61x47 --scale " + std::string(kScaleText) +
                                              (holes ? " --drop-below 2" : "") + simplify +
                                              " --tile 17 -o tiles.glb");
      ASSERT_EQ(run.status, 0) << run.err;
      ExpectValid(folder / "tiles.glb");
      const Glb glb(testing::AsBytes(ReadFile(folder / "tiles.glb")));
      // 60 x 46 quads in tiles of 16: 4 columns, 3 rows.
      const json& nodes = glb.gltf["nodes"];
      // The count is required only without holes. With holes the test leaves open whether every
      // tile has a node, as the check for tile_3_2 below also does.
      if (!holes) {
        ASSERT_EQ(nodes.size(), 12u);
      }
      std::vector<int32_t> all;
      std::map<std::string, std::set<int32_t>> points;
      for (const json& node : nodes) {
        const std::string name = node["name"];
        const auto triangles = GridTrianglesOf(glb, node["mesh"].get<int>(), r);
        // Keeps the set of grid points each tile's triangles use, under the node's name, for
        // comparing neighbours along their border.
        points[name].insert(triangles.begin(), triangles.end());
        all.insert(all.end(), triangles.begin(), triangles.end());
      }
      EXPECT_TRUE(points.count("tile_3_2") || holes);
      // Exact cover over all tiles: no crack and no T-junction at their borders.
      ExpectBoundAndCover(r, all, *simplify ? 0.25 : 0.0);
      if (!holes) {
        // Tile (1, 1) and (2, 1) share x = 32; both use the same points there.
        const auto onColumn = [&](const std::string& name) {
          std::set<int32_t> s;
          for (const int32_t p : points[name]) {
            // p % kWidth is the point's x. Tiles of 16 quads put column 1 at x = 16 to 32 and
            // column 2 at 32 to 48, so 32 is the border they share.
            if (p % kWidth == 32) s.insert(p);
          }
          return s;
        };
        EXPECT_EQ(onColumn("tile_1_1"), onColumn("tile_2_1"));
        // Two empty sets would also be equal, and points[name] yields an empty one for a missing
        // tile. Asking for at least two points, the ends of the shared side, rules that out.
        EXPECT_GE(onColumn("tile_1_1").size(), 2u);
      }
    }
  }
}

TEST(LightCli, TilesIntoAFolderWithAnIndex) {
  ScratchFolder folder;
  const Reference r = MakeReference(false);
  WriteF32(r.field, folder / "h.f32");
  const ToolRun run = RunTool(folder, "h.f32 --size 61x47 --scale " + std::string(kScaleText) +
                                          " --max-error 0.5 --tile 33 -o out/");
  ASSERT_EQ(run.status, 0) << run.err;
  const json index = json::parse(testing::AsBytes(ReadFile(folder / "out" / "tiles.json")));
  EXPECT_EQ(index["grid"]["width"], kWidth);
  EXPECT_EQ(index["tilePoints"], 33);
  ASSERT_EQ(index["tiles"].size(), 4u);  // 2 x 2
  // Collects the index itself and every file it names. Comparing this with the folder's contents
  // at the end finds both a listed file that is missing and a file the index does not list.
  std::set<std::string> expected = {"tiles.json"};
  for (const json& tile : index["tiles"]) {
    const std::string file = tile["file"];
    expected.insert(file);
    ExpectValid(folder / "out" / file);
    const Glb glb(testing::AsBytes(ReadFile(folder / "out" / file)));
    EXPECT_EQ(glb.gltf["nodes"][0]["name"], tile["name"]);
    const auto triangles = GridTrianglesOf(glb, 0, r);
    EXPECT_EQ(triangles.size(), 3 * tile["triangles"].get<size_t>());
    // The window's ends are inclusive and count points of the whole grid: p % kWidth is x and p /
    // kWidth is z. Neighbouring windows therefore both contain the column or row where they meet.
    for (const int32_t p : triangles) {
      EXPECT_GE(p % kWidth, tile["window"]["x0"].get<int>());
      EXPECT_LE(p % kWidth, tile["window"]["x1"].get<int>());
      EXPECT_GE(p / kWidth, tile["window"]["z0"].get<int>());
      EXPECT_LE(p / kWidth, tile["window"]["z1"].get<int>());
    }
  }
  // The last tile is cut off at the grid's edge: it starts at 32 and ends at 60 and 46, not 64,
  // which leaves 28 x 14 quads.
  EXPECT_EQ(index["tiles"][3]["window"], json({{"x0", 32}, {"z0", 32}, {"x1", 60}, {"z1", 46}}));
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder / "out")) {
    files.insert(entry.path().filename().string());
  }
  EXPECT_EQ(files, expected);
}

// One mesh falls back to one tile of the whole grid when its usual tiles
// (here two of 256 quads: 4 triangles) are too many for N.
TEST(LightCli, MaxTrianglesForOneMeshTakesLargerTiles) {
  ScratchFolder folder;
  std::vector<float> heights;
  for (int z = 0; z < 10; ++z) {
    // Uneven heights between 0 and 0.1, so that the small result comes from the limit of 3 and not
    // from flat input.
    for (int x = 0; x < 300; ++x)
      heights.push_back(0.01f * static_cast<float>((x * 7 + z * 3) % 11));
  }
  WriteF32({300, 10, heights, {}}, folder / "wide.f32");
  const ToolRun run = RunTool(folder, "wide.f32 --size 300x10 --max-triangles 3 -o l.glb");
  ASSERT_EQ(run.status, 0) << run.err;
  const Glb glb(testing::AsBytes(ReadFile(folder / "l.glb")));
  // Six indices are two triangles, the fewest that cover one rectangular tile, and within the
  // limit of 3.
  EXPECT_EQ(
      glb.gltf["accessors"][glb.gltf["meshes"][0]["primitives"][0]["indices"].get<int>()]["count"]
          .get<int>(),
      6);
}

TEST(LightCli, BadLightOptionsAreRefusedWithNoFileLeftBehind) {
  ScratchFolder folder;
  std::filesystem::create_directory(folder / "full");
  testing::WriteFile(folder / "full" / "keep.txt", std::vector<uint8_t>{'k'});
  // A single row of five points, which forms no quad. Only the last case reads it; the others name
  // no input file.
  WriteF32({5, 1, {1, 2, 3, 4, 5}, {}}, folder / "row.f32");
  const std::vector<std::string> cases = {
      "--tile 9 -o t.obj",                            // tiles are glTF
      "-o full",                                      // a folder without --tile
      "--tile 9 -o full/",                            // a folder that is not empty
      "--tile 9 -o missing/deeper/",                  // a parent that does not exist
      "--max-error -1 -o l.glb",                      // a negative bound
      "--max-error 0.1 --max-triangles 10 -o l.glb",  // one or the other
      "--tile 1 -o t.glb",                            // a tile has at least 2 points a side
      "--tile 9 --up z -o t.glb",                     // glTF is y up
      "row.f32 --size 5x1 --max-error 0.1 -o l.glb",  // one row: no quad to keep
  };
  for (const std::string& args : cases) {
    SCOPED_TRACE(args);
    const ToolRun run = RunTool(folder, args);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("gridmesh: error: "), std::string::npos) << run.err;
    // The list holds top-level names only, so a change inside "full" would not show here; keep.txt
    // is read back after the loop for that reason.
    EXPECT_EQ(folder.Files(), (std::set<std::string>{"full", "row.f32"}));
  }
  EXPECT_EQ(ReadFile(folder / "full" / "keep.txt"), std::vector<uint8_t>{'k'});
}

TEST(LightCli, HelpDocumentsTheLightOptions) {
  ScratchFolder folder;
  const std::string out = (folder / "help.txt").string();
  // Starts the tool directly because the help text goes to standard output, which RunTool
  // discards.
  ASSERT_EQ(std::system(("'" GRIDMESH_CLI "' --help > '" + out + "'").c_str()), 0);
  const std::string help = testing::AsBytes(ReadFile(out));
  for (const char* part : {"--max-error", "--max-triangles", "--tile", "Light meshes and tiles",
                           "tiles.json", "tile_C_R"}) {
    EXPECT_NE(help.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace gridmesh::terrain
