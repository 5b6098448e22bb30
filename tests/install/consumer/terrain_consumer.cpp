// Builds a light mesh and a folder of tiles of the default terrain with the
// installed terrain library alone, and reads back what it wrote; then reads
// an Esri ASCII grid through the GDAL module the package installed.
#include <gridmesh/runtime.h>
#include <gridmesh/terrain.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
namespace rt = gridmesh::runtime;
namespace terrain = gridmesh::terrain;

namespace {

bool Fail(const std::string& what) {
  std::fprintf(stderr, "terrain consumer: %s\n", what.c_str());
  return false;
}

// A 4 x 3 grid of 30 m cells: read by GDAL, through the module found beside
// the plug-in, wherever the package was installed.
bool ReadsAsciiGrid(const fs::path& work) {
  const fs::path asc = work / "grid.asc";
  std::ofstream(asc) << "ncols 4\nnrows 3\nxllcorner 600000\nyllcorner 5200000\ncellsize 30\n"
                        "1 2 3 4\n5 6 7 8\n9 10 11 12\n";
  const terrain::HeightField field = terrain::LoadHeightField(asc, {});
  if (field.width != 4 || field.depth != 3 || field.heights.size() != 12 ||
      field.heights[5] != 6.0f || !field.georeference || field.georeference->cellX != 30.0) {
    return Fail("grid.asc read as " + std::to_string(field.width) + " x " +
                std::to_string(field.depth) + " points, not 4 x 3 of 30 m");
  }
  return true;
}

// A light mesh within 0.5 in one .glb, then the same cut into tiles of 33 points in a folder.
bool Run(const fs::path& work) {
  rt::Runtime runtime(rt::Plugin::Load(rt::FindPlugin()));
  const terrain::ParallelLoop loop = terrain::ParallelLoop::OnRuntime(runtime, 2);
  const terrain::HeightField field = terrain::MakeDefaultTerrain(129, loop);
  const GridMeshFloat3 scale{1, 1, 1};

  const fs::path glb = work / "light.glb";
  {
    terrain::OutputFile file(glb);
    terrain::LightRequest request;
    request.maxError = 0.5;
    terrain::WriteLightMesh(runtime, loop, field, scale, request,
                            {&file, terrain::MeshFormat::kGlb, terrain::UpAxis::kY, {}});
    file.Commit();
  }
  std::ifstream in(glb, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  if (std::string(magic, 4) != "glTF") return Fail("light.glb is not a glTF binary");

  const fs::path folder = work / "tiles";
  {
    terrain::OutputFolder output(folder);
    terrain::LightRequest tiled;
    tiled.maxError = 0.5;
    tiled.tilePoints = 33;
    terrain::WriteLightMesh(runtime, loop, field, scale, tiled,
                            {nullptr, std::nullopt, terrain::UpAxis::kY, &output});
    output.Commit();
  }
  // 128 quads a side in tiles of 32: 4 x 4 tiles and the index.
  int tiles = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    tiles += entry.path().extension() == ".glb" ? 1 : 0;
  }
  if (tiles != 16 || !fs::exists(folder / "tiles.json")) {
    return Fail(std::to_string(tiles) + " tile files, not 16 and tiles.json");
  }
  return ReadsAsciiGrid(work);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "gm-terrain";
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work);
  try {
    if (!Run(work)) return 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "terrain consumer: %s\n", error.what());
    return 1;
  }
  std::puts("terrain consumer: ok");
  return 0;
}
