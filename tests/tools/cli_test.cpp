// The gridmesh executable end to end: exit status, messages, the files it
// leaves, and its outputs against the job's buffers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiny_obj_loader.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include <gdal.h>

#include "gridmesh/runtime.h"
#include "gridmesh/terrain/inputs.h"
#include "test_support.h"

// RunTool and InterruptWhen pass this to posix_spawn, so the tool inherits the test's environment.
// The declaration has to stand outside the namespaces to name the C library's variable.
extern char** environ;

namespace gridmesh::terrain {
namespace {

using nlohmann::json;
using testing::AsBytes;
using testing::Glb;
using testing::ReadFile;
using testing::SameBits;
using testing::ScratchFolder;
using testing::WriteFile;

// What one run of the tool left behind. The status stays -1 if the tool could not be spawned, is
// the exit status if it ended by itself, and is 128 plus the signal number if a signal ended it.
// RunToolOnTerminal collects both streams in err and leaves out empty.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened gives an empty string and no failure of its own, so a missing
// output shows up only in the checks the caller makes on the contents.
std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the tool in `folder` with stdout and stderr going to files (so not a terminal).
Result RunTool(const ScratchFolder& folder, const std::vector<std::string>& args) {
  // The captured streams lie beside the scratch folder, not in it, because tests compare
  // folder.Files() with the exact set of names the tool should leave. Naming them after the folder
  // keeps runs in different folders apart.
  const auto outPath = folder.path() / ".." / (folder.path().filename().string() + ".out");
  const auto errPath = folder.path() / ".." / (folder.path().filename().string() + ".err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries out these actions in the order they are added. Both streams are opened
  // before the change of folder, so their paths resolve against the test's own working folder.
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addchdir_np(&actions, folder.path().c_str());
  // The tool's path is looked up after the change of folder, so a relative GRIDMESH_CLI would be
  // searched for in the scratch folder.
  std::vector<std::string> argv = {GRIDMESH_CLI};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  // The pointers refer to the strings inside argv, so they are taken only once argv is complete: a
  // later insert could move the strings. The null pointer after them ends the list, as exec
  // requires.
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = 0;
  Result result;
  if (posix_spawn(&pid, GRIDMESH_CLI, &actions, nullptr, raw.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A tool killed by a signal gives 128 plus its number, as shells report it: SIGINT, number 2,
    // reads as 130. No expected status in these tests is that high, so a crash is not mistaken for
    // an orderly refusal.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  // Read only after waitpid, when the tool has ended and its output is complete.
  result.out = Slurp(outPath);
  result.err = Slurp(errPath);
  std::filesystem::remove(outPath);
  std::filesystem::remove(errPath);
  return result;
}

// Runs the tool with stderr (and stdout) on a pseudo-terminal.
Result RunToolOnTerminal(const ScratchFolder& folder, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {GRIDMESH_CLI};
  argv.insert(argv.end(), args.begin(), args.end());
  // Everything the child needs is built before the fork, so that between fork and exec it only
  // changes folder and starts the tool.
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  // The child leaves with _exit, not exit or return: otherwise it would go on as a second copy of
  // the test program, flush inherited buffers and run its exit handlers. 126 marks a failed change
  // of folder and 127 a failed exec.
  if (pid == 0) {
    if (chdir(folder.path().c_str()) != 0) _exit(126);
    execv(GRIDMESH_CLI, raw.data());
    _exit(127);
  }
  Result result;
  char buffer[4096];
  // Drained before waitpid, since a tool that fills the terminal's buffer would block and never
  // end. Once the tool has closed its side, read gives 0 or, on Linux, fails with EIO; the test
  // for a positive count ends the loop in both cases.
  for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) result.err.append(buffer, n);
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::vector<uint8_t> Bytes(size_t n, uint8_t value = 0x20) {
  return std::vector<uint8_t>(n, value);
}

// Reference buffers: the job run directly through the runtime.
runtime::Mesh RunJob(const HeightField& field, GridMeshFloat3 scale) {
  runtime::Runtime rt(runtime::Plugin::Load(GRIDMESH_PLUGIN_PATH));
  std::vector<uint8_t> mask(field.quadMask.begin(), field.quadMask.end());
  runtime::Mesh mesh;
  const auto error = rt.Build({field.heights, mask, field.width, field.depth, scale}, mesh);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
  // function returns the mesh. After a failed job the caller goes on and compares with whatever
  // the mesh then holds.
  EXPECT_FALSE(error) << error->typeName << ": " << error->message;
  return mesh;
}

// The job's buffers in the file: with `allVertices` every grid point, else
// only those that kept triangles use, in grid order, renumbered.
void ExpectGlbHolds(const std::string& file, const runtime::Mesh& mesh, bool allVertices = false) {
  const Glb glb(file);
  const json& primitive = glb.gltf["meshes"][0]["primitives"][0];
  const json& attributes = primitive["attributes"];
  std::vector<int32_t> kept;
  // The job marks a dropped quad by triangles whose indices are all equal, so a triangle with two
  // equal corners is not expected in the file. What remains keeps the job's order, which the index
  // comparison below relies on.
  for (size_t i = 0; i + 2 < mesh.triangles.size(); i += 3) {
    const int32_t a = mesh.triangles[i], b = mesh.triangles[i + 1], c = mesh.triangles[i + 2];
    if (a != b && b != c && a != c) kept.insert(kept.end(), {a, b, c});
  }
  // The array serves twice: first as a mark, -1 for a point to leave out and 0 for one to keep,
  // then as the point's new number. With six points and the one triangle (1, 4, 2), points 1, 2
  // and 4 become 0, 1 and 2, and the triangle becomes (0, 2, 1).
  std::vector<int32_t> number(mesh.vertices.size(), allVertices ? 0 : -1);
  for (const int32_t i : kept) number[static_cast<size_t>(i)] = 0;
  std::vector<GridMeshFloat3> vertices, normals;
  std::vector<GridMeshFloat2> uvs;
  for (size_t i = 0; i < number.size(); ++i) {
    // The mark is read before the entry is overwritten with the new number, which is never
    // negative, so one pass is enough.
    if (number[i] < 0) continue;
    number[i] = static_cast<int32_t>(vertices.size());
    vertices.push_back(mesh.vertices[i]);
    normals.push_back(mesh.normals[i]);
    uvs.push_back(mesh.uvs[i]);
  }
  // Done after the numbering is complete, since a triangle may refer to points that come later in
  // grid order.
  for (int32_t& i : kept) i = number[static_cast<size_t>(i)];
  const size_t n = vertices.size();
  // The buffers are compared as bytes, not as numbers, so even 0 and -0 count as different. The
  // element counts passed along are those of the kept points, so a file that holds additional
  // vertices does not match.
  EXPECT_EQ(glb.Accessor(attributes["POSITION"], 5126, "VEC3", n, 12), AsBytes(vertices));
  EXPECT_EQ(glb.Accessor(attributes["NORMAL"], 5126, "VEC3", n, 12), AsBytes(normals));
  EXPECT_EQ(glb.Accessor(attributes["TEXCOORD_0"], 5126, "VEC2", n, 8), AsBytes(uvs));
  EXPECT_EQ(glb.Accessor(primitive["indices"], 5125, "SCALAR", kept.size(), 4), AsBytes(kept));
  // The bounds are the kept area's.
  const json& position = glb.gltf["accessors"][attributes["POSITION"].get<int>()];
  for (int k = 0; k < 3; ++k) {
    float lo = INFINITY, hi = -INFINITY;
    for (const GridMeshFloat3& v : vertices) {
      const float c = k == 0 ? v.x : k == 1 ? v.y : v.z;
      lo = std::min(lo, c);
      hi = std::max(hi, c);
    }
    // The bounds come from JSON text, and comparing bits checks that the decimal numbers written
    // there read back as exactly the floats in the buffer. A bound rounded to fewer digits would
    // fail here.
    EXPECT_EQ(std::bit_cast<uint32_t>(position["min"][k].get<float>()),
              std::bit_cast<uint32_t>(lo));
    EXPECT_EQ(std::bit_cast<uint32_t>(position["max"][k].get<float>()),
              std::bit_cast<uint32_t>(hi));
  }
}

json Validate(const std::filesystem::path& glb) {
  json report = testing::ValidateGltf(glb);
  EXPECT_TRUE(report.is_object());
  // If the validator gives no report, the failure is recorded above and the report returned counts
  // -1 errors, which cannot pass a caller's comparison with 0.
  return report.is_object() ? report
                            : json{{"issues", {{"numErrors", -1}}}, {"info", json::object()}};
}

// Neighbours such as 0x1200 and 0x1201, or 0x4242 and 0x4243, share their high byte and become
// equal if only 8 bits survive. Pairs such as 0x0100 and 0x0001 or 0x00ff show swapped bytes, and
// 0x0000 and 0xffff are the ends of the range.
const std::vector<uint16_t> kSamples = {0x1200, 0x1201, 0x12ff, 0xffff, 0x0000, 0x0001,
                                        0x8000, 0x7fff, 0x0100, 0x00ff, 0x4242, 0x4243};

// 4 x 3 points, samples differing in their low byte.
void WriteSixteenBitPng(const std::filesystem::path& path) {
  WriteFile(path, testing::EncodeGrayPng(4, 3, 16, kSamples));
}

// Runs the tool with no input, so that it meshes its built-in terrain, and checks the result from
// outside: streams, file names, the validator's counts and the decoded picture.
TEST(Cli, DefaultTerrainEndToEndWithPreview) {
  ScratchFolder folder;
  const Result r = RunTool(folder, {"-o", "terrain.glb", "--preview", "terrain.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "") << "nothing on stderr when it is not a terminal";
  EXPECT_EQ(r.out, "");
  // The whole set is compared, so a temporary file left beside the outputs fails the test as
  // surely as a missing output.
  EXPECT_EQ(folder.Files(), (std::set<std::string>{"terrain.glb", "terrain.png"}));

  const json report = Validate(folder / "terrain.glb");
  EXPECT_EQ(report["issues"]["numErrors"], 0) << report["issues"].dump(2);
  EXPECT_EQ(report["issues"]["numWarnings"], 0) << report["issues"].dump(2);
  EXPECT_EQ(report["info"]["totalVertexCount"], 1025 * 1025);
  // Two triangles for each of the 1024 x 1024 quads between 1025 x 1025 points: 2097152, so no
  // quad was dropped.
  EXPECT_EQ(report["info"]["totalTriangleCount"], 2 * 1024 * 1024);

  const testing::DecodedPng preview = testing::DecodePngFile(folder / "terrain.png");
  // The grid has 1025 points a side, one more than the picture has pixels, so the default of a
  // pixel per point does not hold for a grid this large.
  EXPECT_EQ(preview.width, 1024);
  EXPECT_EQ(preview.height, 1024);
  EXPECT_EQ(preview.channels, 3) << "no dropped quads, so no transparency";
}

// --preview-size is the picture's longer side, a small grid scaled up;
// without it the picture has a pixel per point.
TEST(Cli, PreviewSizeScalesSmallGridsUp) {
  ScratchFolder folder;
  WriteSixteenBitPng(folder / "h.png");  // 4 x 3 points
  // The shorter side follows the 4 to 3 shape and comes out whole: 64 gives 48, while 2 would give
  // 1.5 and 5 would give 3.75, expected as 2 and 4. Only the first entry names its type; the
  // others take it over.
  for (const auto& [size, width, height] :
       {std::tuple{"", 4, 3}, {"64", 64, 48}, {"2", 2, 2}, {"5", 5, 4}}) {
    SCOPED_TRACE(size);
    std::vector<std::string> args = {"h.png", "--preview", "p.png"};
    // The empty entry stands for a run without the option, not for an option with an empty value.
    if (*size) args.insert(args.end(), {"--preview-size", size});
    const Result r = RunTool(folder, args);
    ASSERT_EQ(r.status, 0) << r.err;
    const testing::DecodedPng png = testing::DecodePngFile(folder / "p.png");
    EXPECT_EQ(png.width, width);
    EXPECT_EQ(png.height, height);
  }
}

// Takes the job's own buffers as the truth for one 16-bit image. The binary glTF is compared in
// full; for the OBJ the height bits are compared, and for STL and PLY the counts.
TEST(Cli, SixteenBitPngMatchesTheJobInEveryFormat) {
  ScratchFolder folder;
  WriteSixteenBitPng(folder / "h.png");
  const GridMeshFloat3 scale{2.0f, 300.0f, 0.5f};
  // The reference reads the same PNG through the project's own decoder, so this test covers the
  // way from samples to files, not the decoding itself.
  const runtime::Mesh mesh =
      RunJob(HeightFieldFromImage(DecodePng(ReadFile(folder / "h.png"), "h")), scale);
  // The three numbers have to match the scale given to RunJob above. All of them are exact in
  // binary, so parsing the text cannot introduce a difference.
  const Result r = RunTool(folder, {"h.png", "--scale", "2,300,0.5", "-o", "h.glb"});
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectGlbHolds(Slurp(folder / "h.glb"), mesh);
  // The heights keep their low byte: neighbours 0x1200 and 0x1201 differ.
  EXPECT_NE(mesh.vertices[0].y, mesh.vertices[1].y);

  for (const char* name : {"h.obj", "h.ply", "h.stl"}) {
    SCOPED_TRACE(name);
    const Result w = RunTool(folder, {"h.png", "--scale", "2,300,0.5", "-o", name});
    ASSERT_EQ(w.status, 0) << w.err;
  }
  tinyobj::attrib_t attrib;
  std::vector<tinyobj::shape_t> shapes;
  std::vector<tinyobj::material_t> materials;
  std::string warn, err;
  // The last argument turns off the reader's triangulation, so the faces are taken as the file
  // gives them.
  ASSERT_TRUE(tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err,
                               (folder / "h.obj").c_str(), nullptr, false));
  // The reader keeps three floats per vertex in one flat array, so vertex i has its height at 3 *
  // i + 1. Equal bits mean that the decimal text in the OBJ is precise enough to give back the
  // same float.
  ASSERT_EQ(attrib.vertices.size(), 3 * mesh.vertices.size());
  for (size_t i = 0; i < mesh.vertices.size(); ++i) {
    EXPECT_TRUE(SameBits(attrib.vertices[3 * i + 1], mesh.vertices[i].y)) << i;
  }
  const std::string stl = Slurp(folder / "h.stl");
  // A binary STL starts with an 80-byte header, followed by the triangle count. The 12 here and
  // the two in the PLY agree by coincidence: 4 x 3 points, and two triangles for each of 3 x 2
  // quads.
  EXPECT_EQ(testing::Load<uint32_t>(stl, 80), 12u);
  const std::string ply = Slurp(folder / "h.ply");
  EXPECT_NE(ply.find("element vertex 12\n"), std::string::npos);
  EXPECT_NE(ply.find("element face 12\n"), std::string::npos);
}

// Feeds one small file per input format to the tool and compares the mesh with a reference built
// from LoadHeightField and RunJob on the same file. Each case states its settings twice, as
// arguments for the tool and as options for the loader, and the two have to agree.
TEST(Cli, EveryInputFormatReachesTheJob) {
  ScratchFolder folder;
  // 3 x 2 big-endian 16-bit RAW with --size.
  const std::vector<uint8_t> raw = {0, 1, 1, 1, 2, 1, 3, 1, 4, 1, 5, 1};
  // Twelve bytes for 3 x 2 samples, high byte first: 1, 257, 513, 769, 1025 and 1281. Read the
  // other way round they would be 256, 257, 258 and so on, so a wrong byte order changes the mesh.
  WriteFile(folder / "be.r16", raw);
  // 2 x 2 float RAW, square size inferred.
  std::vector<uint8_t> f32;
  for (const float h : {0.5f, -2.0f, 8.25f, 1e3f}) {
    const auto bits = std::bit_cast<uint32_t>(h);
    // Written low byte first by shifting, so the file is the same whatever the byte order of the
    // machine that runs the test.
    for (int k = 0; k < 4; ++k) f32.push_back(static_cast<uint8_t>(bits >> (8 * k)));
  }
  WriteFile(folder / "h.f32", f32);
  // A maximum above 255 makes PGM samples two bytes wide, high byte first. The single newline
  // after 65535 ends the header, and the samples start right behind it.
  const std::string header = "P5 3 2 65535\n";
  std::vector<uint8_t> pgm(header.begin(), header.end());
  pgm.insert(pgm.end(), {0x12, 0x00, 0x12, 0x01, 0x00, 0x00, 0xff, 0xff, 0x00, 0x01, 0x80, 0x00});
  WriteFile(folder / "h.pgm", pgm);
  WriteSixteenBitPng(folder / "h.png");

  struct Case {
    std::vector<std::string> args;
    std::string file;
    InputOptions options;
  };
  const std::vector<Case> cases = {
      {{"be.r16", "--size", "3x2", "--byte-order", "big"},
       "be.r16",
       {GridSize{3, 2}, ByteOrder::kBig}},
      {{"h.f32"}, "h.f32", {}},
      {{"h.pgm"}, "h.pgm", {}},
      {{"h.png", "--flip-z"}, "h.png", {}},
  };
  // The flipped PNG has to stay the last case: all cases write out.glb, and the check after the
  // loop reads the one that run left behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    HeightField field = LoadHeightField(folder / c.file, c.options);
    // InputOptions carries no flip in these cases, so the reference rows are turned here by hand.
    // The flag is looked for in the last argument only, which is why a case has to end with it.
    const bool flip = c.args.back() == "--flip-z";
    if (flip) FlipRows(field);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--scale", "1,4,1", "-o", "out.glb"});
    const Result r = RunTool(folder, args);
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectGlbHolds(Slurp(folder / "out.glb"), RunJob(field, {1, 4, 1}));
  }
  // Flipped, the file's last row comes first.
  const Glb flipped(Slurp(folder / "out.glb"));
  // Byte 4 is the y of the first vertex. The last row of kSamples starts with 0x0100, that is 256,
  // so with a height scale of 4 the expected value is 256 / 65535 * 4, about 0.0156; unflipped it
  // would start with 0x1200.
  const std::string positions = flipped.Accessor(0, 5126, "VEC3", 12, 12);
  EXPECT_TRUE(
      SameBits(testing::Load<float>(positions, 4), static_cast<float>(0x0100) / 65535.0f * 4.0f));
}

// Grids with fewer output bytes than threads, one point wide or deep: a
// valid file with a point primitive (or lines of vertices), status 0.
TEST(Cli, GridsOfOnePointWideOrDeepGiveValidFiles) {
  ScratchFolder folder;
  testing::RasterFixture r;
  r.type = GDT_Float32;
  // GDAL's order: west edge, cell width, a rotation term, north edge, a rotation term, cell
  // height. The height is negative because rows run from north to south.
  r.geotransform = {600000.0, 25.0, 0.0, 5200000.0, 0.0, -25.0};
  r.epsg = 32632;
  const std::vector<std::pair<int, int>> sizes = {{1, 1}, {1, 6}, {6, 1}, {7, 7}};
  for (const auto& [width, depth] : sizes) {
    r.width = width;
    r.depth = depth;
    // Assigned anew for each size, since the sample count has to match the width and depth set
    // just above.
    r.samples.assign(static_cast<size_t>(width * depth), 12.5);
    testing::WriteRaster(folder / "dem.tif", "GTiff", r);
    // Each size also runs with a grid resampled to a single point and with a step longer than the
    // largest side of 7, so thinning is tried on grids that have nothing left to thin.
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, {"--resample", "1x1"}, {"--step", "9"}}) {
      SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(depth) + " " +
                   (extra.empty() ? "" : extra[0]));
      std::vector<std::string> args = {"dem.tif", "--threads", "32", "-o", "dem.glb"};
      args.insert(args.end(), extra.begin(), extra.end());
      // From here to the end of the loop body r is the result of the run and hides the raster r
      // declared above.
      const Result r = RunTool(folder, args);
      ASSERT_EQ(r.status, 0) << r.err;
      const json report = Validate(folder / "dem.glb");
      // Only errors are checked. The warning count, which other tests also want at 0, is left open
      // for these degenerate meshes.
      EXPECT_EQ(report["issues"]["numErrors"], 0) << report["issues"].dump(2);
    }
  }
}

// Counts triangles instead of comparing buffers: each way of leaving out terrain must remove
// exactly the quads it covers, two triangles apiece. The tile has one void point at column 10, row
// 20, land at 100 m to the east and -5 m to the west.
TEST(Cli, HgtVoidsMaskAndDropBelowLeaveQuadsOut) {
  ScratchFolder folder;
  std::vector<uint8_t> hgt;
  for (int z = 0; z < 1201; ++z) {
    for (int x = 0; x < 1201; ++x) {
      const bool isVoid = x == 10 && z == 20;
      // The samples are signed, stored high byte first. -5 becomes 65531 in 16 bits and is written
      // as 0xFF, 0xFB; -32768, the value HGT uses for a void, is written as 0x80, 0x00.
      const auto s = static_cast<uint16_t>(isVoid ? -32768 : (x < 600 ? -5 : 100));
      hgt.insert(hgt.end(), {static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)});
    }
  }
  WriteFile(folder / "N01E002.hgt", hgt);
  // 1201 points a side make 1200 quads a side, so the full tile has 2880000 triangles.
  const int64_t all = 2 * 1200 * 1200;
  // Runs the tool with additional options and returns the triangle count the validator finds, so
  // the number comes from the file itself and not from the tool's own summary. Each run overwrites
  // t.glb.
  auto triangles = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"N01E002.hgt", "--scale", "30,1,30", "-o", "t.glb"};
    args.insert(args.end(), extra.begin(), extra.end());
    const Result r = RunTool(folder, args);
    EXPECT_EQ(r.status, 0) << r.err;
    const json report = Validate(folder / "t.glb");
    EXPECT_EQ(report["issues"]["numErrors"], 0) << report["issues"].dump(2);
    return report["info"]["totalTriangleCount"].get<int64_t>();
  };
  // An inner point is a corner of four quads, so one void costs 8 triangles. The next check
  // subtracts nothing for the void, because its column lies inside the region dropped there. Quads
  // at x = 599 stay in that check, as their right corners are at 100 m.
  EXPECT_EQ(triangles({}), all - 2 * 4) << "the void drops its four quads";
  // Below sea level: columns 0 to 599 are at -5 m, so quads x 0 ... 598 drop.
  EXPECT_EQ(triangles({"--drop-below", "0"}), all - 2 * 599 * 1200);
  // A per-point mask that clears column 1200 drops the last column of quads.
  std::vector<uint16_t> mask(1201 * 1201, 255);
  // Clearing one column of points on the border affects only the quads to its left, 1200 of them.
  // The void lies far from that column, so the check below subtracts both losses in full.
  for (int z = 0; z < 1201; ++z) mask[static_cast<size_t>(z) * 1201 + 1200] = 0;
  WriteFile(folder / "mask.png", testing::EncodeGrayPng(1201, 1201, 8, mask));
  EXPECT_EQ(triangles({"--mask", "mask.png"}), all - 2 * 4 - 2 * 1200);
}

