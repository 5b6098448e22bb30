// Tiles written out: a glTF scene with one node per tile, and the tiles.json
// index of a folder of tile files.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "gridmesh/gridmesh.h"
#include "gridmesh/terrain/placement.h"
#include "gridmesh/terrain/tile_mesh.h"

namespace gridmesh::terrain {

// One glTF 2.0 binary file: one scene, one node per tile named after it, each
// with its own mesh (POSITION with min/max, NORMAL, TEXCOORD_0, 32-bit
// indices). Tiles without triangles are left out; throws InputError when no
// tile has any or the buffers exceed what a .glb holds. Positions are
// written with the placement's offset subtracted, and its record of where
// the tiles lie goes into asset.extras.
void WriteTilesGlb(std::span<const TileMesh> tiles, std::ostream& out,
                   const Placement& placement = {});

// The index of a folder of tile files: for each tile its file name, grid
// window, bounds (offset as the files are) and triangle count; at the top,
// the placement's record of where the tiles lie, as in the files.
std::string TilesJson(std::span<const TileMesh> tiles, int32_t width, int32_t depth,
                      int32_t tilePoints, const Placement& placement = {});

}  // namespace gridmesh::terrain
