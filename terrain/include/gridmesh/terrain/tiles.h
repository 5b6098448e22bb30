// Meshes cut into tiles: each tile's own vertex buffers, a glTF scene with one
// node per tile, and the tiles.json index of a folder of tile files.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "gridmesh/gridmesh.h"
#include "gridmesh/terrain/simplify.h"

namespace gridmesh::terrain {

// One tile's mesh with its own vertex numbering.
struct TileMesh {
  std::string name;  // "tile_C_R", C the tile column and R the row
  TileWindow window;
  std::vector<int32_t> points;  // grid index of each vertex
  std::vector<GridMeshFloat3> vertices;
  std::vector<GridMeshFloat3> normals;
  std::vector<GridMeshFloat2> uvs;
  std::vector<uint32_t> indices;              // three per triangle
  std::array<float, 3> minimum{}, maximum{};  // of the vertices
};

std::string TileName(const TileWindow& window);

// The position and the texture coordinate of grid point (x, z) of the whole
// grid, with the job's own float operations: (x * X, h * Y, z * Z) and
// (x / width, z / depth).
GridMeshFloat3 GridPosition(int32_t x, int32_t z, float height, GridMeshFloat3 scale);
GridMeshFloat2 GridUv(int32_t x, int32_t z, int32_t width, int32_t depth);

// The window of a tile's job: the tile and one point around it where the grid
// goes on, so that the normals of the tile's edge points see their
// neighbours as in the whole grid.
TileWindow ApronWindow(const TileWindow& tile, int32_t width, int32_t depth);

// Fills min and max from the vertices.
void ComputeBounds(TileMesh& tile);

// One glTF 2.0 binary file: one scene, one node per tile named after it, each
// with its own mesh (POSITION with min/max, NORMAL, TEXCOORD_0, 32-bit
// indices). Tiles without triangles are left out; throws InputError when no
// tile has any or the buffers exceed what a .glb holds.
void WriteTilesGlb(std::span<const TileMesh> tiles, std::ostream& out);

// The index of a folder of tile files: for each tile its file name, grid
// window, bounds and triangle count.
std::string TilesJson(std::span<const TileMesh> tiles, int32_t width, int32_t depth,
                      int32_t tilePoints);

}  // namespace gridmesh::terrain