// 9 x 7 int16 in UTM zone 32N, 25 m cells, a 2 x 2 nodata hole at (4, 3).
testing::RasterFixture UtmWithHole(bool flat) {
  testing::RasterFixture r;
  r.width = 9;
  r.depth = 7;
  for (int z = 0; z < 7; ++z) {
    for (int x = 0; x < 9; ++x) {
      // Four points without data, inside the grid, take away the 3 x 3 quads that touch them, x 3
      // to 5 and z 2 to 4. All quads round these four points are gone, so no kept triangle uses
      // them.
      const bool hole = (x == 4 || x == 5) && (z == 3 || z == 4);
      // Unless flat, the heights run from 3 * 0 - 40 * 6 + 7 = -233 at the bottom left to 3 * 64 -
      // 0 + 7 = 199 at the top right. Several tests expect these two numbers.
      r.samples.push_back(hole ? -32768 : flat ? 100 : 3 * x * x - 40 * z + 7);
    }
  }
  r.type = GDT_Int16;
  r.geotransform = {600000.0, 25.0, 0.0, 5200000.0, 0.0, -25.0};
  r.epsg = 32632;
  r.nodata = -32768;
  return r;
}

// With no --scale given, the cell size has to come from the file: the reference uses 25 m in x and
// z and a height factor of 1, or of 2.5 where exaggeration is asked for.
TEST(Cli, GeoTiffMeshesInMetresWithoutOptions) {
  ScratchFolder folder;
  testing::WriteRaster(folder / "dem.tif", "GTiff", UtmWithHole(false));
  const HeightField field = LoadHeightField(folder / "dem.tif", {});
  // The hole's four points touch only dropped quads: left out unless kept.
  for (const auto& [extra, y] :
       {std::pair{std::vector<std::string>{}, 1.0f},
        {std::vector<std::string>{"--exaggerate", "2.5"}, 2.5f},
        {std::vector<std::string>{"--keep-all-vertices", "--exaggerate", "2.5"}, 2.5f}}) {
    std::vector<std::string> args = {"dem.tif", "-o", "dem.glb", "--verbose"};
    args.insert(args.end(), extra.begin(), extra.end());
    const Result r = RunTool(folder, args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The flag is recognised only as the first of the additional arguments, so a new entry in the
    // list above has to put it there.
    const bool all = !extra.empty() && extra[0] == "--keep-all-vertices";
    ExpectGlbHolds(Slurp(folder / "dem.glb"), RunJob(field, {25.0f, y, 25.0f}), all);
    // 9 x 7 gives 63 points; without the hole's four points 59 remain. The summary goes to stderr,
    // and --verbose makes it appear although stderr is a file.
    EXPECT_NE(r.err.find(all ? "63 of 63 vertices" : "59 of 63 vertices"), std::string::npos)
        << r.err;
    const json report = Validate(folder / "dem.glb");
    EXPECT_EQ(report["issues"]["numErrors"], 0) << report["issues"].dump(2);
    EXPECT_EQ(report["issues"]["numWarnings"], 0) << report["issues"].dump(2);
    for (const char* part : {"'dem.tif', 9 x 7 points (GTiff (GDAL))",
                             "CRS WGS 84 / UTM zone 32N (EPSG:32632), cell 25 x 25 m",
                             "heights -233 to 199 m", "wrote dem.glb"}) {
      EXPECT_NE(r.err.find(part), std::string::npos) << part << " in\n" << r.err;
    }
  }
}

// Every dense format leaves out the hole's four points, which only dropped
// quads touch; STL, which has no shared vertices, comes out the same either way.
TEST(Cli, VoidPointsAreLeftOutOfEveryFormat) {
  ScratchFolder folder;
  testing::WriteRaster(folder / "dem.tif", "GTiff", UtmWithHole(false));
  struct Case {
    const char* file;
    // Each format brings its own way to count vertices from the raw file, so that the loop below
    // can treat all three alike.
    std::function<size_t(const std::string&)> vertices;
  };
  const Case cases[] = {
      {"dem.glb",
       [](const std::string& file) {
         return Glb(file).gltf["accessors"][0]["count"].get<size_t>();
       }},
      {"dem.obj",
       [](const std::string& file) {
         size_t n = 0;
         // The search includes the line break before and the space after the letter, so normal and
         // texture lines, which start with vn and vt, are not counted. It needs some line before
         // the first vertex, as a match has to begin with a line break.
         for (size_t at = file.find("\nv "); at != std::string::npos;
              at = file.find("\nv ", at + 1)) {
           ++n;
         }
         return n;
       }},
      {"dem.ply",
       [](const std::string& file) {
         const size_t at = file.find("element vertex ") + std::strlen("element vertex ");
         // Takes the digits between the end of the search text and the end of that header line;
         // the rest of the file may be binary and is not looked at.
         return static_cast<size_t>(std::stoul(file.substr(at, file.find('\n', at) - at)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    for (const bool all : {false, true}) {
      std::vector<std::string> args = {"dem.tif", "-o", c.file};
      if (all) args.push_back("--keep-all-vertices");
      const Result r = RunTool(folder, args);
      ASSERT_EQ(r.status, 0) << r.err;
      // 63 is the full 9 x 7 grid and 59 the grid without the four points of the hole.
      EXPECT_EQ(c.vertices(Slurp(folder / c.file)), all ? 63u : 59u);
    }
  }
  std::string stl[2];
  for (const bool all : {false, true}) {
    std::vector<std::string> args = {"dem.tif", "-o", "dem.stl", "--base", "5"};
    if (all) args.push_back("--keep-all-vertices");
    ASSERT_EQ(RunTool(folder, args).status, 0);
    // The bool is the index: 0 holds the file without the option and 1 the file with it. Both runs
    // write dem.stl, so each has to be read before the next one starts.
    stl[all] = Slurp(folder / "dem.stl");
  }
  EXPECT_EQ(stl[0], stl[1]);
}

// A raster 30 degrees tall: in degrees it warns, naming --reproject; with
// --reproject utm the tool meshes the warped grid in UTM metres.
TEST(Cli, ReprojectMeshesATallRasterInUtm) {
  ScratchFolder folder;
  testing::RasterFixture r;
  r.width = 11;
  r.depth = 31;
  for (int i = 0; i < r.width * r.depth; ++i) r.samples.push_back(100.0 + i % 17);
  r.type = GDT_Float32;
  // 11 x 31 cells of one degree, from 5 to 16 degrees east and from 65 down to 34 degrees north.
  // The middle longitude of 10.5 lies in UTM zone 32, which spans 6 to 12 degrees and is named in
  // the check below.
  r.geotransform = {5.0, 1.0, 0.0, 65.0, 0.0, -1.0};
  r.epsg = 4326;
  testing::WriteRaster(folder / "tall.tif", "GTiff", r);
  const Result plain = RunTool(folder, {"tall.tif", "-o", "m.glb"});
  // The run succeeds: the stretch of a raster meshed in degrees is reported as advice on stderr,
  // not refused.
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.err.find("or read it warped with --reproject utm"), std::string::npos)
      << plain.err;

  const Result warped = RunTool(folder, {"tall.tif", "--reproject", "utm", "-o", "m.glb", "-v"});
  ASSERT_EQ(warped.status, 0) << warped.err;
  // The warped grid must not bring the warning back. The verbose flag puts other text on stderr,
  // so the check looks for the word and not for an empty stream.
  EXPECT_EQ(warped.err.find("warning"), std::string::npos) << warped.err;
  EXPECT_NE(warped.err.find("CRS WGS 84 / UTM zone 32N (EPSG:32632), cell "), std::string::npos)
      << warped.err;
  InputOptions options;
  options.reproject = "utm";
  const HeightField field = LoadHeightField(folder / "tall.tif", options);
  // The warp chooses the cell size, so it is taken from the reference field instead of being
  // written down here. The same value serves x and z.
  const auto cell = static_cast<float>(field.georeference->cellX);
  ExpectGlbHolds(Slurp(folder / "m.glb"), RunJob(field, {cell, 1.0f, cell}));
}

// Beside a void the normals see filled heights: on flat ground every point
// that a kept triangle uses has the flat normal, and no kept triangle uses
// a void point.
TEST(Cli, NormalsBesideVoidsSeeFilledHeights) {
  ScratchFolder folder;
  const testing::RasterFixture r = UtmWithHole(true);
  testing::WriteRaster(folder / "flat.tif", "GTiff", r);
  // With all vertices kept, vertex numbers are grid positions, so an index from the file can be
  // used directly on r.samples and on the 63 normals.
  const Result run = RunTool(folder, {"flat.tif", "-o", "flat.glb", "--keep-all-vertices"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Glb glb(Slurp(folder / "flat.glb"));
  const json& primitive = glb.gltf["meshes"][0]["primitives"][0];
  const std::string normals = glb.Accessor(primitive["attributes"]["NORMAL"], 5126, "VEC3", 63, 12);
  // 8 x 6 quads make 96 triangles and the nine dropped quads take away 18, so 78 triangles with
  // 234 indices remain.
  const size_t kept = 3 * (2 * 8 * 6 - 2 * 9);  // the hole's 3 x 3 quads dropped
  const std::string indices = glb.Accessor(primitive["indices"], 5125, "SCALAR", kept, 4);
  for (size_t k = 0; k < kept; ++k) {
    const auto i = testing::Load<uint32_t>(indices, 4 * k);
    EXPECT_NE(r.samples[i], -32768) << "a kept triangle uses void point " << i;
    const auto n = testing::Load<GridMeshFloat3>(normals, 12 * i);
    // Compared exactly: with every height equal, the differences behind a normal cancel to 0. A
    // raw -32768 taken for one neighbour would tilt the normal far from (0, 1, 0).
    EXPECT_TRUE(n.x == 0.0f && n.y == 1.0f && n.z == 0.0f)
        << "point " << i << ": " << n.x << " " << n.y << " " << n.z;
  }
}

// The bounds of an STL's corners, file axes.
struct Bounds {
  // Starting from reversed infinities, the first corner sets both ends. Bounds without any corner
  // stay infinite and fail a comparison with a finite number.
  GridMeshFloat3 min{INFINITY, INFINITY, INFINITY}, max{-INFINITY, -INFINITY, -INFINITY};
};

// Welded by position (as a slicer reads it) every edge of the STL is run
// once each way, and the volume is positive, so the facets face outward.
Bounds ExpectClosedStl(const std::string& stl) {
  Bounds bounds;
  // 80 bytes of header and 4 of count are the least a binary STL can have. Returning early keeps
  // the load of the count inside the data, and since the function returns a value the failure is
  // added without an ASSERT.
  if (stl.size() < 84) {
    ADD_FAILURE() << "no STL";
    return bounds;
  }
  const auto count = testing::Load<uint32_t>(stl, 80);
  // Each facet takes 50 bytes: a normal of 12, three corners of 12 each and 2 more bytes. One
  // facet makes a file of 134 bytes.
  EXPECT_EQ(stl.size(), 84 + 50 * size_t{count});
  using Corner = std::array<uint32_t, 3>;
  // Corners are keyed by the bits of their coordinates, so two facets share an edge only if its
  // ends agree exactly. A gap of a single rounding step, or 0 against -0, leaves the edge open and
  // is reported.
  std::map<std::pair<Corner, Corner>, int> directed;
  double volume = 0;
  // The second condition stops the loop before a facet that would run past the end, so a count
  // larger than the file holds is a failed check above and not a read out of range.
  for (uint32_t t = 0; t < count && 84 + 50 * size_t{t + 1} <= stl.size(); ++t) {
    GridMeshFloat3 p[3];
    Corner c[3];
    for (int k = 0; k < 3; ++k) {
      // The 12 added first skips the facet's normal, which this check does not use: orientation is
      // judged from the order of the corners alone.
      p[k] = testing::Load<GridMeshFloat3>(stl, 84 + 50 * t + 12 + 12 * k);
      c[k] = {std::bit_cast<uint32_t>(p[k].x), std::bit_cast<uint32_t>(p[k].y),
              std::bit_cast<uint32_t>(p[k].z)};
      bounds.min = {std::min(bounds.min.x, p[k].x), std::min(bounds.min.y, p[k].y),
                    std::min(bounds.min.z, p[k].z)};
      bounds.max = {std::max(bounds.max.x, p[k].x), std::max(bounds.max.y, p[k].y),
                    std::max(bounds.max.z, p[k].z)};
    }
    // The three edges run 0 to 1, 1 to 2 and 2 to 0, in the facet's own direction. A neighbour
    // with the same orientation runs the shared edge the other way.
    for (int k = 0; k < 3; ++k) ++directed[{c[k], c[(k + 1) % 3]}];
    const auto& [a, b, d] = p;
    // Adds the determinant of the three corners, six times the signed volume of the tetrahedron
    // they form with the origin. Over a closed surface the parts outside cancel. The sum is not
    // divided by 6, as only its sign is used, and doubles keep rounding small.
    volume += double{a.x} * (double{b.y} * d.z - double{b.z} * d.y) -
              double{a.y} * (double{b.x} * d.z - double{b.z} * d.x) +
              double{a.z} * (double{b.x} * d.y - double{b.y} * d.x);
  }
  size_t bad = 0;
  for (const auto& [edge, n] : directed) {
    const auto back = directed.find({edge.second, edge.first});
    // An edge is wrong if it runs more than once in one direction, has no partner in the other, or
    // has several. The second case is a hole; the others show flipped or doubled facets, or more
    // than two facets meeting at one edge.
    bad += n != 1 || back == directed.end() || back->second != 1;
  }
  EXPECT_EQ(bad, 0u) << "edges not run once each way";
  EXPECT_GT(volume, 0.0);
  return bounds;
}

// --base closes the STL; z up, the bottom lies H below the lowest point.
TEST(Cli, BaseMakesAClosedOutwardSolid) {
  ScratchFolder folder;
  testing::WriteRaster(folder / "dem.tif", "GTiff", UtmWithHole(false));
  const Result r = RunTool(folder, {"dem.tif", "--base", "10", "-o", "print.stl"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The lowest kept point is at -233 m, so with a base of 10 the floor lies at -243. The heights
  // are in z because the file is written with z up.
  EXPECT_EQ(ExpectClosedStl(Slurp(folder / "print.stl")).min.z, -233.0f - 10.0f);
}

// --base with a light mesh: its surface, walls down from its rim and a
// floor of few triangles, closed round holes and where kept quads touch only
// at a corner; a .glb of it passes the validator.
TEST(Cli, LightBaseMakesAClosedOutwardSolid) {
  ScratchFolder folder;
  testing::WriteRaster(folder / "dem.tif", "GTiff", UtmWithHole(false));
  // The default terrain's quads: a checkerboard in one corner, a hole.
  std::vector<uint16_t> mask(1024 * 1024, 255);
  for (int z = 0; z < 1024; ++z) {
    for (int x = 0; x < 1024; ++x) {
      // The pattern leaves kept quads that meet only at a corner, where walls of two quads share
      // one vertical line. If both used the same edge it would run twice in one direction, which
      // ExpectClosedStl counts as wrong.
      const bool checker = x < 40 && z < 40 && (x + z) % 2 == 1;
      // Strict bounds, so the hole covers quads 501 to 699 in x and 301 to 419 in z, well away
      // from both the checkerboard and the rim.
      const bool hole = x > 500 && x < 700 && z > 300 && z < 420;
      if (checker || hole) mask[static_cast<size_t>(z) * 1024 + x] = 0;
    }
  }
  WriteFile(folder / "mask.png", testing::EncodeGrayPng(1024, 1024, 8, mask));
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"holed GeoTIFF", {"dem.tif", "--max-error", "5", "--base", "10", "-o", "s.stl"}},
      {"holed GeoTIFF, exact", {"dem.tif", "--max-error", "0", "--base", "10", "-o", "s.stl"}},
      {"masked terrain",
       {"--mask", "mask.png", "--max-error", "0.5", "--base", "3", "-o", "s.stl"}},
      {"terrain below 60 dropped, by count",
       {"--drop-below", "60", "--max-triangles", "40000", "--base", "3", "-o", "s.stl"}},
  };
  for (const Case& c : cases) {
    // Every case writes s.stl, so the status has to be checked before the file is read: after a
    // failed run it could still be the previous case's solid.
    SCOPED_TRACE(c.name);
    const Result r = RunTool(folder, c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectClosedStl(Slurp(folder / "s.stl"));
  }
  // Light: the default terrain's solid at 0.5 has a few thousand triangles
  // more than its surface, where the dense solid has the surface's twice.
  ASSERT_EQ(RunTool(folder, {"--max-error", "0.5", "-o", "top.stl"}).status, 0);
  ASSERT_EQ(RunTool(folder, {"--max-error", "0.5", "--base", "3", "-o", "solid.stl"}).status, 0);
  // The triangle count alone is needed here. The surface without a base is not closed, so it does
  // not go through ExpectClosedStl.
  const auto surface = testing::Load<uint32_t>(Slurp(folder / "top.stl"), 80);
  const auto solid = testing::Load<uint32_t>(Slurp(folder / "solid.stl"), 80);
  EXPECT_GT(solid, surface);
  // Walls and floor may add less than 5 % to the surface: with 100000 surface triangles, fewer
  // than 5000 more. A floor as dense as the surface would add about 100 %.
  EXPECT_LT(solid - surface, surface / 20);

  ASSERT_EQ(RunTool(folder, {"--max-error", "0.5", "--base", "3", "-o", "solid.glb"}).status, 0);
  const json report = Validate(folder / "solid.glb");
  EXPECT_EQ(report["issues"]["numErrors"], 0) << report["issues"].dump(2);
}

// --fit scales x, z and the heights alike so that the kept area's larger
// side is the width asked, in the file's units (mm); --base is then in mm.
TEST(Cli, FitScalesTheSolidToThePrintWidth) {
  ScratchFolder folder;
  // 9 x 7 points of 25 m, columns 0 to 2 no data: the kept quads span
  // columns 3 to 8 (125 m) and all 6 rows (150 m), so 60 mm scales by 0.4.
  testing::RasterFixture r = UtmWithHole(false);
  // The shape and the georeference are reused but each sample is replaced below, so the helper's
  // hole disappears and the value that marks missing data changes with it.
  r.nodata = -9999;
  for (int z = 0; z < 7; ++z) {
    for (int x = 0; x < 9; ++x) {
      double& s = r.samples[static_cast<size_t>(z * 9 + x)];
      // Heights of 10 * x + z rise toward column 8 and row 6, so the lowest kept point is 30, at
      // column 3 in row 0, and the highest is 86. All values fit the raster's 16-bit type.
      s = x <= 2 ? -9999 : 10 * x + z;
    }
  }
  testing::WriteRaster(folder / "dem.tif", "GTiff", r);
  // The expected size is the same for the dense and the simplified mesh, since simplifying must
  // not pull in the outline or the extreme heights of this plane.
  for (const std::vector<std::string>& light : {std::vector<std::string>{}, {"--max-error", "1"}}) {
    SCOPED_TRACE(light.empty() ? "dense" : "light");
    std::vector<std::string> args = {"dem.tif", "--fit", "60mm", "--base", "2", "-o", "f.stl"};
    args.insert(args.end(), light.begin(), light.end());
    const Result run = RunTool(folder, args);
    ASSERT_EQ(run.status, 0) << run.err;
    // The solid keeps its place in the grid: it starts at column 3, that is 3 * 25 m * 0.4 = 30
    // mm, not at 0, and ends at column 8, 80 mm. The larger side is the 60 mm in y.
    const Bounds b = ExpectClosedStl(Slurp(folder / "f.stl"));
    // z up: the file's y is -z.
    EXPECT_EQ(b.min.x, 30.0f);
    EXPECT_EQ(b.max.x, 80.0f);
    EXPECT_EQ(b.min.y, -60.0f);
    EXPECT_EQ(b.max.y, 0.0f);
    EXPECT_EQ(b.max.z, 0.4f * float(10 * 8 + 6));
    // The lowest surface point is scaled, 0.4 * 30 = 12 mm, but the base of 2 mm is not, so the
    // floor lies at 10 mm. A base scaled along with the terrain would put it at 11.2.
    EXPECT_EQ(b.min.z, 0.4f * float(10 * 3) - 2.0f);
  }
  // The default terrain, 1024 cells a side: 150 mm.
  const Result run =
      RunTool(folder, {"--fit", "150mm", "--base", "5", "--max-error", "0.1", "-o", "t.stl"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Bounds b = ExpectClosedStl(Slurp(folder / "t.stl"));
  EXPECT_EQ(b.max.x - b.min.x, 150.0f);
  EXPECT_EQ(b.max.y - b.min.y, 150.0f);
}

// Three runs on one file: the wrong byte order gives a warning but still a mesh, the right one is
// silent, and the verbose one shows that the heights were then read as meant.
TEST(Cli, ByteSwappedFloatsWarnAndVerboseSummarises) {
  ScratchFolder folder;
  std::vector<uint8_t> f32;
  for (int i = 0; i < 16; ++i) {
    const auto bits = std::bit_cast<uint32_t>(100.0f + static_cast<float>(i));
    // From the highest byte to the lowest, the reverse of what the tool assumes for a .f32 file
    // unless told otherwise.
    for (int k = 3; k >= 0; --k) f32.push_back(static_cast<uint8_t>(bits >> (8 * k)));  // big
  }
  WriteFile(folder / "swapped.f32", f32);
  const Result r = RunTool(folder, {"swapped.f32", "-o", "s.glb"});
  // The byte order is a guess from the samples, so it must not stop the run; the message has to
  // name the option that settles the matter.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("gridmesh: warning: 'swapped.f32': the samples look byte-swapped"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("--byte-order"), std::string::npos);
  const Result fixed = RunTool(folder, {"swapped.f32", "--byte-order", "big", "-o", "s.glb"});
  EXPECT_EQ(fixed.err, "");
  const Result verbose =
      RunTool(folder, {"swapped.f32", "--byte-order", "big", "-o", "s.glb", "-v"});
  // The samples are 100 to 115 in steps of 1. A headerless file carries no unit, and the summary
  // has to say so instead of assuming metres.
  EXPECT_NE(verbose.err.find("heights 100 to 115 (no units)"), std::string::npos) << verbose.err;
}

// What --help says about the winding, checked on the job's own output: seen
// from above every kept triangle turns counter-clockwise, so its right-hand
// normal points up and to the side of the job's vertex normals. A steep
// plane, so that a normal leaning the wrong way would show.
TEST(Cli, JobTrianglesAreCounterClockwiseSeenFromAboveLikeTheNormals) {
  HeightField field;
  field.width = 6;
  field.depth = 5;
  for (int z = 0; z < 5; ++z) {
    // The field has no mask, so all its triangles are kept and none is degenerate. A degenerate
    // one would have a zero cross product and fail the test below.
    for (int x = 0; x < 6; ++x) field.heights.push_back(3.0f * x - 2.0f * z);
  }
  const runtime::Mesh mesh = RunJob(field, {1.5f, 2.0f, 0.75f});
  // 5 x 4 quads with six indices each, 120 in all. Checked first, since the loop reads the indices
  // in threes.
  ASSERT_EQ(mesh.triangles.size(), 6u * 5 * 4);
  for (size_t t = 0; t < mesh.triangles.size(); t += 3) {
    const GridMeshFloat3& p = mesh.vertices[mesh.triangles[t]];
    const GridMeshFloat3& q = mesh.vertices[mesh.triangles[t + 1]];
    const GridMeshFloat3& r = mesh.vertices[mesh.triangles[t + 2]];
    const float ux = q.x - p.x, uy = q.y - p.y, uz = q.z - p.z;
    const float vx = r.x - p.x, vy = r.y - p.y, vz = r.z - p.z;
    // The cross product of the two edges from p. For the triangle (0, 0), (1, 1), (1, 0) in (x,
    // z), u is (1.5, 2, 0.75) and v is (1.5, 6, 0), which gives (-4.5, 1.125, 6): upward, and
    // leaning against the slope.
    const float nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
    EXPECT_GT(ny, 0.0f) << "triangle " << t / 3;
    for (int k = 0; k < 3; ++k) {
      const GridMeshFloat3& n = mesh.normals[mesh.triangles[t + k]];
      // A positive dot product means less than 90 degrees between the facet and the vertex normal.
      // Equality cannot be asked for, as border points see repeated heights and so have a flatter
      // normal.
      EXPECT_GT(nx * n.x + ny * n.y + nz * n.z, 0.0f) << "triangle " << t / 3 << " corner " << k;
    }
  }
}

// The contents of the files in `folder` smaller than a mebibyte, by name.
std::map<std::string, std::vector<uint8_t>> SmallFiles(const ScratchFolder& folder) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const std::string& name : folder.Files()) {
    std::error_code ec;
    // Restricting this to small regular files matters here: reading the named pipe would wait for
    // a writer that never comes, and the sparse RAW claims more than 4 GB. Links are followed, so
    // a change made through out.png shows as well.
    if (std::filesystem::is_regular_file(folder / name, ec) &&
        std::filesystem::file_size(folder / name, ec) < (1u << 20)) {
      files[name] = ReadFile(folder / name);
    }
  }
  return files;
}

// One command line the tool has to refuse, with a piece of the message it must print. The status
// is 2 unless the entry says otherwise; the entries with 1 are those where loading the plug-in or
// running the job fails.
struct BadRun {
  const char* name;
  std::vector<std::string> args;
  std::string expected;  // part of the message
  int status = 2;
};

// Runs each bad command in a folder of its own, holding every input that some case names, and
// checks three things: the status, one line of error text with the expected part, and a folder
// that is the same as before.
TEST(Cli, BadInputIsRefusedWithNoFileLeftBehind) {
  const std::vector<BadRun> cases = {
      {"missing file", {"nope.png", "-o", "m.glb"}, "cannot open it"},
      {"unknown format", {"h.bin", "-o", "m.glb"}, "unknown heightmap format"},
      {"truncated raw",
       {"h.r16", "--size", "4x4", "-o", "m.glb", "--preview", "p.png"},
       "(truncated)"},
      {"oversized raw", {"h.r16", "--size", "2x2", "-o", "m.glb"}, "(too long)"},
      {"size not matching", {"h.r16", "-o", "m.glb"}, "do not make a square grid"},
      {"too large", {"h.r16", "--size", "30000x30000", "-o", "m.glb"}, "too large"},
      {"width below 1", {"h.r16", "--size", "0x6", "-o", "m.glb"}, "at least 1"},
      {"malformed scale", {"-o", "m.glb", "--scale", "1,2"}, "is not three numbers"},
      {"scale with text", {"-o", "m.glb", "--scale", "1,x,1"}, "is not three numbers"},
      {"zero cell size", {"-o", "m.glb", "--scale", "0,1,1"}, "must be greater than 0"},
      {"mask of wrong size", {"h.png", "--mask", "mask.png", "-o", "m.glb"}, "make it 3x2"},
      {"unknown output", {"-o", "m.gltf"}, "unknown mesh format"},
      {"output folder missing", {"-o", "no/such/m.glb"}, "check that the folder"},
      {"nothing to write", {"h.png"}, "nothing to write"},
      {"preview not png", {"-o", "m.glb", "--preview", "p.jpg"}, "name it .png"},
      {"size on png", {"h.png", "--size", "4x3", "-o", "m.glb"}, "--size applies"},
      {"bad byte order", {"h.r16", "--byte-order", "middle", "-o", "m.glb"}, "--byte-order"},
      {"byte order on a GeoTIFF",
       {"utm.tif", "--byte-order", "big", "-o", "m.glb"},
       "--byte-order applies to headerless"},
      {"byte order on a png", {"h.png", "--byte-order", "be", "-o", "m.glb"}, "leave it out"},
      {"byte order without an input",
       {"-o", "m.glb", "--byte-order", "big"},
       "--byte-order applies to an input file"},
      {"unknown height unit",
       {"utm.tif", "--z-unit", "furlong", "-o", "m.glb"},
       "us-ft (US survey"},
      {"height unit on a png",
       {"h.png", "--z-unit", "ft", "-o", "m.glb"},
       "--z-unit and --reproject apply to"},
      {"reprojection on a png",
       {"h.png", "--reproject", "utm", "-o", "m.glb"},
       "--z-unit and --reproject apply to the formats GDAL reads; PNG files"},
      {"reprojection to a geographic CRS",
       {"utm.tif", "--reproject", "EPSG:4326", "-o", "m.glb"},
       "is not a projected CRS GDAL knows"},
      {"height unit without an input",
       {"-o", "m.glb", "--z-unit", "ft"},
       "--z-unit applies to an input file"},
      {"unknown option", {"-o", "m.glb", "--frobnicate"}, "see gridmesh --help"},
      {"zero threads", {"-o", "m.glb", "--threads", "0"}, "--threads"},
      {"preview onto the heightmap",
       {"h.png", "-o", "m.glb", "--preview", "h.png"},
       "is the heightmap, which would be overwritten"},
      {"preview onto a hard link of the heightmap",
       {"h.png", "-o", "m.glb", "--preview", "link.png"},
       "is the heightmap"},
      {"output onto the heightmap", {"hm.glb", "-o", "hm.glb"}, "is the heightmap"},
      {"output onto the mask", {"h.png", "--mask", "mask.stl", "-o", "mask.stl"}, "is the --mask"},
      {"preview onto a source of a VRT",
       {"tiles.vrt", "-o", "m.glb", "--preview", "h.png"},
       "is a file the heightmap's raster reads"},
      {"preview onto a source of a VRT inside a VRT",
       {"outer.vrt", "-o", "m.glb", "--preview", "h.png"},
       "is a file the heightmap's raster reads"},
      {"heightmap is a FIFO", {"pipe.tif", "-o", "m.glb"}, "is a named pipe (FIFO)"},
      {"two outputs, one file", {"-o", "out.glb", "--preview", "out.png"}, "name the same file"},
      {"scale overflowing positions",
       {"-o", "m.glb", "--scale", "1e38,1e38,1e38"},
       "beyond float's range"},
      {"scale overflowing normals", {"-o", "m.glb", "--scale", "1,1e30,1"}, "beyond float's range"},
      {"exaggeration overflowing", {"-o", "m.glb", "--exaggerate", "1e37"}, "beyond float's range"},
      {"read-only folder", {"-o", "/proc/m.glb"}, "cannot create '/proc/m.glb'"},
      {"rotated raster", {"rotated.tif", "-o", "m.glb"}, "gdalwarp -dstalpha"},
      {"resample finer than the raster",
       {"utm.tif", "--resample", "3x2", "-o", "m.glb"},
       "asks for more points than the 2 x 2"},
      {"window on a png", {"h.png", "--window", "0,0,2,2", "-o", "m.glb"}, "GDAL reads"},
      {"malformed window", {"utm.tif", "--window", "0,0,-2,2", "-o", "m.glb"}, "X,Z,W,D"},
      {"resample too large", {"utm.tif", "--resample", "46341x46341", "-o", "m.glb"}, "too large"},
      {"sample type on a png",
       {"h.png", "--sample-type", "s16", "-o", "m.glb"},
       "--sample-type applies"},
      {"unknown sample type", {"h.r16", "--sample-type", "u8", "-o", "m.glb"}, "use u16"},
      {"raw beyond the limits, from its length", {"huge.r16", "-o", "m.glb"}, "too large"},
      {"png claiming a huge image", {"claims.png", "-o", "m.glb"}, "the PNG header claims"},
      {"base of zero", {"-o", "m.stl", "--base", "0"}, "--base must be"},
      {"base under tiles",
       {"-o", "t.glb", "--tile", "65", "--base", "5"},
       "--base closes one mesh into a solid; leave out --tile, or --base"},
      {"fit without a unit",
       {"-o", "m.stl", "--base", "5", "--fit", "150"},
       "--fit '150': give the print's width as a number above 0 followed by mm, e.g. --fit "
       "150mm"},
      {"fit of zero", {"-o", "m.stl", "--base", "5", "--fit", "0mm"}, "--fit '0mm': give"},
      {"fit below zero", {"-o", "m.stl", "--base", "5", "--fit", "-1mm"}, "--fit '-1mm': give"},
      {"fit in inches", {"-o", "m.stl", "--base", "5", "--fit", "6in"}, "--fit '6in': give"},
      {"fit not finite", {"-o", "m.stl", "--base", "5", "--fit", "1e999mm"}, "--fit '1e999mm'"},
      {"fit without a base",
       {"-o", "m.stl", "--fit", "150mm"},
       "--fit scales a solid to its print size; give --base H too (H in mm)"},
      {"all vertices of a light mesh",
       {"-o", "m.glb", "--max-error", "1", "--keep-all-vertices"},
       "--keep-all-vertices keeps the dense mesh's whole grid; light meshes and tiles hold only "
       "the vertices of their triangles: leave out --keep-all-vertices"},
      {"bad up axis", {"-o", "m.stl", "--up", "x"}, "--up 'x'"},
      {"no plug-in", {"h.png", "-o", "m.glb", "--plugin", "/no/such/libgridmesh.so"}, "", 1},
      {"job failure",
       {"h.png", "-o", "m.glb", "--preview", "p.png", "--plugin", GRIDMESH_FAILING_PLUGIN},
       "the job failed: System.IndexOutOfRangeException: Index 7 is out of range of '6' Length.",
       1},
      // A bare plug-in name is a file in the current folder, not a library to search for.
      {"bare plug-in name", {"-o", "out.glb", "--plugin", "libnosuch.so"}, "./libnosuch.so", 1},
      {"flip-z on a georeferenced raster",
       {"utm.tif", "--flip-z", "-o", "out.glb"},
       "--flip-z: 'utm.tif' is georeferenced, so its rows are already turned north-up and flipping "
       "them would mirror the terrain; leave out --flip-z"},
      {"mistyped option",
       {"-o", "out.glb", "--preveiw", "p.png"},
       "error: unknown option '--preveiw' (did you mean --preview?); see gridmesh --help"},
      {"mistyped option with its value",
       {"-o", "out.glb", "--thread=2"},
       "error: unknown option '--thread' (did you mean --threads?); see gridmesh --help"},
      {"unknown option near none", {"-o", "out.glb", "-x"}, "error: unknown option '-x'; see"},
      {"preview inside a new tile folder",
       {"-o", "new/", "--tile", "3", "--preview", "new/p.png"},
       "--preview 'new/p.png' is inside the tile folder 'new/', which takes the tiles alone; "
       "write the preview beside it, e.g. --preview new.png"},
      {"preview inside an empty tile folder",
       {"-o", "tiles", "--tile", "3", "--preview", "./tiles/deeper/p.png"},
       "is inside the tile folder 'tiles'"},
      {"quantized-mesh of a heightmap without georeference",
       {"h.png", "--pyramid", "quantized-mesh", "-o", "q/"},
       "'h.png' has no georeference, and a quantized-mesh pyramid needs a DEM in longitude and "
       "latitude; give a georeferenced DEM, or use --pyramid 3dtiles"},
      {"quantized-mesh of a projected DEM",
       {"utm.tif", "--pyramid=quantized-mesh", "-o", "q/"},
       "gdalwarp -t_srs EPSG:4326"},
      {"pyramid into a file",
       {"h.png", "--pyramid", "-o", "out.glb"},
       "-o 'out.glb' is a file, and --pyramid writes a folder of tiles; give a folder, e.g. -o "
       "tiles/"},
      {"pyramid into a new mesh file", {"h.png", "--pyramid", "-o", "p.obj"}, "is a file, and"},
      {"pyramid without -o",
       {"h.png", "--pyramid"},
       "--pyramid writes a folder of tiles; name it with -o DIR/"},
      {"pyramid format taking the input's place",
       {"--pyramid", "h.png", "-o", "t/"},
       "--pyramid 'h.png': use 3dtiles (the default) or quantized-mesh; give the input before "
       "--pyramid, or write --pyramid=3dtiles"},
      {"pyramid with --tile",
       {"h.png", "--pyramid", "-o", "t/", "--tile", "3"},
       "--tile does not apply to --pyramid (the pyramid has tiles of its own); leave it out"},
      {"pyramid with --preview",
       {"h.png", "--pyramid", "-o", "t/", "--preview", "p.png"},
       "--preview does not apply to --pyramid"},
      {"quantized-mesh with --scale",
       {"h.png", "--pyramid", "quantized-mesh", "--scale", "1,1,1", "-o", "t/"},
       "--scale does not apply to --pyramid"},
      {"gzip for 3D Tiles",
       {"h.png", "--pyramid", "--gzip", "-o", "t/"},
       "--gzip applies to --pyramid quantized-mesh; leave it out for 3D Tiles"},
      {"levels without a pyramid",
       {"-o", "m.glb", "--levels", "3"},
       "--levels applies to --pyramid; add --pyramid, or leave it out"},
      {"unknown profile",
       {"utm.tif", "--pyramid=quantized-mesh", "--profile", "polar", "-o", "q/"},
       "--profile 'polar': use geographic (EPSG:4326, the default) or mercator (EPSG:3857)"},
      {"scale on a DEM placed on the ellipsoid",
       {"utm.tif", "--pyramid", "--scale", "1,1,1", "-o", "t/"},
       "--scale: 'utm.tif' is placed on the WGS 84 ellipsoid in metres"},
      {"quantize for quantized-mesh",
       {"utm.tif", "--pyramid=quantized-mesh", "--quantize", "-o", "q/"},
       "--quantize applies to --pyramid 3dtiles; leave it out for quantized-mesh"},
      {"meshopt without a pyramid",
       {"-o", "m.glb", "--meshopt"},
       "--meshopt applies to --pyramid; add --pyramid, or leave it out"},
      {"memory without a pyramid",
       {"-o", "m.glb", "--memory", "64"},
       "--memory applies to --pyramid; add --pyramid, or leave it out"},
      {"implicit without a pyramid",
       {"-o", "m.glb", "--implicit"},
       "--implicit applies to --pyramid; add --pyramid, or leave it out"},
      {"subtree levels without implicit tiling",
       {"h.png", "--pyramid", "--subtree-levels", "2", "-o", "t/"},
       "--subtree-levels applies to --implicit; add --implicit, or leave it out"},
      {"implicit for quantized-mesh",
       {"utm.tif", "--pyramid=quantized-mesh", "--implicit", "-o", "q/"},
       "--implicit applies to --pyramid 3dtiles; leave it out for quantized-mesh"},
      {"implicit tiling of a projected DEM",
       {"utm.tif", "--pyramid", "--implicit", "-o", "t/"},
       "--implicit: the tiles of a projected DEM are not halves of a region in longitude and "
       "latitude; warp it with gdalwarp -t_srs EPSG:4326, or leave out --implicit"},
      {"too many pyramid levels",
       {"h.png", "--pyramid", "--levels", "18", "-o", "t/"},
       "is more than 17"},
      {"newline in the input's name", {"no\nsuch.png", "-o", "out.glb"}, "'no\\nsuch.png': cannot"},
      {"newline in the output's name", {"-o", "m\n.gltf"}, "-o 'm\\n.gltf': unknown mesh format"},
      {"newline in a folder's name",
       {"-o", "no\nsuch/m.glb"},
       "cannot create 'no\\nsuch/m.glb' (No such file or directory); check that the folder "
       "'no\\nsuch' exists"},
  };
  for (const BadRun& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    WriteSixteenBitPng(folder / "h.png");
    // 24 bytes are 12 samples of 16 bits, chosen to fail in three ways: 4 x 4 needs 32 bytes, 2 x
    // 2 only 8, and 12 is not a square.
    WriteFile(folder / "h.r16", Bytes(24));
    WriteFile(folder / "h.bin", Bytes(24));
    // For h.png with 4 x 3 points a mask may have 4 x 3 or 3 x 2 pixels; 4 x 4 is neither. The 3 x
    // 2 image in mask.stl below does fit, so its case can only fail for the clash of names.
    WriteFile(folder / "mask.png", testing::EncodeGrayPng(4, 4, 8, std::vector<uint16_t>(16, 1)));
    // Inputs that outputs could clobber: a hard link, a heightmap and a mask
    // named like meshes, an existing mesh and a link to it named like a preview.
    std::filesystem::create_hard_link(folder / "h.png", folder / "link.png");
    // A real PNG under a mesh's name, so one path can be given both as the heightmap and as the
    // output.
    WriteSixteenBitPng(folder / "hm.glb");
    WriteFile(folder / "mask.stl", testing::EncodeGrayPng(3, 2, 8, std::vector<uint16_t>(6, 1)));
    WriteFile(folder / "out.glb", Bytes(4));
    const std::string vrt =
        "<VRTDataset rasterXSize=\"4\" rasterYSize=\"3\"><VRTRasterBand dataType=\"UInt16\" "
        "band=\"1\"><SimpleSource><SourceFilename relativeToVRT=\"1\">h.png</SourceFilename>"
        "<SourceBand>1</SourceBand></SimpleSource></VRTRasterBand></VRTDataset>";
    WriteFile(folder / "tiles.vrt", std::vector<uint8_t>(vrt.begin(), vrt.end()));
    // Replaces the five characters of h.png by the name of the first VRT, which gives a raster
    // whose source is itself a VRT. The clash with h.png then shows only if sources are followed
    // through both levels.
    const std::string outer = std::string(vrt).replace(vrt.find("h.png"), 5, "tiles.vrt");
    WriteFile(folder / "outer.vrt", std::vector<uint8_t>(outer.begin(), outer.end()));
    // Opening a pipe for reading waits until something opens it for writing. Nothing does here, so
    // a tool that opened it before looking at its type would hang the test.
    ASSERT_EQ(mkfifo((folder / "pipe.tif").c_str(), 0600), 0);
    // Two different names for one file: the case that writes to both out.glb and out.png has to be
    // caught by what the link leads to, not by comparing the text.
    std::filesystem::create_symlink("out.glb", folder / "out.png");
    testing::RasterFixture rotated;
    rotated.width = rotated.depth = 2;
    rotated.samples = {1, 2, 3, 4};
    rotated.type = GDT_Float32;
    // The third and fifth entries are the rotation terms. Set to 1 they turn the grid away from
    // the axes, and the same raster is written again below with both at 0 as the upright utm.tif.
    rotated.geotransform = {0, 30, 1, 0, 1, -30};
    rotated.epsg = 32632;
    testing::WriteRaster(folder / "rotated.tif", "GTiff", rotated);
    rotated.geotransform = {0, 30, 0, 0, 0, -30};
    testing::WriteRaster(folder / "utm.tif", "GTiff", rotated);
    std::filesystem::create_directory(folder / "tiles");
    // A square RAW of 46341^2 samples, sparse: refused from its length.
    WriteFile(folder / "huge.r16", {});
    // 46341 * 46341 is 2147488281, just past the largest signed 32-bit number, 2147483647.
    // Extending the file leaves it sparse, so it takes almost no disk space, and reading it in
    // full would make the case slow.
    std::filesystem::resize_file(folder / "huge.r16", uint64_t{46341} * 46341 * 2);
    WriteFile(folder / "claims.png", testing::PngClaimingSize(18000, 18000));
    // Both snapshots are taken after the last input is written and just before the run, so
    // whatever differs afterwards was done by the tool.
    const auto before = folder.Files();
    const std::map<std::string, std::vector<uint8_t>> contents = SmallFiles(folder);
    const Result r = RunTool(folder, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Searching backwards from position 0 can only match at the very start, so this asks for a
    // message that begins with the prefix.
    EXPECT_EQ(r.err.rfind("gridmesh: error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    // Exactly one line break, at the end. This is what the cases with a newline in a file name aim
    // at: printed raw, the name would split the message.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
    EXPECT_EQ(folder.Files(), before) << "no output, no temporary file";
    // Equal names are not enough, as an input could have been overwritten in place. Files of a
    // mebibyte or more and the pipe are compared by name only.
    EXPECT_EQ(SmallFiles(folder), contents) << "the inputs and older outputs are untouched";
  }
}

// --plugin with a bare file name loads that file from the current folder, as
// a shell user expects, rather than searching the loader's library path.
TEST(Cli, PluginByBareNameComesFromTheCurrentFolder) {
  ScratchFolder folder;
  // The copy has a name that exists only in the scratch folder, so a search along the loader's
  // path would not find it and the run would fail.
  std::filesystem::copy_file(GRIDMESH_PLUGIN_PATH, folder / "libcopied.so");
  WriteSixteenBitPng(folder / "h.png");
  const Result r = RunTool(folder, {"h.png", "-o", "h.glb", "--plugin", "libcopied.so"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::filesystem::exists(folder / "h.glb"));
}

// Names up to the file system's limit of 255 bytes work: the temporary name
// beside the output must fit that limit too.
TEST(Cli, OutputNamesOfUpTo255BytesWork) {
  ScratchFolder folder;
  // The temporary name adds characters to the output's own. At 255 there is no room left for any,
  // and at 244 and 250 there is room for a few, so the tool has to shorten the name in more than
  // one situation.
  for (const size_t length : {244, 250, 255}) {
    SCOPED_TRACE(length);
    // The extension takes 4 of the bytes, so the whole name has exactly the wanted length. A
    // folder has no extension and uses all of it; the slash after it is not part of the name.
    const std::string mesh = std::string(length - 4, 'm') + ".glb";
    const std::string preview = std::string(length - 4, 'p') + ".png";
    const std::string tiles = std::string(length, 't') + "/";
    const Result r = RunTool(folder, {"-o", mesh, "--preview", preview, "--preview-size", "8"});
    EXPECT_EQ(r.status, 0) << r.err;
    const Result t = RunTool(folder, {"-o", tiles, "--tile", "513", "--max-error", "1"});
    EXPECT_EQ(t.status, 0) << t.err;
    // The folder is listed without the slash, so that is cut off for the comparison. The exact set
    // also shows that no temporary name stayed behind.
    EXPECT_EQ(folder.Files(), (std::set<std::string>{mesh, preview, tiles.substr(0, length)}));
    // Clears the outputs so that the next length starts with an empty folder. The tile folder
    // holds files, hence remove_all.
    for (const std::string& name : folder.Files()) std::filesystem::remove_all(folder / name);
  }
}

// Starts the tool in `folder`, sends SIGINT once `ready` holds (polled for up to
// about a minute) and returns whether it held and the wait status.
std::pair<bool, int> InterruptWhen(const ScratchFolder& folder, std::vector<std::string> argv,
                                   const std::function<bool()>& ready) {
  argv.insert(argv.begin(), GRIDMESH_CLI);
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.path().c_str());
  pid_t pid = 0;
  // The tool keeps the test's own streams, as nothing is redirected here; the callers pass --quiet
  // to keep the log clean.
  EXPECT_EQ(posix_spawn(&pid, GRIDMESH_CLI, &actions, nullptr, raw.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // After a failed spawn pid is still 0, and kill with 0 would send SIGINT to the whole process
  // group, the test program included.
  if (pid == 0) return {false, 0};
  bool seen = false;
  for (int i = 0; i < 120000 && !seen; ++i) {
    seen = ready();
    // Half a millisecond between polls, 120000 times, gives the minute. Short steps matter,
    // because the state waited for may last only briefly.
    if (!seen) usleep(500);
  }
  // Sent even if the state was never seen, so that waitpid below does not have to sit out a long
  // run. If the tool has already ended, it still waits to be collected, so the pid cannot belong
  // to another process.
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  // The raw wait status is returned, not the mapped number RunTool gives, so that callers can tell
  // death by a signal from an exit with a high status.
  return {seen, status};
}

// Interrupted while writing, the tool removes its temporary file before it ends.
TEST(Cli, InterruptLeavesNoFileBehind) {
  ScratchFolder folder;
  // The temporary file exists from before the job until the finished OBJ is renamed.
  const auto [seen, status] =
      InterruptWhen(folder, {"-o", "big.obj", "--quiet"}, [&] { return !folder.Files().empty(); });
  ASSERT_TRUE(seen);
  // The tool has to clean up and then still die from the signal, which is what a shell or script
  // needs to see that it was interrupted. An exit with status 130 would not pass.
  ASSERT_TRUE(WIFSIGNALED(status)) << "finished before the interrupt; status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  // The name in the message is evaluated only when the check fails, and then the folder has at
  // least one entry, so taking the first is valid.
  EXPECT_TRUE(folder.Files().empty()) << *folder.Files().begin();
}

// The same for tiles into a folder: the hidden folder goes, with the tiles
// already written into it.
TEST(Cli, InterruptLeavesNoTileFolderBehind) {
  ScratchFolder folder;
  // 262144 tiles of 3 x 3 points: the files take a while to write.
  const auto [seen, status] =
      InterruptWhen(folder, {"--tile", "3", "-o", "tiles/", "--quiet"}, [&] {
        // Waits for the hidden folder to hold at least one entry, not just to exist, since
        // removing a folder that already has tiles in it is the point of the test.
        for (const std::string& name : folder.Files()) {
          std::error_code ec;
          // On an error, for instance a folder renamed in the meantime, is_empty returns false and
          // sets ec. Reading ec after the call keeps such a failure from counting as a folder with
          // files.
          if (name.rfind(".tiles.gridmesh-", 0) == 0 &&
              !std::filesystem::is_empty(folder.path() / name, ec) && !ec) {
            return true;
          }
        }
        return false;
      });
  // False if the poll ran out of time or the tool was done too soon; the checks below would then
  // say nothing about an interrupt.
  ASSERT_TRUE(seen) << "no tile file appeared in the hidden folder";
  ASSERT_TRUE(WIFSIGNALED(status)) << "finished before the interrupt; status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_TRUE(folder.Files().empty()) << *folder.Files().begin();
}

// The tiles, the mesh and the preview take their names together, once all
// are complete: a preview cut short by the file-size limit (SIGXFSZ) leaves
// the tile folder as it was (here empty) and the older preview untouched.
TEST(Cli, PreviewCutShortLeavesNoTileFolder) {
  ScratchFolder folder;
  std::filesystem::create_directory(folder / "tiles");
  const std::vector<uint8_t> old = {'o', 'l', 'd'};
  // The three bytes are not a picture, so any write to the file shows in the comparison at the
  // end.
  WriteFile(folder / "p.png", old);
  // One light tile of a few kilobytes; the 1024 x 1024 preview is past 256 KiB.
  const std::string command = "cd '" + folder.path().string() + "' && ulimit -f 256 && exec '" +
                              GRIDMESH_CLI +
                              "' -o tiles/ --tile 1025 --max-error 40 --preview p.png --quiet "
                              "2>/dev/null";
  // A shell of its own sets the limit, so the test program is not bound by it, and exec hands the
  // limit on to the tool. Single quotes protect the paths inside the double-quoted command.
  const int status = std::system(("sh -c \"" + command + "\"").c_str());
  // Only success is ruled out. Whether the shell reports a signal or an exit status for the
  // cut-short write is left open.
  EXPECT_NE(status, 0);
  EXPECT_EQ(folder.Files(), (std::set<std::string>{"p.png", "tiles"}));
  EXPECT_TRUE(std::filesystem::is_empty(folder / "tiles"));
  EXPECT_EQ(ReadFile(folder / "p.png"), old);
}

// The same kind of run with and without --quiet, both on a terminal: the first has to show the
// summary and the second nothing at all. The opposite case, no terminal and no option, is covered
// by the first test.
TEST(Cli, SummaryAndProgressOnlyOnATerminal) {
  ScratchFolder folder;
  const Result loud = RunToolOnTerminal(folder, {"-o", "t.stl"});
  EXPECT_EQ(loud.status, 0) << loud.err;
  // The counts follow from the terrain's size: 1025 * 1025 = 1050625 points and 2 * 1024 * 1024 =
  // 2097152 triangles. Timings vary from run to run, so only the words round them are looked for.
  for (const char* part :
       {"default terrain, 1025 x 1025 points", "1050625 vertices",
        "2097152 of 2097152 triangles kept", "threads in", "M points/s", "wrote t.stl (STL"}) {
    EXPECT_NE(loud.err.find(part), std::string::npos) << part << " in:\n" << loud.err;
  }
  const Result quiet = RunToolOnTerminal(folder, {"-o", "t.stl", "--quiet"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
}

// A run long enough for the bar (16 million points on one thread): drawn on
// the terminal up to 100 %, then erased before the summary.
TEST(Cli, ProgressBarOnALongRun) {
  ScratchFolder folder;
  constexpr int kSide = 4001;
  // 4001 * 4001 samples of 4 bytes, about 64 MB of zeros. The content does not matter; the size
  // makes the run last long enough for the bar to appear, together with the limit to one thread.
  std::vector<uint8_t> f32(static_cast<size_t>(kSide) * kSide * 4, 0);
  WriteFile(folder / "big.f32", f32);
  const Result r = RunToolOnTerminal(folder, {"big.f32", "--threads", "1", "--preview", "p.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The order is checked by searching each part from the place where the one before was found: the
  // full bar first, then its removal, then the summary.
  const size_t full = r.err.find("] 100%");
  ASSERT_NE(full, std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\rgridmesh: [#"), std::string::npos);
  // Carriage return followed by the terminal code that clears to the end of the line. Without it,
  // the rest of a long bar would stay visible behind a shorter summary line.
  const size_t erased = r.err.find("\r\033[K", full);
  ASSERT_NE(erased, std::string::npos);
  EXPECT_NE(r.err.find("'big.f32', 4001 x 4001 points", erased), std::string::npos) << r.err;
}

// Looks for each option, file extension and convention as plain text in the help. A new option is
// not noticed by this test until its name is added to the list.
TEST(Cli, HelpDocumentsEveryOptionAndTheConventions) {
  ScratchFolder folder;
  const Result help = RunTool(folder, {"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* part : {"-o,--output",
                           "--preview",
                           "--preview-size",
                           "--scale",
                           "--size",
                           "--byte-order",
                           "--mask",
                           "--drop-below",
                           "--flip-z",
                           "--threads",
                           "--batch-size",
                           "--plugin",
                           "--quiet",
                           "--verbose",
                           "--up",
                           "--sample-type",
                           "--window",
                           "--resample",
                           "--step",
                           "--reproject",
                           "--exaggerate",
                           "--base",
                           "--keep-all-vertices",
                           "--fit",
                           ".tif",
                           ".asc",
                           "WGS 84",
                           "in ../lib beside it",
                           "z up by default",
                           "--version",
                           "--help",
                           ".png",
                           ".pgm",
                           ".r16",
                           ".raw",
                           ".f32",
                           ".hgt",
                           ".glb",
                           ".obj",
                           ".ply",
                           ".stl",
                           "first row of the file",
                           "right-handed, y up",
                           "(a, d, b) and (a, c, d)",
                           "counter-clockwise seen from",
                           "Exit status"}) {
    // The help is expected on stdout, not stderr, and all missing parts are reported in one run,
    // as EXPECT does not stop the loop.
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  }
  const Result version = RunTool(folder, {"--version"});
  EXPECT_EQ(version.status, 0);
  // The whole output is compared, so the version line has to stand alone. The macro is a string
  // literal that the compiler joins with its neighbours.
  EXPECT_EQ(version.out, "gridmesh " GRIDMESH_VERSION_TEXT "\n");
}

}  // namespace
}  // namespace gridmesh::terrain
