// Level-of-detail pyramids: a quadtree of grids, each level half as fine as
// the next, each meshed within twice its child's bound.
//
// A level's grid is cut into square tiles of `tileQuads` quads a side that
// share their edge points; tile (column, row) of level L holds the four tiles
// (2 column + i, 2 row + j) of level L + 1. Rows count from the north (grid
// row 0 is the northernmost). Each level holds only the block of tiles that
// hold the finest level's (at level 0, every root tile); heights beyond a
// block count as 0.
//
// Coarser grids come from finer ones by 2 x 2 averaging centred on the
// coarse point: point (x, z) of level L is the mean of the four 2 x 2 cell
// means of level L + 1 that meet at point (2x, 2z), that is
//   h' = sum over a, b in {-1, 0, 1} of w(a) w(b) h(2x + a, 2z + b) / 16,
//   w(-1) = w(1) = 1, w(0) = 2,
// summed in double in row order, then rounded once to float, so the same
// grid gives the same bits on any number of workers.
//
// Each level is simplified on its own tiles (SimplifyGrid: tile sides first,
// so neighbours share their side points) within its bound, the finest within
// LevelOptions::maxError and each coarser within twice its child's bound;
// the error is measured on every point of the level's grid. A tile's normals
// are the job's Sobel normals of the level's own grid, from a job over the
// tile and a one-point apron, so they agree to the bit across tile borders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gridmesh/gridmesh.h"
#include "gridmesh/runtime.h"
#include "gridmesh/terrain/dem_source.h"
#include "gridmesh/terrain/height_field.h"
#include "gridmesh/terrain/output_file.h"
#include "gridmesh/terrain/parallel.h"
#include "gridmesh/terrain/quantized_mesh.h"
#include "gridmesh/terrain/simplify.h"
#include "gridmesh/terrain/tms_profile.h"

namespace gridmesh::terrain {

// A block of tiles of one level and its heights.
struct LevelGrid {
  int32_t level = 0;
  int32_t column0 = 0, row0 = 0;  // the block's north-west tile
  int32_t columns = 0, rows = 0;  // tiles of the block
  int32_t tileQuads = 0;
  std::vector<float> heights;  // width() x depth(), row 0 north

