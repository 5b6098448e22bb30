// Tiles merged into one mesh, shared side points once.
#include <algorithm>

#include "gridmesh/terrain/tile_mesh.h"

namespace gridmesh::terrain {

// Walks each tile's triangle indices and gives a point its merged number at its first use, so
// points that no triangle uses are dropped. Where tiles meet, the first tile to reach a point
// supplies its vertex, normal and uv.
TileMesh MergeTiles(int32_t width, int32_t depth, std::span<const TileMesh> tiles) {
  TileMesh merged;
  merged.window = {0, 0, 0, 0, width - 1, depth - 1};
  int32_t columns = 0, rows = 0;
  size_t most = 0, indexCount = 0;
  bool attributes = true;
  for (const TileMesh& tile : tiles) {
    columns = std::max(columns, tile.window.column + 1);
    rows = std::max(rows, tile.window.row + 1);
    most += tile.points.size();
    indexCount += tile.indices.size();
    // A tile without indices adds no points, so its missing attributes don't count. One
    // contributing tile that lacks them leaves the whole merged mesh without any.
    if (!tile.indices.empty()) {
      const size_t n = tile.points.size();
      attributes = attributes && tile.vertices.size() == n && tile.normals.size() == n &&
                   tile.uvs.size() == n;
    }
  }
  // Only points on a tile's sides can be shared with another tile; each has
  // a slot: on a row of tile corners by that row and x, else on a column of
  // them by that column and z.
  const size_t rowSlots = static_cast<size_t>(rows + 1) * static_cast<size_t>(width);
  // For 2 x 2 tiles on a 5 x 5 grid rowSlots is 3 * 5 = 15: point 12 (x 2, z 2) gets slot 1 * 5 +
  // 2 = 7 from all four tiles, and point 7 (x 2, z 1) gets 15 + 1 * 5 + 1 = 21.
  std::vector<int32_t> shared(
      rowSlots + static_cast<size_t>(columns + 1) * static_cast<size_t>(depth), -1);
  merged.points.reserve(most);
  merged.indices.reserve(indexCount);
  if (attributes) {
    for (auto* v : {&merged.vertices, &merged.normals}) v->reserve(most);
    merged.uvs.reserve(most);
  }
  for (const TileMesh& tile : tiles) {
    const TileWindow& w = tile.window;
    std::vector<int32_t> number(tile.points.size(), -1);
    for (const uint32_t local : tile.indices) {
      int32_t& n = number[local];
      if (n < 0) {
        const int32_t p = tile.points[local];
        const int32_t x = p % width, z = p / width;
        const bool onRow = z == w.z0 || z == w.z1;
        const auto next = static_cast<int32_t>(merged.points.size());
        n = next;
        // Rows are tested first, so a tile corner, which lies on both a row and a column, has one
        // slot only.
        if (onRow || x == w.x0 || x == w.x1) {
          const auto row = static_cast<size_t>(z == w.z0 ? w.row : w.row + 1);
          const auto column = static_cast<size_t>(x == w.x0 ? w.column : w.column + 1);
          int32_t& slot =
              onRow
                  ? shared[row * static_cast<size_t>(width) + static_cast<size_t>(x)]
                  : shared[rowSlots + column * static_cast<size_t>(depth) + static_cast<size_t>(z)];
          if (slot < 0) slot = next;
          n = slot;
        }
        // A number other than next came from a filled slot: the point is already in the mesh.
        if (n == next) {
          merged.points.push_back(p);
          if (attributes) {
            merged.vertices.push_back(tile.vertices[local]);
            merged.normals.push_back(tile.normals[local]);
            merged.uvs.push_back(tile.uvs[local]);
          }
        }
      }
      merged.indices.push_back(static_cast<uint32_t>(n));
    }
  }
  ComputeBounds(merged);
  return merged;
}

}  // namespace gridmesh::terrain
