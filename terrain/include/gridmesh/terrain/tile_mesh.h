// Tile meshes: a tile's triangles with their own vertex numbering and the
// whole grid's vertex attributes, and many tiles merged into one mesh.
#pragma once

#include <array>
#include <cstdint>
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

// The tiles of a width x depth grid (windows as CutTiles cuts them) as one
// mesh: their triangles in tile order, the vertices numbered in order of
// first use, a point on a side that tiles share once. Tiles without
// triangles add nothing. The vertex attributes (and the bounds) come along
// when every tile with triangles has them; else only points and indices.
// The light mesh's one-mesh output and OrderForGpu number their vertices so.
TileMesh MergeTiles(int32_t width, int32_t depth, std::span<const TileMesh> tiles);

}  // namespace gridmesh::terrain