  int32_t width() const { return columns * tileQuads + 1; }
  int32_t depth() const { return rows * tileQuads + 1; }
};

// The block of the next coarser level: the tiles that hold a tile of
// `finer` (at level 0, all rootColumns x rootRows tiles); no heights.
// Preconditions: finer.level >= 1.
LevelGrid CoarserBlock(const LevelGrid& finer, int32_t rootColumns, int32_t rootRows);

// The tiles of every level from `finest`'s block down to level 0.
// Preconditions: finest.level >= 0 (its heights are not read).
int64_t PyramidTileCount(const LevelGrid& finest, int32_t rootColumns, int32_t rootRows);

// What the averaging takes beyond the finer level's block: 0 (the
// ellipsoid, where the block ends inside the globe's tiling), or nothing,
// the weights of the samples inside summing to 1 (where the block is the
// whole DEM, so that its rim keeps its heights).
enum class BlockEdge { kZero, kInside };

// The next coarser level: CoarserBlock's tiles, averaged as above.
// Preconditions: finer.level >= 1; finer's heights hold width() x depth().
LevelGrid AverageDown(const LevelGrid& finer, int32_t rootColumns, int32_t rootRows,
                      const ParallelLoop& loop = {}, BlockEdge edge = BlockEdge::kZero);

// One tile of a level: its mesh with its own vertex numbering (vertices in
// order of first use), and the job's normal of each vertex in the grid's
// frame: x east, y up, z south.
struct PyramidTile {
  int32_t column = 0, row = 0;  // of the level, rows from the north
  TileWindow window;            // points of the level's grid
  std::vector<int32_t> points;  // level grid index of each vertex
  std::vector<uint32_t> indices;
  std::vector<GridMeshFloat3> normals;
};

// A level while it is meshed: its grid and bound, and once all its tiles
// are done, its measured error.
struct PyramidLevel {
  LevelGrid grid;
  double bound = 0.0;          // vertical error allowed
  double measuredError = 0.0;  // largest over every point of the grid
  int64_t tiles = 0;           // grid.columns * grid.rows
};

// What a finished level reports.
struct LevelReport {
  int32_t level = 0;
  double bound = 0.0, measuredError = 0.0;
  int64_t tiles = 0;
  // With LevelOptions::measureAveraging: the largest height difference, over
  // every point of the next finer level's grid, between that point and this
  // level's grid interpolated there (AveragingError); 0 on the finest level.
  double averagingError = 0.0;
};

// How far `coarse` (AverageDown of `finer`) strays from `finer`: the largest
// |h - c| over every point of `finer`, c being `coarse` interpolated
// linearly between its points (at an odd column or row, the mean of the two
// coarse neighbours, of four at both), in double.
double AveragingError(const LevelGrid& finer, const LevelGrid& coarse,
                      const ParallelLoop& loop = {});

struct LevelOptions {
  double maxError = 0.0;  // of the finest level, metres; each coarser level doubles it
  // Tiles of the coarsest level (0), which every level's tiles descend from.
  int32_t rootColumns = 1, rootRows = 1;
  // The job's cell size on the finest grid (x along rows, z along columns);
  // doubled on each coarser level. Heights go to the job unscaled.
  float cellX = 1.0f, cellZ = 1.0f;
  ParallelLoop loop;                  // every parallel step, the tile jobs included
  bool measureAveraging = false;      // fill LevelReport::averagingError
  BlockEdge edge = BlockEdge::kZero;  // of AverageDown
};

// Called on the calling thread when a level's grid is ready, before any of
// its tiles.
using LevelStarted = std::function<void(const PyramidLevel& level)>;
// Called on the worker that made it as soon as a tile is done (tiles of a
// level in any order, at the same time on several workers). The tile is the
// callee's to keep.
using PyramidTileDone =
    std::function<void(const PyramidLevel& level, PyramidTile& tile, int worker)>;

// Meshes every level, the finest first, then each coarser one averaged from
// it (a level's grid lives until the next is made, its tiles only until
// they are handed on). Runs each level's tile jobs on `loop` (on a runtime
// loop, on the worker that made the tile; else one at a time on `runtime`).
// Returns the levels' reports, coarsest first. Throws std::runtime_error
// when a level's measured error exceeds its bound or a job fails.
std::vector<LevelReport> BuildLevels(gridmesh::runtime::Runtime& runtime, LevelGrid finest,
                                     const LevelOptions& options, const LevelStarted& started,
                                     const PyramidTileDone& done);

// ---- Pyramids in parts: each part the tiles below one tile of a level. ----
//
// A pyramid cut at level `cut` has one part per tile of that level's block.
// A part's levels come from a window of the finest level's grid: its tiles
// there and an apron of 2^(finest - cut + 1) - 1 points around them (within
// the block), which holds every point that the averaging reads for the
// part's tiles at each coarser level and the one-point apron of their
// normals. So a part makes its tiles to the bit as the whole pyramid does,
// from a window of the DEM, and the levels above the cut come from the
// parts' grids at the cut. Any cut gives the same tiles.

// A rectangle of a level's grid points, both ends included, numbered over
// the level's whole tiling: point x of tile column c is c * tileQuads + x.
struct PointRect {
  int64_t x0 = 0, z0 = 0, x1 = -1, z1 = -1;
  int64_t width() const { return x1 - x0 + 1; }
  int64_t depth() const { return z1 - z0 + 1; }
  int64_t points() const { return width() * depth(); }
};

// The points of a block of tiles.
PointRect BlockPoints(const LevelGrid& block);

// A level's heights over a rectangle of its points.
struct LevelWindow {
  int32_t level = 0;
  PointRect rect;
  std::vector<float> heights;  // rect.width() x rect.depth(), row by row
};

// The blocks of every level (no heights), indexed by level: `finest`'s
// geometry at its level, CoarserBlock of it below.
std::vector<LevelGrid> PyramidBlocks(const LevelGrid& finest, int32_t rootColumns,
                                     int32_t rootRows);

// The tiles of level `level` that lie below tile (column, row) of level
// `cut` (cut <= level), as a block without heights; columns or rows 0 when
// the level's block holds none of them.
LevelGrid PartBlock(const std::vector<LevelGrid>& blocks, int32_t cut, int32_t column, int32_t row,
                    int32_t level);

// PartBlock's points with the part's apron at `level`, within the level's block.
PointRect PartWindow(const std::vector<LevelGrid>& blocks, int32_t cut, int32_t column, int32_t row,
                     int32_t level);

// The window `rect` of the level below `finer`'s, averaged as AverageDown
// averages: `fineBlock` is the finer level's whole block (beyond it the
// samples count as 0, or are left out with BlockEdge::kInside). Throws
// std::logic_error when `finer` lacks a point of the block that is read.
LevelWindow AverageWindow(const LevelWindow& finer, const LevelGrid& fineBlock,
                          const PointRect& rect, const ParallelLoop& loop = {},
                          BlockEdge edge = BlockEdge::kZero);

// The heights of `block` (within `window`'s rectangle) copied out of it.
LevelGrid GridOfWindow(const LevelWindow& window, const LevelGrid& block);

// Bytes per point of a part's finest window at its peak, as measured on
// all cores: the window and its block's copy, the DEM's window read under
// it (with its voids and the margin), the next level's window, and the
// tiles in flight.
inline constexpr int64_t kPartBytesPerPoint = 40;

// A windowed build's memory: three quarters for the largest part, one
// quarter for the reader's block cache.
inline int64_t PartMemory(int64_t memoryBytes) {
  return memoryBytes - memoryBytes / 4;
}
inline int64_t CacheMemory(int64_t memoryBytes) {
  return memoryBytes / 4;
}

// Whether a pyramid whose finest level is the block `finest` is built in
// one piece within `memoryBytes`: the level's grid in memory and within
// one job's grid limit (GridMeshGridFits). Else it is built in parts, with
// the same tiles.
inline bool BuildsWhole(const LevelGrid& finest, int64_t memoryBytes) {
  const PointRect points = BlockPoints(finest);
  return GridMeshGridFits(points.width(), points.depth()) &&
         points.points() * kPartBytesPerPoint <= memoryBytes;
}

// The estimated peak memory of the largest part of a cut at `cut`.
int64_t PartBytes(const std::vector<LevelGrid>& blocks, int32_t cut);

// The coarsest cut (1 and up, 0 only when it is the finest level) at which
// one part takes at most `bytes`.
int32_t CutForMemory(const std::vector<LevelGrid>& blocks, int64_t bytes);

// Adds a part's reports to the pyramid's (indexed by level): the larger
// errors, the tiles summed.
void AddPartReports(std::vector<LevelReport>& reports, std::span<const LevelReport> part);

// Copies a part's tile at the cut, (tileQuads + 1)^2 heights row by row, to
// tile (column, row) of the cut's block grid.
void PlaceTile(LevelGrid& block, int32_t column, int32_t row, std::span<const float> heights);

// The options of `level` from the finest level's: bound and cells doubled
// per level above it.
LevelOptions OptionsAt(const LevelOptions& finest, int32_t finestLevel, int32_t level);

// Meshes the part below tile (column, row) of level `cut`: `sampleFinest`
// fills the finest window (its level and rect set), then each level from
// the finest to `cut` is meshed and averaged from the one before, as
// BuildLevels does, `started` and `done` called for the part's tiles of
// each level (level.grid is the part's block with its heights). With
// `mesh` false, only `started` is called. Returns the reports of levels
// cut ... finest (coarsest first) over the part's tiles, and its block at
// `cut` with heights in `cutGrid`.
std::vector<LevelReport> BuildPart(gridmesh::runtime::Runtime& runtime,
                                   const std::vector<LevelGrid>& blocks, int32_t cut,
                                   int32_t column, int32_t row, const LevelOptions& options,
                                   const std::function<void(LevelWindow&)>& sampleFinest,
                                   const LevelStarted& started, const PyramidTileDone& done,
                                   bool mesh, LevelGrid& cutGrid);

// ---- A whole pyramid of a DEM, written as a folder. ----

enum class PyramidFormat { kQuantizedMesh, k3dTiles };

// Default bound of the finest level, as a fraction of its cell's north-south
// size in metres at the equator: a tenth of a cell. Each level's bound is then a tenth of
// its own cell, within the geometric error CesiumJS assumes of the level.
inline constexpr double kPyramidErrorFraction = 0.1;
// The memory a windowed pyramid build takes for one part by default: 2 GiB.
inline constexpr int64_t kPyramidMemory = int64_t{2} << 30;
// Quads per tile side: 64, so a tile has 65 x 65 grid points, as in the
// heightmap tiles CesiumJS's error per level is sized for.
inline constexpr int32_t kPyramidTileQuads = 64;

// The longitude and latitude (degrees) of a geographic grid's first and last
// points: point (0, 0) at (west, north), point (width - 1, depth - 1) at
// (east, south).
struct GeographicExtent {
  double west = 0.0, south = 0.0, east = 0.0, north = 0.0;
};

// The extent of a raster's sample centres from its GDAL geotransform (the
// corner of its first pixel and the cell steps, no rotation) and its size in
// samples, whichever way its rows and columns run: the extent of the grid a
// reader turns north-up and east-right.
GeographicExtent ExtentOfGeoTransform(const double transform[6], int64_t width, int64_t depth);

struct PyramidOptions {
  // 0: as many as make the finest cell no larger than the DEM's (in degrees
  // for the geographic profile, in metres at the DEM's middle for Web Mercator)
  int32_t levels = 0;
  std::optional<double> maxError;  // finest level's bound, metres; default above
  PyramidFormat format = PyramidFormat::kQuantizedMesh;
  TmsProfileKind profile = TmsProfileKind::kGeographic;
  // The body the heights stand on (WGS 84 unless set, e.g. a sphere of
  // 3396190 m for Mars): earth-centred positions, normals and cell sizes.
  Ellipsoid ellipsoid;
  bool gzip = false;  // each tile file gzip-compressed
  // Called as each tile file is written, with the tiles written so far and
  // the pyramid's total, on the worker that wrote it (one call at a time).
  std::function<void(int64_t written, int64_t total)> progress;
  int32_t tileQuads = kPyramidTileQuads;
  // What one part of a windowed build may hold (the DEM's window, the
  // level's grids and the tiles in flight); 0: kPyramidMemory.
  int64_t memoryBytes = 0;
  ParallelLoop loop;
};

// What was written, for the summary.
struct PyramidSummary {
  int32_t levels = 0;
  int64_t tiles = 0;
  int64_t bytes = 0;                   // of the tile files
  std::vector<double> bounds;          // per level, coarsest first
  std::vector<double> measuredErrors;  // per level
};

// The summary of the levels' reports (coarsest first) and the bytes written.
PyramidSummary SummaryOf(const std::vector<LevelReport>& reports, int64_t bytes);

// Writes the pyramid of `field` (heights in metres) into `folder`, which
// must not exist or be empty; it appears only when complete (written into a
// hidden folder beside it and renamed). quantized-mesh-1.0: the geographic
// (EPSG:4326, two root tiles) or the Web Mercator profile (EPSG:3857, one),
// `{z}/{x}/{y}.terrain` in TMS order and layer.json. The field must be georeferenced in longitude
// and latitude, `extent` saying where its points lie; other fields are refused with InputError. The
// DEM is sampled bilinearly onto the finest level's grid; points outside it take height 0, and its
// voids their filled heights.
PyramidSummary WritePyramid(gridmesh::runtime::Runtime& runtime, const HeightField& field,
                            const GeographicExtent& extent, const PyramidOptions& options,
                            const std::filesystem::path& folder);

// The same pyramid of a DEM read window by window: whole when its finest
// level fits options.memoryBytes, else in parts below the finest level at
// which one part fits (ScanPyramidPart of every part, then
// BuildPyramidPart of every part, then FinishPyramid). The tiles are the
// same in either way, to the bit.
PyramidSummary WritePyramid(gridmesh::runtime::Runtime& runtime, DemSource& source,
                            const PyramidOptions& options, const std::filesystem::path& folder);

// ---- The quantized-mesh pyramid in parts, for callers that run the parts
// in other processes or on other machines. Each call opens nothing but the
// source it is given; the same source, options and cut give the same plan. ----

struct PyramidPlan {
  int32_t finestLevel = 0;
  int32_t cut = 0;         // the level whose tiles head the parts
  int64_t parts = 0;       // tiles of that level's block, row by row
  int64_t tiles = 0;       // of the whole pyramid
  int64_t partBytes = 0;   // estimated peak memory of the largest part
  int64_t partPoints = 0;  // of the largest part's finest window
};

// The plan of `source`'s pyramid cut at `cut` (-1: the coarsest level at
// which one part fits options.memoryBytes; 0 only when it is the finest).
// Throws InputError as WritePyramid does.
PyramidPlan PlanPyramid(const DemSource& source, const PyramidOptions& options, int32_t cut = -1);

// For each level cut ... finest of part `part` (coarsest first): the
// largest height range over one of its tiles' points and the largest
// |height|, from which the level's height step is made.
struct PartScan {
  std::vector<double> ranges, magnitudes;
};
PartScan ScanPyramidPart(gridmesh::runtime::Runtime& runtime, DemSource& source,
                         const PyramidOptions& options, int32_t cut, int64_t part);

// The height steps of levels cut ... finest, from the scans of every part.
std::vector<double> PartHeightSteps(std::span<const PartScan> scans);

// A part's tiles written: its levels' reports and its tile's heights at the cut.
struct PartResult {
  int64_t part = 0;
  std::vector<LevelReport> reports;  // levels cut ... finest
  int64_t bytes = 0;                 // of its tile files
  std::vector<float> cutHeights;     // (tileQuads + 1)^2 points, row by row
};

// Writes the tiles of part `part` into `out` (which may be another
// process's folder, attached by OutputFolder(target, hidden)), each level's
// heights quantised with `steps` (PartHeightSteps).
PartResult BuildPyramidPart(gridmesh::runtime::Runtime& runtime, DemSource& source,
                            const PyramidOptions& options, int32_t cut, int64_t part,
                            std::span<const double> steps, OutputFolder& out);

// Writes the levels above the cut from the parts' results (one for every
// part, in any order) and layer.json into `out`, which the caller commits.
PyramidSummary FinishPyramid(gridmesh::runtime::Runtime& runtime, const DemSource& source,
                             const PyramidOptions& options, int32_t cut,
                             std::span<const PartResult> results, OutputFolder& out);

}  // namespace gridmesh::terrain
