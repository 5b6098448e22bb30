/*
 * Names the tiles of a height grid, turns grid points into positions and texture coordinates,
 * widens a tile's window by an apron and takes the box around its vertices; the functions share no
 * state and work on what they are given.
 */
#include "gridmesh/terrain/tiles.h"

#include <algorithm>

namespace gridmesh::terrain {

std::string TileName(const TileWindow& window) {
  return "tile_" + std::to_string(window.column) + "_" + std::to_string(window.row);
}

GridMeshFloat3 GridPosition(int32_t x, int32_t z, float height, GridMeshFloat3 scale) {
  return {static_cast<float>(x) * scale.x, height * scale.y, static_cast<float>(z) * scale.z};
}

GridMeshFloat2 GridUv(int32_t x, int32_t z, int32_t width, int32_t depth) {
  return {static_cast<float>(x) / static_cast<float>(width),
          static_cast<float>(z) / static_cast<float>(depth)};
}

TileWindow ApronWindow(const TileWindow& tile, int32_t width, int32_t depth) {
  TileWindow w = tile;
  // The one-point apron stops at the grid's edge: a tile from x0 = 0 keeps 0, one from 64 starts
  // at 63.
  w.x0 = std::max(0, tile.x0 - 1);
  w.z0 = std::max(0, tile.z0 - 1);
  w.x1 = std::min(width - 1, tile.x1 + 1);
  w.z1 = std::min(depth - 1, tile.z1 + 1);
  return w;
}

void ComputeBounds(TileMesh& tile) {
  // An empty tile keeps the bounds it came with.
  if (tile.vertices.empty()) return;
  const GridMeshFloat3& v0 = tile.vertices[0];
  tile.minimum = {v0.x, v0.y, v0.z};
  tile.maximum = tile.minimum;
  for (const GridMeshFloat3& v : tile.vertices) {
    const float c[3] = {v.x, v.y, v.z};
    for (int k = 0; k < 3; ++k) {
      tile.minimum[k] = std::min(tile.minimum[k], c[k]);
      tile.maximum[k] = std::max(tile.maximum[k], c[k]);
    }
  }
}

}  // namespace gridmesh::terrain
