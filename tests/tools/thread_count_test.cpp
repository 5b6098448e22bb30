// --threads N bounds the threads the gridmesh executable starts: counted by
// a preloaded pthread_create (thread_count_shim.cpp) over representative
// runs, every input kind and every output kind.
//
// The bound: at most N threads start from code outside GDAL (the runtime's
// workers, on which every parallel step of the tool runs), and with a GDAL
// input at most N more, GDAL's decode threads (GDAL_NUM_THREADS follows
// --threads; GDAL keeps that pool to the end of the process, so they are
// alive beside the workers). So at most N threads besides the main thread
// without GDAL, 2N with it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gdal.h>

#include "test_support.h"

extern char** environ;

namespace gridmesh::terrain {
namespace {

using testing::ScratchFolder;

struct ThreadCounts {
  int status = -1;
  int peak = -1;                       // most alive at once, besides the main thread
  std::map<std::string, int> started;  // per library their code starts in
};

// Runs the tool in `folder` with the counting pthread_create preloaded and
// GDAL_NUM_THREADS left to the tool.
ThreadCounts CountThreads(const ScratchFolder& folder, const std::vector<std::string>& args) {
  const std::string report = (folder / ".threads").string();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("LD_PRELOAD=", 0) != 0 && entry.rfind("GDAL_NUM_THREADS=", 0) != 0 &&
        entry.rfind("GRIDMESH_THREAD_COUNTS=", 0) != 0) {
      env.push_back(entry);
    }
  }
  env.push_back("LD_PRELOAD=" GRIDMESH_THREAD_COUNT_SHIM);
  env.push_back("GRIDMESH_THREAD_COUNTS=" + report);
  std::vector<std::string> argv = {GRIDMESH_CLI};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> rawArgv, rawEnv;
  for (std::string& a : argv) rawArgv.push_back(a.data());
  rawArgv.push_back(nullptr);
  for (std::string& e : env) rawEnv.push_back(e.data());
  rawEnv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.path().c_str());
  ThreadCounts counts;
  pid_t pid = 0;
  if (posix_spawn(&pid, GRIDMESH_CLI, &actions, nullptr, rawArgv.data(), rawEnv.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    counts.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream in(report);
  std::string key;
  in >> key >> counts.peak;
  EXPECT_EQ(key, "peak") << "no report from the preloaded library";
  std::string library;
  int started = 0;
  while (in >> library >> started) counts.started[library] = started;
  std::filesystem::remove(report);
  return counts;
}

bool IsGdal(const std::string& library) {
  return std::filesystem::path(library).filename().string().rfind("libgdal", 0) == 0;
}

// A tiled, DEFLATE-compressed GeoTIFF of 513 x 385 points, so that GDAL
// decodes its blocks on several threads.
void WriteTiledGeoTiff(const ScratchFolder& folder) {
  testing::RasterFixture r;
  r.width = 513;
  r.depth = 385;
  for (int z = 0; z < r.depth; ++z) {
    for (int x = 0; x < r.width; ++x) r.samples.push_back(0.25 * x - 0.5 * z + (x * z) % 7);
  }
  r.type = GDT_Float32;
  r.geotransform = {600000.0, 25.0, 0.0, 5200000.0, 0.0, -25.0};
  r.epsg = 32632;
  testing::WriteRaster(folder / "plain.tif", "GTiff", r);
  GDALDatasetH plain = GDALOpen((folder / "plain.tif").c_str(), GA_ReadOnly);
  ASSERT_NE(plain, nullptr);
  const char* options[] = {"TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=64", "COMPRESS=DEFLATE",
                           nullptr};
  GDALDatasetH tiled = GDALCreateCopy(GDALGetDriverByName("GTiff"), (folder / "dem.tif").c_str(),
                                      plain, FALSE, const_cast<char**>(options), nullptr, nullptr);
  ASSERT_NE(tiled, nullptr);
  GDALClose(tiled);
  GDALClose(plain);
}

TEST(ThreadCount, ThreadsOptionBoundsEveryThreadTheToolStarts) {
  ScratchFolder folder;
  WriteTiledGeoTiff(folder);
  std::vector<uint8_t> f32;
  for (int i = 0; i < 200 * 150; ++i) {
    const auto bits = std::bit_cast<uint32_t>(static_cast<float>(i % 97) * 0.5f);
    for (int k = 0; k < 4; ++k) f32.push_back(static_cast<uint8_t>(bits >> (8 * k)));
  }
  testing::WriteFile(folder / "h.f32", f32);
  std::vector<uint16_t> png(300 * 200);
  for (size_t i = 0; i < png.size(); ++i) png[i] = static_cast<uint16_t>(i * 37 % 65536);
  testing::WriteFile(folder / "h.png", testing::EncodeGrayPng(300, 200, 16, png));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool gdal;  // GDAL reads the input
  };
  const std::vector<Case> cases = {
      {"dense glb with preview",
       {"-o", "d.glb", "--preview", "d.png", "--preview-size", "64"},
       false},
      {"dense obj", {"-o", "d.obj"}, false},
      {"dense ply", {"-o", "d.ply"}, false},
      {"closed stl", {"-o", "d.stl", "--base", "10"}, false},
      {"light glb", {"-o", "l.glb", "--max-error", "0.5"}, false},
      {"light obj", {"-o", "l.obj", "--max-error", "0.5"}, false},
      {"light stl by count", {"-o", "c.stl", "--max-triangles", "20000"}, false},
      {"light closed stl", {"-o", "s.stl", "--max-error", "0.5", "--base", "3"}, false},
      {"tile folder", {"-o", "tiles/", "--tile", "129", "--max-error", "0.3"}, false},
      {"tiles in one glb with preview",
       {"-o", "t.glb", "--tile", "257", "--preview", "t.png", "--preview-size", "64"},
       false},
      {"geotiff to glb", {"dem.tif", "-o", "g.glb", "--preview", "g.png"}, true},
      {"geotiff to light obj", {"dem.tif", "-o", "g.obj", "--max-error", "2"}, true},
      {"geotiff window to tiles",
       {"dem.tif", "--window", "8,8,300,200", "-o", "gt/", "--tile", "65", "--max-error", "1"},
       true},
      {"raw f32 to ply", {"h.f32", "--size", "200x150", "-o", "f.ply"}, false},
      {"png to light glb", {"h.png", "-o", "p.glb", "--max-error", "0.01"}, false},
  };
  for (const int n : {1, 2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", --threads " + std::to_string(n));
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"--threads", std::to_string(n), "--quiet"});
      for (const char* name : {"tiles", "gt"}) std::filesystem::remove_all(folder / name);
      const ThreadCounts counts = CountThreads(folder, args);
      ASSERT_EQ(counts.status, 0);
      int gdal = 0, others = 0;
      std::string seen;
      for (const auto& [library, started] : counts.started) {
        (IsGdal(library) ? gdal : others) += started;
        seen += " " + library + ": " + std::to_string(started);
      }
      EXPECT_GE(others, 1) << "the runtime's workers were not seen;" << seen;
      EXPECT_LE(others, n) << seen;
      EXPECT_LE(gdal, c.gdal ? n : 0) << seen;
      EXPECT_LE(counts.peak, c.gdal ? 2 * n : n) << seen;
    }
  }
}

}  // namespace
}  // namespace gridmesh::terrain
