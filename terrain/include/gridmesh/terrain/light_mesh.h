// The tool's light meshes: --max-error, --max-triangles and --tile, after the
// whole-grid job has run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gridmesh/runtime.h"
#include "gridmesh/terrain/height_field.h"
#include "gridmesh/terrain/mesh_writers.h"
#include "gridmesh/terrain/output_file.h"
#include "gridmesh/terrain/placement.h"
#include "gridmesh/terrain/tile_folder.h"
#include "gridmesh/terrain/tile_mesh.h"

namespace gridmesh::terrain {

// The --help paragraph on light meshes and tiles.
inline constexpr const char* kLightHelp = R"(
Light meshes and tiles:
  --max-error E keeps every grid point of the kept area within E, vertically, of the
  mesh (checked by rasterising every point); --max-triangles N finds the smallest such
  bound that gives at most N triangles (refused, status 2, when N is below the least
  the tiles allow). Vertices are grid points with the job's own
  positions, normals and uvs; dropped quads stay holes with their exact rim.
  --tile N cuts the grid into tiles of N x N points that share their edge points:
  one .glb with a node per tile (tile_C_R), or with -o DIR/ one .glb per tile and
  tiles.json. Every tile's vertices are the whole grid's, to the bit.
)";

// Quads per tile side of the first pass when --tile does not say: on a 4097²
// DEM, tiles of 64 need the fewest triangles while they hold 64 or more, and
// are the fastest (SingleMeshTileQuads chooses larger ones for sparser meshes).
inline constexpr int32_t kLightTileQuads = 64;

struct LightRequest {
  std::optional<double> maxError;  // vertical, output units
  std::optional<int64_t> maxTriangles;
  int32_t tilePoints = 0;  // 0: one mesh

  bool Simplifies() const { return maxError.has_value() || maxTriangles.has_value(); }
  bool Requested() const { return Simplifies() || tilePoints > 0; }
};

// Where the light mesh goes: one file (`file`, of `format`), or with tiles a
// folder of one .glb per tile and tiles.json (`folder`). The caller commits
// them (CommitAll), once every output of its run is complete.
struct LightOutput {
  OutputFile* file = nullptr;
  std::optional<MeshFormat> format;
  UpAxis up = UpAxis::kY;
  OutputFolder* folder = nullptr;
  Placement placement;  // the offset of every position, and where the mesh lies
  // One mesh only: called with the merged surface and the mesh about to be
  // written (its surface the first part), to add parts (a closed base).
  std::function<void(const TileMesh& surface, MeshData& mesh)> addParts;
};

// What a light-mesh run made, for the summary.
struct LightSummary {
  int64_t triangles = 0;
  // For the user even when no summary is shown: a result that is not what
  // was asked (one line each).
  std::vector<std::string> warnings;
  std::vector<std::string> lines;  // the summary's lines
};

// Simplifies and/or tiles the grid and writes the output. The heights are
// taken as the job scales them; vertices come from one job per tile over
// the tile and a one-point apron, and are the whole-grid job's to the bit.
// The simplification and the tile jobs run on `loop` (a loop on `runtime`
// runs each tile's job on its own worker).
LightSummary WriteLightMesh(gridmesh::runtime::Runtime& runtime, const ParallelLoop& loop,
                            const HeightField& field, GridMeshFloat3 scale,
                            const LightRequest& request, const LightOutput& output);

}  // namespace gridmesh::terrain
