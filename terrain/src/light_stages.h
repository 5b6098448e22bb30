// The stages of SimplifyGrid below the public API: tiles sorted by what they
// keep, tile sides simplified first as polylines, and tiles that keep only
// some of their quads cut into blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "gridmesh/terrain/parallel.h"
#include "gridmesh/terrain/simplify.h"

namespace gridmesh::terrain {

// What a tile keeps of its quads: none, all, or some (a tile with holes).
enum class TileKind : uint8_t { kEmpty, kFull, kMixed };

// The kind of every tile, in parallel.
std::vector<TileKind> ClassifyTiles(const SurfaceGrid& grid, std::span<const TileWindow> windows,
                                    const ParallelLoop& loop);

// Kept offsets 0 ... length along a polyline of heights h(0 ... length):
// Douglas-Peucker on the vertical error, splitting at the worst point until
// every point is within maxError of its chord.
std::vector<int32_t> SimplifyPolyline(int32_t length, const std::function<double(int32_t)>& h,
                                      double maxError);

// The kept points of every tile side (between two tile corners), simplified
// once so that both tiles along a side use the same points: sides of full
// tiles within the bound, sides of mixed tiles dense, sides between empty
// tiles nothing.
class TileSides {
 public:
  // `windows` as CutTiles cuts them (at least one), `kinds` from ClassifyTiles.
  TileSides(const SurfaceGrid& grid, std::span<const TileWindow> windows,
            std::span<const TileKind> kinds, double maxError, const ParallelLoop& loop);

  // The bottom, right, top and left side of tile w, as TileMesher::Run takes them.
  void Of(const TileWindow& w, const std::vector<int32_t>* sides[4]) const;

 private:
  int32_t columns_ = 0, rows_ = 0;
  int64_t horizontal_ = 0;  // sides running along x come first
  std::vector<std::vector<int32_t>> sides_;
};

// Triangulates a tile that keeps some of its quads, appending grid-index
// triangles wound as the job's: cut into blocks (halving each way) until
// every block keeps all or none of its quads; the kept blocks are meshed like
// tiles. A block side is cut at every block corner on it, and each piece is
// simplified on its own, so both blocks along a piece keep the same points;
// the tile's own sides stay dense.
void MeshMixedTile(const SurfaceGrid& grid, const TileWindow& tile, double maxError,
                   bool removeVertices, std::vector<int32_t>& out);

}  // namespace gridmesh::terrain
