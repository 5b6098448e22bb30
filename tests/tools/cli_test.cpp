// The gridmesh executable end to end: exit status, messages, the files it
// leaves, and its outputs against the job's buffers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tiny_obj_loader.h>
#include <unistd.h>

#include <bit>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gridmesh/runtime.h"
#include "gridmesh_tools/inputs.h"
#include "test_support.h"

extern char** environ;

namespace gridmesh::tools {
namespace {

using nlohmann::json;
using testing::AsBytes;
using testing::Glb;
using testing::ReadFile;
using testing::SameBits;
using testing::ScratchFolder;
using testing::WriteFile;

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the tool in `folder` with stdout and stderr going to files (so not a terminal).
Result RunTool(const ScratchFolder& folder, const std::vector<std::string>& args) {
  const auto outPath = folder.path() / ".." / (folder.path().filename().string() + ".out");
  const auto errPath = folder.path() / ".." / (folder.path().filename().string() + ".err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addchdir_np(&actions, folder.path().c_str());
  std::vector<std::string> argv = {GRIDMESH_CLI};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = 0;
  Result result;
  if (posix_spawn(&pid, GRIDMESH_CLI, &actions, nullptr, raw.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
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
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (chdir(folder.path().c_str()) != 0) _exit(126);
    execv(GRIDMESH_CLI, raw.data());
    _exit(127);
  }
  Result result;
  char buffer[4096];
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
  EXPECT_FALSE(error) << error->typeName << ": " << error->message;
  return mesh;
}

void ExpectGlbHolds(const std::string& file, const runtime::Mesh& mesh) {
  const Glb glb(file);
  const json& attributes = glb.gltf["meshes"][0]["primitives"][0]["attributes"];
  const size_t n = mesh.vertices.size();
  EXPECT_EQ(glb.Accessor(attributes["POSITION"], 5126, "VEC3", n, 12), AsBytes(mesh.vertices));
  EXPECT_EQ(glb.Accessor(attributes["NORMAL"], 5126, "VEC3", n, 12), AsBytes(mesh.normals));
  EXPECT_EQ(glb.Accessor(attributes["TEXCOORD_0"], 5126, "VEC2", n, 8), AsBytes(mesh.uvs));
  std::vector<int32_t> kept;
  for (size_t i = 0; i + 2 < mesh.triangles.size(); i += 3) {
    const int32_t a = mesh.triangles[i], b = mesh.triangles[i + 1], c = mesh.triangles[i + 2];
    if (a != b && b != c && a != c) kept.insert(kept.end(), {a, b, c});
  }
  EXPECT_EQ(glb.Accessor(glb.gltf["meshes"][0]["primitives"][0]["indices"], 5125, "SCALAR",
                         kept.size(), 4),
            AsBytes(kept));
}

json Validate(const std::filesystem::path& glb) {
  json report = testing::ValidateGltf(glb);
  EXPECT_TRUE(report.is_object());
  return report.is_object() ? report
                            : json{{"issues", {{"numErrors", -1}}}, {"info", json::object()}};
}

const std::vector<uint16_t> kSamples = {0x1200, 0x1201, 0x12ff, 0xffff, 0x0000, 0x0001,
                                        0x8000, 0x7fff, 0x0100, 0x00ff, 0x4242, 0x4243};

// 4 x 3 points, samples differing in their low byte.
void WriteSixteenBitPng(const std::filesystem::path& path) {
  WriteFile(path, testing::EncodeGrayPng(4, 3, 16, kSamples));
}

TEST(Cli, DefaultTerrainEndToEndWithPreview) {
  ScratchFolder folder;
  const Result r = RunTool(folder, {"-o", "terrain.glb", "--preview", "terrain.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "") << "nothing on stderr when it is not a terminal";
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(folder.Files(), (std::set<std::string>{"terrain.glb", "terrain.png"}));

  const json report = Validate(folder / "terrain.glb");
  EXPECT_EQ(report["issues"]["numErrors"], 0) << report["issues"].dump(2);
  EXPECT_EQ(report["issues"]["numWarnings"], 0) << report["issues"].dump(2);
  EXPECT_EQ(report["info"]["totalVertexCount"], 1025 * 1025);
  EXPECT_EQ(report["info"]["totalTriangleCount"], 2 * 1024 * 1024);

  const testing::DecodedPng preview = testing::DecodePngFile(folder / "terrain.png");
  EXPECT_EQ(preview.width, 1024);
  EXPECT_EQ(preview.height, 1024);
  EXPECT_EQ(preview.channels, 3) << "no dropped quads, so no transparency";
}

TEST(Cli, SixteenBitPngMatchesTheJobInEveryFormat) {
  ScratchFolder folder;
  WriteSixteenBitPng(folder / "h.png");
  const GridMeshFloat3 scale{2.0f, 300.0f, 0.5f};
  const runtime::Mesh mesh =
      RunJob(HeightFieldFromImage(DecodePng(ReadFile(folder / "h.png"), "h")), scale);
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
  ASSERT_TRUE(tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err,
                               (folder / "h.obj").c_str(), nullptr, false));
  ASSERT_EQ(attrib.vertices.size(), 3 * mesh.vertices.size());
  for (size_t i = 0; i < mesh.vertices.size(); ++i) {
    EXPECT_TRUE(SameBits(attrib.vertices[3 * i + 1], mesh.vertices[i].y)) << i;
  }
  const std::string stl = Slurp(folder / "h.stl");
  EXPECT_EQ(testing::Load<uint32_t>(stl, 80), 12u);
  const std::string ply = Slurp(folder / "h.ply");
  EXPECT_NE(ply.find("element vertex 12\n"), std::string::npos);
  EXPECT_NE(ply.find("element face 12\n"), std::string::npos);
}

TEST(Cli, EveryInputFormatReachesTheJob) {
  ScratchFolder folder;
  // 3 x 2 big-endian 16-bit RAW with --size.
  const std::vector<uint8_t> raw = {0, 1, 1, 1, 2, 1, 3, 1, 4, 1, 5, 1};
  WriteFile(folder / "be.r16", raw);
  // 2 x 2 float RAW, square size inferred.
  std::vector<uint8_t> f32;
  for (const float h : {0.5f, -2.0f, 8.25f, 1e3f}) {
    const auto bits = std::bit_cast<uint32_t>(h);
    for (int k = 0; k < 4; ++k) f32.push_back(static_cast<uint8_t>(bits >> (8 * k)));
  }
  WriteFile(folder / "h.f32", f32);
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    HeightField field = LoadHeightField(folder / c.file, c.options);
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
  const std::string positions = flipped.Accessor(0, 5126, "VEC3", 12, 12);
  EXPECT_TRUE(
      SameBits(testing::Load<float>(positions, 4), static_cast<float>(0x0100) / 65535.0f * 4.0f));
}

TEST(Cli, HgtVoidsMaskAndDropBelowLeaveQuadsOut) {
  ScratchFolder folder;
  std::vector<uint8_t> hgt;
  for (int z = 0; z < 1201; ++z) {
    for (int x = 0; x < 1201; ++x) {
      const bool isVoid = x == 10 && z == 20;
      const auto s = static_cast<uint16_t>(isVoid ? -32768 : (x < 600 ? -5 : 100));
      hgt.insert(hgt.end(), {static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)});
    }
  }
  WriteFile(folder / "N01E002.hgt", hgt);
  const int64_t all = 2 * 1200 * 1200;
  auto triangles = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"N01E002.hgt", "--scale", "30,1,30", "-o", "t.glb"};
    args.insert(args.end(), extra.begin(), extra.end());
    const Result r = RunTool(folder, args);
    EXPECT_EQ(r.status, 0) << r.err;
    const json report = Validate(folder / "t.glb");
    EXPECT_EQ(report["issues"]["numErrors"], 0) << report["issues"].dump(2);
    return report["info"]["totalTriangleCount"].get<int64_t>();
  };
  EXPECT_EQ(triangles({}), all - 2 * 4) << "the void drops its four quads";
  // Below sea level: columns 0 to 599 are at -5 m, so quads x 0 ... 598 drop.
  EXPECT_EQ(triangles({"--drop-below", "0"}), all - 2 * 599 * 1200);
  // A per-point mask that clears column 1200 drops the last column of quads.
  std::vector<uint16_t> mask(1201 * 1201, 255);
  for (int z = 0; z < 1201; ++z) mask[static_cast<size_t>(z) * 1201 + 1200] = 0;
  WriteFile(folder / "mask.png", testing::EncodeGrayPng(1201, 1201, 8, mask));
  EXPECT_EQ(triangles({"--mask", "mask.png"}), all - 2 * 4 - 2 * 1200);
}

// What --help says about the winding, checked on the job's own output: seen
// from above every kept triangle turns counter-clockwise, so its right-hand
// normal points up and to the side of the job's vertex normals. A steep
// plane, so that a normal leaning the wrong way would show.
TEST(Cli, JobTrianglesAreCounterClockwiseSeenFromAboveLikeTheNormals) {
  HeightField field{6, 5, {}, {}};
  for (int z = 0; z < 5; ++z) {
    for (int x = 0; x < 6; ++x) field.heights.push_back(3.0f * x - 2.0f * z);
  }
  const runtime::Mesh mesh = RunJob(field, {1.5f, 2.0f, 0.75f});
  ASSERT_EQ(mesh.triangles.size(), 6u * 5 * 4);
  for (size_t t = 0; t < mesh.triangles.size(); t += 3) {
    const GridMeshFloat3& p = mesh.vertices[mesh.triangles[t]];
    const GridMeshFloat3& q = mesh.vertices[mesh.triangles[t + 1]];
    const GridMeshFloat3& r = mesh.vertices[mesh.triangles[t + 2]];
    const float ux = q.x - p.x, uy = q.y - p.y, uz = q.z - p.z;
    const float vx = r.x - p.x, vy = r.y - p.y, vz = r.z - p.z;
    const float nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
    EXPECT_GT(ny, 0.0f) << "triangle " << t / 3;
    for (int k = 0; k < 3; ++k) {
      const GridMeshFloat3& n = mesh.normals[mesh.triangles[t + k]];
      EXPECT_GT(nx * n.x + ny * n.y + nz * n.z, 0.0f) << "triangle " << t / 3 << " corner " << k;
    }
  }
}

struct BadRun {
  const char* name;
  std::vector<std::string> args;
  std::string expected;  // part of the message
  int status = 2;
};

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
      {"unknown option", {"-o", "m.glb", "--frobnicate"}, "see gridmesh --help"},
      {"zero threads", {"-o", "m.glb", "--threads", "0"}, "--threads"},
      {"no plug-in", {"h.png", "-o", "m.glb", "--plugin", "/no/such/libgridmesh.so"}, "", 1},
      {"job failure",
       {"h.png", "-o", "m.glb", "--preview", "p.png", "--plugin", GRIDMESH_FAILING_PLUGIN},
       "the job failed: System.IndexOutOfRangeException: Index 7 is out of range of '6' Length.",
       1},
  };
  for (const BadRun& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    WriteSixteenBitPng(folder / "h.png");
    WriteFile(folder / "h.r16", Bytes(24));
    WriteFile(folder / "h.bin", Bytes(24));
    WriteFile(folder / "mask.png", testing::EncodeGrayPng(4, 4, 8, std::vector<uint16_t>(16, 1)));
    const auto before = folder.Files();
    const Result r = RunTool(folder, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.rfind("gridmesh: error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
    EXPECT_EQ(folder.Files(), before) << "no output, no temporary file";
  }
}

// Interrupted while writing, the tool removes its temporary file before it ends.
TEST(Cli, InterruptLeavesNoFileBehind) {
  ScratchFolder folder;
  std::vector<std::string> argv = {GRIDMESH_CLI, "-o", "big.obj", "--quiet"};
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.path().c_str());
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, GRIDMESH_CLI, &actions, nullptr, raw.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The temporary file exists from before the job until the finished OBJ is renamed.
  bool seen = false;
  for (int i = 0; i < 20000 && !seen; ++i) {
    seen = !folder.Files().empty();
    if (!seen) usleep(500);
  }
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(seen);
  ASSERT_TRUE(WIFSIGNALED(status)) << "finished before the interrupt; status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_TRUE(folder.Files().empty()) << *folder.Files().begin();
}

TEST(Cli, SummaryAndProgressOnlyOnATerminal) {
  ScratchFolder folder;
  const Result loud = RunToolOnTerminal(folder, {"-o", "t.stl"});
  EXPECT_EQ(loud.status, 0) << loud.err;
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
  std::vector<uint8_t> f32(static_cast<size_t>(kSide) * kSide * 4, 0);
  WriteFile(folder / "big.f32", f32);
  const Result r = RunToolOnTerminal(folder, {"big.f32", "--threads", "1", "--preview", "p.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t full = r.err.find("] 100%");
  ASSERT_NE(full, std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\rgridmesh: [#"), std::string::npos);
  const size_t erased = r.err.find("\r\033[K", full);
  ASSERT_NE(erased, std::string::npos);
  EXPECT_NE(r.err.find("'big.f32', 4001 x 4001 points", erased), std::string::npos) << r.err;
}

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
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  }
  const Result version = RunTool(folder, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "gridmesh " GRIDMESH_TOOLS_VERSION "\n");
}

}  // namespace
}  // namespace gridmesh::tools
