// The simplifier's pipeline: tiles sorted by what they keep, their sides
// simplified first, then every tile meshed against its fixed border, the
// tiles in parallel.
#include "gridmesh/terrain/simplify.h"

#include <stdexcept>

#include "light_stages.h"
#include "tile_mesher.h"

namespace gridmesh::terrain {

// The result holds one entry per window, in the order CutTiles gives them, whatever order the loop
// finishes them in.
std::vector<TileTriangles> SimplifyGrid(const SurfaceGrid& grid, const SimplifyOptions& options,
                                        const TileDone& onTile) {
  const ParallelLoop& loop = options.loop;
  const std::vector<TileWindow> windows = CutTiles(grid.width, grid.depth, options.tileQuads);
  // Sized before the loop so that each call writes only its own element, with no lock and no
  // reallocation under another worker.
  std::vector<TileTriangles> tiles(windows.size());
  if (windows.empty()) return tiles;
  if (options.tileQuads > kMaxTileQuads)
    throw std::invalid_argument("tiles of more than 16384 quads a side");
  const std::vector<TileKind> kinds = ClassifyTiles(grid, windows, loop);
  // Must be complete before the loop starts: the full tiles read it from whichever worker meshes
  // them.
  const TileSides sides(grid, windows, kinds, options.maxError, loop);
  loop(static_cast<int64_t>(windows.size()), [&](int64_t i, int worker) {
    const TileWindow& w = windows[static_cast<size_t>(i)];
    TileTriangles& tile = tiles[static_cast<size_t>(i)];
    tile.window = w;
    switch (kinds[static_cast<size_t>(i)]) {
      case TileKind::kEmpty:
        // The entry keeps its window with no triangles, and onTile still hears of it.
        break;
      case TileKind::kMixed:
        MeshMixedTile(grid, w, options.maxError, options.removeVertices, tile.triangles);
        break;
      case TileKind::kFull: {
        const std::vector<int32_t>* tileSides[4];
        sides.Of(w, tileSides);
        TileMesher mesher(grid, options.maxError, options.removeVertices);
        mesher.Run(w, tileSides, tile.triangles);
        break;
      }
    }
    // Called from inside the loop body once the tile is finished, so with a parallel loop the
    // calls can overlap and come out of index order.
    if (onTile) onTile(static_cast<size_t>(i), tile, worker);
  });
  return tiles;
}

}  // namespace gridmesh::terrain
