// Tiles that keep some of their quads (holes, nodata, a coast): cut into
// blocks that keep all or none, the kept blocks meshed like tiles, so no
// triangle covers a dropped quad and a hole's rim is its exact outline.
#include <utility>

#include "light_stages.h"
#include "surface_plane.h"
#include "tile_mesher.h"

namespace gridmesh::terrain {

namespace {

// An empty quadMask means no quad is dropped, so the tile is full without a scan. Otherwise the
// kept quads of the half-open window are counted: none makes it empty, the whole area full,
// anything between mixed.
TileKind ClassifyTile(const SurfaceGrid& grid, const TileWindow& w) {
  if (grid.quadMask.empty()) return TileKind::kFull;
  int64_t kept = 0;
  for (int32_t z = w.z0; z < w.z1; ++z) {
    for (int32_t x = w.x0; x < w.x1; ++x) kept += grid.QuadKept(x, z) ? 1 : 0;
  }
  if (kept == 0) return TileKind::kEmpty;
  return kept == int64_t{w.x1 - w.x0} * (w.z1 - w.z0) ? TileKind::kFull : TileKind::kMixed;
}

}  // namespace

std::vector<TileKind> ClassifyTiles(const SurfaceGrid& grid, std::span<const TileWindow> windows,
                                    const ParallelLoop& loop) {
  std::vector<TileKind> kinds(windows.size());
  // Each index writes only its own element of a vector sized beforehand, so the calls need no
  // lock.
  loop(static_cast<int64_t>(windows.size()), [&](int64_t i, int) {
    kinds[static_cast<size_t>(i)] = ClassifyTile(grid, windows[static_cast<size_t>(i)]);
  });
  return kinds;
}

void MeshMixedTile(const SurfaceGrid& grid, const TileWindow& tile, double maxError,
                   bool removeVertices, std::vector<int32_t>& out) {
  const int32_t tw = tile.x1 - tile.x0, th = tile.z1 - tile.z0;
  // kept[(x) + (z) * (tw + 1)]: kept quads of the tile left of x and above z.
  std::vector<int32_t> kept(static_cast<size_t>(tw + 1) * (th + 1), 0);
  const auto K = [&](int32_t x, int32_t z) -> int32_t& {
    return kept[static_cast<size_t>(x) + static_cast<size_t>(z) * (tw + 1)];
  };
  // Row 0 and column 0 stay zero, so the sums need no edge case. K(x - 1, z - 1) is subtracted
  // because both neighbours already include it.
  for (int32_t z = 1; z <= th; ++z) {
    for (int32_t x = 1; x <= tw; ++x) {
      K(x, z) = K(x - 1, z) + K(x, z - 1) - K(x - 1, z - 1) +
                (grid.QuadKept(tile.x0 + x - 1, tile.z0 + z - 1) ? 1 : 0);
    }
  }
  struct Block {
    int32_t x0, z0, x1, z1;  // local
  };
  std::vector<Block> full, stack = {{0, 0, tw, th}};
  std::vector<uint8_t> corner(kept.size(), 0);
  const auto mark = [&](int32_t x, int32_t z) {
    corner[static_cast<size_t>(x) + static_cast<size_t>(z) * (tw + 1)] = 1;
  };
  while (!stack.empty()) {
    const Block b = stack.back();
    stack.pop_back();
    // Four lookups count the kept quads of any block, whatever its size.
    const int32_t count = K(b.x1, b.z1) - K(b.x0, b.z1) - K(b.x1, b.z0) + K(b.x0, b.z0);
    const int32_t area = (b.x1 - b.x0) * (b.z1 - b.z0);
    // A single quad has count 0 or 1 and area 1, so it always ends here and the splitting stops.
    // Dropped blocks mark their corners too, which cuts the sides of kept blocks beside them.
    if (count == 0 || count == area) {
      for (const int32_t x : {b.x0, b.x1}) {
        for (const int32_t z : {b.z0, b.z1}) mark(x, z);
      }
      if (count == area) full.push_back(b);
      continue;
    }
    // An extent of 1 is not halved: the middle becomes the far edge and the empty half is not
    // pushed. A 5 by 1 block at the origin gives xm = 2 and zm = 1, so blocks 2 and 3 quads wide.
    const int32_t xm = b.x1 - b.x0 > 1 ? (b.x0 + b.x1) / 2 : b.x1;
    const int32_t zm = b.z1 - b.z0 > 1 ? (b.z0 + b.z1) / 2 : b.z1;
    stack.push_back({b.x0, b.z0, xm, zm});
    if (xm < b.x1) stack.push_back({xm, b.z0, b.x1, zm});
    if (zm < b.z1) stack.push_back({b.x0, zm, xm, b.z1});
    if (xm < b.x1 && zm < b.z1) stack.push_back({xm, zm, b.x1, b.z1});
  }
  TileMesher mesher(grid, maxError, removeVertices);
  std::vector<int32_t> sides[4];
  for (const Block& b : full) {
    // Bottom, right, top, left, each from its lower coordinate up.
    for (int k = 0; k < 4; ++k) {
      const bool horizontal = k == 0 || k == 2;
      const int32_t fixed = k == 0 ? b.z0 : k == 1 ? b.x1 : k == 2 ? b.z1 : b.x0;
      const int32_t from = horizontal ? b.x0 : b.z0, to = horizontal ? b.x1 : b.z1;
      const bool outer = horizontal ? (fixed == 0 || fixed == th) : (fixed == 0 || fixed == tw);
      std::vector<int32_t>& side = sides[k];
      side.clear();
      const auto point = [&](int32_t o) {  // local (x, z) of offset o along the side
        return horizontal ? std::pair{from + o, fixed} : std::pair{fixed, from + o};
      };
      int32_t start = 0;
      for (int32_t o = 1; o <= to - from; ++o) {
        const auto [px, pz] = point(o);
        // Inside the tile a piece ends only at a marked corner or the side's end, so two kept
        // blocks sharing an edge simplify the same stretches of it. With length 4 and a mark at 2,
        // the pieces are 0 to 2 and 2 to 4. On the tile's border no offset is skipped, so each
        // piece is one quad long.
        if (!outer && o < to - from &&
            corner[static_cast<size_t>(px) + static_cast<size_t>(pz) * (tw + 1)] == 0) {
          continue;
        }
        // The piece start ... o.
        const std::vector<int32_t> piece = SimplifyPolyline(
            o - start,
            [&](int32_t i) {
              const auto [qx, qz] = point(start + i);
              return GridHeight(grid, tile.x0 + qx, tile.z0 + qz);
            },
            maxError);
        // Adjoining pieces share a point, so every piece after the first leaves out its own first
        // one. Adding start turns piece offsets into side offsets.
        for (size_t i = side.empty() ? 0 : 1; i < piece.size(); ++i)
          side.push_back(start + piece[i]);
        start = o;
      }
    }
    // Blocks are local to the tile; the window needs grid coordinates.
    const TileWindow window{tile.column,    tile.row,       tile.x0 + b.x0,
                            tile.z0 + b.z0, tile.x0 + b.x1, tile.z0 + b.z1};
    const std::vector<int32_t>* blockSides[4] = {&sides[0], &sides[1], &sides[2], &sides[3]};
    mesher.Run(window, blockSides, out);
  }
}

}  // namespace gridmesh::terrain
