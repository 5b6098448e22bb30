// Light meshes of a grid: error-bounded simplification on tiles with shared
// borders, the check of the bound, and the index order for the GPU.
//
// The grid is cut into tiles of `tileQuads` quads a side; neighbouring tiles
// share their edge points. Every tile side ("segment", between two tile
// corners) is simplified first as a polyline within the bound; each tile is
// then triangulated against its fixed border by greedy insertion into a
// Delaunay triangulation, the tiles in parallel. Both sides of a segment use
// the same kept points, so the tiles meet vertex for vertex.
//
// Vertical error of grid point p: |height(p) - surface(p)|, surface(p) being
// the height at p of the triangle that holds p, interpolated over the grid
// coordinates (the same in output units: x and z are only scaled). Every
// grid point of the kept area (a corner of a kept quad) is within the bound;
// points that touch only dropped quads have no surface and are not measured.
// A tile holding both kept and dropped quads is cut into blocks (halving each
// way) until each block keeps all or none of its quads; kept blocks are
// triangulated the same way, against sides cut at every block corner, and
// the tile's own sides stay dense. No triangle covers a dropped quad, and
// the rim of a hole is its exact outline.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "gridmesh/terrain/parallel.h"

namespace gridmesh::terrain {

// Heights in the output's units (the job's vertex y) over a width x depth
// grid, row by row, and the quad mask, nonzero keeping a quad (empty: all kept).
struct SurfaceGrid {
  int32_t width = 0;
  int32_t depth = 0;
  std::span<const float> heights;
  std::span<const uint8_t> quadMask;

  bool QuadKept(int32_t x, int32_t z) const {
    return quadMask.empty() ||
           quadMask[static_cast<size_t>(x) + static_cast<size_t>(z) * (width - 1)] != 0;
  }
};

// A tile: grid points x0 ... x1 by z0 ... z1 (both ends included), at tile
// column `column` and row `row`.
struct TileWindow {
  int32_t column = 0;
  int32_t row = 0;
  int32_t x0 = 0, z0 = 0, x1 = 0, z1 = 0;
};

// Tiles of tileQuads x tileQuads quads, row by row, the last column and row
// narrower where the grid does not divide. None when the grid has no quad.
std::vector<TileWindow> CutTiles(int32_t width, int32_t depth, int32_t tileQuads);

// The simplifier's exact integer predicates hold for tiles up to this side.
inline constexpr int32_t kMaxTileQuads = 16384;

struct SimplifyOptions {
  double maxError = 0.0;    // vertical bound, output units, >= 0
  int32_t tileQuads = 256;  // quads per tile side, >= 1
  // Runs every parallel step of the simplification; its worker numbers are
  // the ones onTile gets.
  ParallelLoop loop;
  // After the greedy insertion, take each inserted point out again (newest
  // first, two sweeps) where its hole, retriangulated, still holds the bound. false:
  // plain greedy insertion.
  bool removeVertices = true;
};

// One tile's triangles: three grid point indices (x + z * width) each, wound
// as the job winds its quads (counter-clockwise seen from above).
struct TileTriangles {
  TileWindow window;
  std::vector<int32_t> triangles;
};

// Called on the thread that made a tile, with the tile's index and the
// loop's worker number, as soon as the tile is done.
using TileDone = std::function<void(size_t index, const TileTriangles& tile, int worker)>;

// The simplified mesh, tile by tile, in the order of CutTiles.
std::vector<TileTriangles> SimplifyGrid(const SurfaceGrid& grid, const SimplifyOptions& options,
                                        const TileDone& onTile = {});

// The dense mesh cut the same way: each kept quad as the triangles (a, d, b), (a, c, d).
std::vector<TileTriangles> DenseTiles(const SurfaceGrid& grid, int32_t tileQuads);

int64_t CountTriangles(std::span<const TileTriangles> tiles);

// The tile side for one mesh (no output tiles) of about `triangles`
// triangles over a width x depth grid: 64 quads where a tile holds 64
// triangles or more, else 1024 (or the grid's side), so that few tile sides
// and corners are forced where triangles are large.
int32_t SingleMeshTileQuads(int32_t width, int32_t depth, int64_t triangles);

// A mesh within a triangle count: the tiles, the bound they were made
// within and the simplifications run.
struct CountSearch {
  std::vector<TileTriangles> tiles;
  double bound = 0.0;
  int passes = 0;
};

// The mesh of the smallest bound found whose count is at most maxTriangles,
// to within 1 % of it (or bound 0): a pass at the height range (the least
// count the tiles allow), then passes interpolating log count against log
// bound between the nearest bounds over and within the count. When even the
// least count is over maxTriangles, that least mesh (the caller refuses it).
CountSearch SimplifyToCount(const SurfaceGrid& grid, int64_t maxTriangles, int32_t tileQuads,
                            const ParallelLoop& loop = {});

// The surface height at grid point (px, pz) of the triangle with grid points
// a, b, c (which must hold it). One formula, used by the simplifier and the
// check alike: on an edge, the edge's own interpolation between its two ends
// (as the tile sides are simplified); inside, the plane through the corner
// first in grid index order with the slopes of the triangle. The same
// triangle in any vertex order gives the same bits.
double SurfaceHeight(const SurfaceGrid& grid, int32_t a, int32_t b, int32_t c, int32_t px,
                     int32_t pz);

struct ErrorReport {
  double maxError = 0.0;        // largest vertical error over the measured points
  int64_t uncoveredPoints = 0;  // kept-area points that no triangle of their tile holds
};

// Rasterises every triangle over every grid point it holds, tiles in parallel.
ErrorReport MeasureVerticalError(const SurfaceGrid& grid, std::span<const TileTriangles> tiles,
                                 const ParallelLoop& loop = {});

// Checks that `triangles` (grid indices) tile exactly the kept quads: every
// triangle wound as the job's and not degenerate, every edge inside the kept
// area shared with one other triangle running the other way (so no crack and
// no T-junction), and the open edges together the rim of the kept area.
// Returns "" when all holds, else what failed first.
std::string CheckCover(const SurfaceGrid& grid, std::span<const int32_t> triangles);

// A mesh with its own vertex numbering: `points` gives the grid index of each
// vertex, in vertex order; `indices` three per triangle.
struct IndexedMesh {
  std::vector<int32_t> points;
  std::vector<uint32_t> indices;
};

// One tile's triangles ordered for the vertex cache (meshoptimizer's
// optimizeVertexCache), its vertices numbered in order of first use
// (optimizeVertexFetch's order).
IndexedMesh OrderTileForGpu(const SurfaceGrid& grid, const TileTriangles& tile);

// Every tile ordered so (OrderTileForGpu, in parallel), then merged into one
// mesh as MergeTiles (tile_mesh.h) merges them: vertices numbered in order
// of first use, shared grid points once. The light mesh is numbered so.
IndexedMesh OrderForGpu(const SurfaceGrid& grid, std::span<const TileTriangles> tiles,
                        const ParallelLoop& loop = {});

// Average cache miss ratio (vertex transforms per triangle) for a 16-entry cache.
double AverageCacheMissRatio(std::span<const uint32_t> indices, size_t vertexCount);
inline double AverageCacheMissRatio(const IndexedMesh& mesh) {
  return AverageCacheMissRatio(mesh.indices, mesh.points.size());
}

}  // namespace gridmesh::terrain
