// Cutting a grid into tiles that share their edge points, and the dense
// mesh cut the same way.
#include <algorithm>

#include "gridmesh/terrain/simplify.h"

namespace gridmesh::terrain {

namespace {

void AppendDenseQuads(const SurfaceGrid& grid, const TileWindow& w, std::vector<int32_t>& out) {
  for (int32_t z = w.z0; z < w.z1; ++z) {
    for (int32_t x = w.x0; x < w.x1; ++x) {
      if (!grid.QuadKept(x, z)) continue;
      // Corner indices are row-major: in a grid 5 points wide, quad (1, 2) has a = 11, b = 12, c =
      // 16, d = 17. Both triangles share the diagonal a-d and wind the same way.
      const int32_t a = x + z * grid.width, b = a + 1, c = a + grid.width, d = c + 1;
      out.insert(out.end(), {a, d, b, a, c, d});
    }
  }
}

}  // namespace

std::vector<TileWindow> CutTiles(int32_t width, int32_t depth, int32_t tileQuads) {
  std::vector<TileWindow> tiles;
  if (width < 2 || depth < 2 || tileQuads < 1) return tiles;
  // Points less one are quads, and the division rounds up: 130 points are 129 quads, so tiles of
  // 64 make 3 columns, the last one quad wide.
  const int32_t columns = (width - 1 + tileQuads - 1) / tileQuads;
  const int32_t rows = (depth - 1 + tileQuads - 1) / tileQuads;
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t c = 0; c < columns; ++c) {
      const int32_t x0 = c * tileQuads, z0 = r * tileQuads;
      // The end point is also the next tile's start; quads are taken below it, so none falls in
      // two tiles.
      tiles.push_back(
          {c, r, x0, z0, std::min(x0 + tileQuads, width - 1), std::min(z0 + tileQuads, depth - 1)});
    }
  }
  return tiles;
}

std::vector<TileTriangles> DenseTiles(const SurfaceGrid& grid, int32_t tileQuads) {
  std::vector<TileTriangles> tiles;
  for (const TileWindow& w : CutTiles(grid.width, grid.depth, tileQuads)) {
    tiles.push_back({w, {}});
    AppendDenseQuads(grid, w, tiles.back().triangles);
  }
  return tiles;
}

int64_t CountTriangles(std::span<const TileTriangles> tiles) {
  int64_t count = 0;
  for (const TileTriangles& t : tiles) count += static_cast<int64_t>(t.triangles.size() / 3);
  return count;
}

}  // namespace gridmesh::terrain
