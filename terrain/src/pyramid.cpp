/*
 * Turns one finest grid of terrain heights into a pyramid of coarser levels and meshes the tiles
 * of each level. Work runs from the finest level down to the coarsest: a level is cut into tiles,
 * simplified within an error bound, given normals and handed to a callback, then its heights are
 * averaged onto half as many points a side for the next level, whose bound doubles. BuildLevels
 * holds whole levels in memory, while BuildPart handles only the tiles under one tile of a chosen
 * cut level, reading a margin of extra points so that its results match those of the whole.
 */
#include "gridmesh/terrain/pyramid.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "apron_jobs.h"
#include "gridmesh/terrain/tiles.h"

namespace gridmesh::terrain {

namespace rt = gridmesh::runtime;

// Needs a finer level of at least 1. The block has no heights yet; AverageDown fills them in.
LevelGrid CoarserBlock(const LevelGrid& finer, int32_t rootColumns, int32_t rootRows) {
  LevelGrid coarse;
  coarse.level = finer.level - 1;
  coarse.tileQuads = finer.tileQuads;
  // Level 0 is always the full root grid, even where the finer block covers only part of it, so
  // averaging must cope with coarse points that have no fine points under them.
  if (coarse.level == 0) {
    coarse.columns = rootColumns;
    coarse.rows = rootRows;
  } else {
    coarse.column0 = finer.column0 >> 1;
    coarse.row0 = finer.row0 >> 1;
    // Halves the last tile's number rather than the count, since a block may start or end on an
    // odd tile. Columns 3 to 6 (four tiles) have parents 1 to 3, so the result is 3 columns, where
    // halving the count would give 2.
    coarse.columns = ((finer.column0 + finer.columns - 1) >> 1) - coarse.column0 + 1;
    coarse.rows = ((finer.row0 + finer.rows - 1) >> 1) - coarse.row0 + 1;
  }
  return coarse;
}

// Walks the levels with blocks that carry no heights. A 4 x 4 block at column 3, row 3 of level 3
// over a 1 x 1 root gives 16 + 9 + 4 + 1 = 30 tiles.
int64_t PyramidTileCount(const LevelGrid& finest, int32_t rootColumns, int32_t rootRows) {
  LevelGrid block{finest.level, finest.column0,   finest.row0, finest.columns,
                  finest.rows,  finest.tileQuads, {}};
  int64_t count = static_cast<int64_t>(block.columns) * block.rows;
  while (block.level > 0) {
    block = CoarserBlock(block, rootColumns, rootRows);
    count += static_cast<int64_t>(block.columns) * block.rows;
  }
  return count;
}

// Both ends are inclusive, and neighbouring tiles share their edge points: column 3 with 64 quads
// a side spans points 192 to 256, which is 65 points. The products are made in 64 bits because
// point numbers outgrow tile numbers quickly.
PointRect BlockPoints(const LevelGrid& block) {
  const int64_t q = block.tileQuads;
  return {block.column0 * q, block.row0 * q,
          (block.column0 + static_cast<int64_t>(block.columns)) * q,
          (block.row0 + static_cast<int64_t>(block.rows)) * q};
}

// Sizes the finest window of a part, the largest that BuildPart holds. With 256 quads a side and a
// cut two levels up, a side is 1024 + 1 + 2 * 7 = 1039 points, the 7 being the apron of
// PartWindow; the two formulas must stay in step.
int64_t PartBytes(const std::vector<LevelGrid>& blocks, int32_t cut) {
  const LevelGrid& finest = blocks.back();
  const int32_t k = finest.level - cut;
  // A whole tile's descendants with the apron, within the block.
  const int64_t side = (int64_t{finest.tileQuads} << k) + 1 + 2 * ((int64_t{2} << k) - 1);
  const PointRect block = BlockPoints(finest);
  return std::min(side, block.width()) * std::min(side, block.depth()) * kPartBytesPerPoint;
}

// Finds the coarsest cut whose parts fit in the given bytes, as each step to a finer cut makes the
// parts smaller. If none fits, the finest level is returned all the same, so callers can't take
// the result as proof that a part fits.
int32_t CutForMemory(const std::vector<LevelGrid>& blocks, int64_t bytes) {
  const auto finest = static_cast<int32_t>(blocks.size()) - 1;
  // Level 0 is the cut only when it is the sole level.
  int32_t cut = finest > 0 ? 1 : 0;
  while (cut < finest && PartBytes(blocks, cut) > bytes) ++cut;
  return cut;
}

// Each coarse point is the 1-2-1 weighted mean of the 3 x 3 fine points around its own position.
// What counts as outside is decided by the whole fine block, not by the window, so a point gets
// the same samples in the same order from a part as from the full level.
LevelWindow AverageWindow(const LevelWindow& finer, const LevelGrid& fineBlock,
                          const PointRect& rect, const ParallelLoop& loop, BlockEdge edge) {
  LevelWindow coarse;
  coarse.level = finer.level - 1;
  coarse.rect = rect;
  const PointRect block = BlockPoints(fineBlock);
  const int64_t fineWidth = block.width(), fineDepth = block.depth();
  const PointRect& have = finer.rect;
  // Coarse points x0 to x1 read fine points 2 * x0 - 1 to 2 * x1 + 1, clipped to the block because
  // points beyond it are never fetched. This check is what keeps the unchecked index in the
  // sampler within the window.
  if (rect.width() > 0 && rect.depth() > 0 &&
      (std::max(block.x0, 2 * rect.x0 - 1) < have.x0 ||
       std::min(block.x1, 2 * rect.x1 + 1) > have.x1 ||
       std::max(block.z0, 2 * rect.z0 - 1) < have.z0 ||
       std::min(block.z1, 2 * rect.z1 + 1) > have.z1)) {
    throw std::logic_error("AverageWindow: the finer window misses points it reads");
  }
  // Samples in the fine block's own numbering (x, z from its corner), as
  // the rim and its weights are defined there.
  const auto sample = [&](int64_t x, int64_t z) -> double {
    if (x < 0 || z < 0 || x >= fineWidth || z >= fineDepth) return 0.0;
    // From the block's numbering to the window's: the two corners differ when the window is only
    // part of the block.
    const int64_t wx = x + block.x0 - have.x0, wz = z + block.z0 - have.z0;
    return finer.heights[static_cast<size_t>(wx + wz * have.width())];
  };
  const int64_t width = rect.width(), depth = rect.depth();
  coarse.heights.resize(static_cast<size_t>(std::max<int64_t>(0, width * depth)));
  // Each row writes only its own slice of the output, so rows can run on different workers without
  // locking.
  loop(std::max<int64_t>(0, depth), [&](int64_t row, int) {
    const int64_t fz = 2 * (rect.z0 + row) - block.z0;
    for (int64_t x = 0; x < width; ++x) {
      const int64_t fx = 2 * (rect.x0 + x) - block.x0;
      double sum = 0.0;
      for (int64_t b = -1; b <= 1; ++b) {
        const double wb = b == 0 ? 2.0 : 1.0;
        sum += wb * (sample(fx - 1, fz + b) + 2.0 * sample(fx, fz + b) + sample(fx + 1, fz + b));
      }
      float& out = coarse.heights[static_cast<size_t>(x + row * width)];
      // True where the 3 x 3 points reach past the block, including coarse points that lie wholly
      // outside it.
      const bool rim = fx <= 0 || fz <= 0 || fx >= fineWidth - 1 || fz >= fineDepth - 1;
      // Inside the block the weights add up to 16. With kZero the divisor stays 16 at the rim too,
      // so the absent points pull the height towards 0.
      if (edge == BlockEdge::kZero || !rim) {
        out = static_cast<float>(sum * (1.0 / 16.0));
        continue;
      }
      // Adds up the weights that fall inside along one axis: 4 in the interior, 3 on the edge and
      // 1 one step outside, so a corner point is divided by 3 * 3 = 9. Further out it still yields
      // 1, never 0, so a point with no samples becomes 0 / 1 = 0 instead of a division by zero.
      const auto weight = [](int64_t at, int64_t size) {
        return (at - 1 >= 0 ? 1.0 : 0.0) + (at >= 0 && at < size ? 2.0 : 0.0) +
               (at + 1 < size ? 1.0 : 0.0);
      };
      out = static_cast<float>(sum / (weight(fx, fineWidth) * weight(fz, fineDepth)));
    }
  });
  return coarse;
}

namespace {

// The heights are copied, so a level is held twice while the window lives.
LevelWindow WindowOfGrid(const LevelGrid& grid) {
  LevelWindow window;
  window.level = grid.level;
  window.rect = BlockPoints(grid);
  window.heights = grid.heights;
  return window;
}

}  // namespace

// Crops a window, which may carry an apron, to exactly the block's points.
LevelGrid GridOfWindow(const LevelWindow& window, const LevelGrid& block) {
  LevelGrid grid = block;
  const PointRect want = BlockPoints(block);
  const PointRect& have = window.rect;
  if (want.x0 < have.x0 || want.z0 < have.z0 || want.x1 > have.x1 || want.z1 > have.z1) {
    throw std::logic_error("GridOfWindow: the window misses points of the block");
  }
  grid.heights.resize(static_cast<size_t>(want.points()));
  for (int64_t z = 0; z < want.depth(); ++z) {
    const float* from =
        window.heights.data() + (want.x0 - have.x0) + (z + want.z0 - have.z0) * have.width();
    std::copy(from, from + want.width(), grid.heights.data() + z * want.width());
  }
  return grid;
}

LevelGrid AverageDown(const LevelGrid& finer, int32_t rootColumns, int32_t rootRows,
                      const ParallelLoop& loop, BlockEdge edge) {
  LevelGrid coarse = CoarserBlock(finer, rootColumns, rootRows);
  LevelWindow averaged = AverageWindow(WindowOfGrid(finer), finer, BlockPoints(coarse), loop, edge);
  coarse.heights = std::move(averaged.heights);
  return coarse;
}

// The result is indexed by level, and the part functions take the finest level to be its size
// minus one. The blocks hold no heights.
std::vector<LevelGrid> PyramidBlocks(const LevelGrid& finest, int32_t rootColumns,
                                     int32_t rootRows) {
  std::vector<LevelGrid> blocks(static_cast<size_t>(finest.level) + 1);
  LevelGrid block{finest.level, finest.column0,   finest.row0, finest.columns,
                  finest.rows,  finest.tileQuads, {}};
  for (;;) {
    blocks[static_cast<size_t>(block.level)] = block;
    if (block.level == 0) break;
    block = CoarserBlock(block, rootColumns, rootRows);
  }
  return blocks;
}

// The descendants at `level` of one tile of the cut level, numbered as in the whole level. Tile
// column 3 of cut level 2 covers columns 12 to 15 at level 4. Clipping to the block may leave zero
// columns or rows; `level` must not be below the cut.
LevelGrid PartBlock(const std::vector<LevelGrid>& blocks, int32_t cut, int32_t column, int32_t row,
                    int32_t level) {
  const LevelGrid& b = blocks[static_cast<size_t>(level)];
  const int32_t shift = level - cut;
  const int32_t c0 = std::max(b.column0, column << shift);
  const int32_t c1 = std::min(b.column0 + b.columns, (column + 1) << shift);
  const int32_t r0 = std::max(b.row0, row << shift);
  const int32_t r1 = std::min(b.row0 + b.rows, (row + 1) << shift);
  LevelGrid part{level, c0, r0, std::max(0, c1 - c0), std::max(0, r1 - r0), b.tileQuads, {}};
  return part;
}

PointRect PartWindow(const std::vector<LevelGrid>& blocks, int32_t cut, int32_t column, int32_t row,
                     int32_t level) {
  const PointRect tiles = BlockPoints(PartBlock(blocks, cut, column, row, level));
  const PointRect block = BlockPoints(blocks[static_cast<size_t>(level)]);
  // The cut level needs one extra point a side for normals, and an apron of a points needs 2a + 1
  // points on the level below to be averaged. That gives 1, 3, 7 for zero, one and two levels
  // under the cut. A smaller apron would make AverageWindow throw or change normals at part
  // borders.
  const int64_t apron = (int64_t{2} << (level - cut)) - 1;
  return {std::max(block.x0, tiles.x0 - apron), std::max(block.z0, tiles.z0 - apron),
          std::min(block.x1, tiles.x1 + apron), std::min(block.z1, tiles.z1 + apron)};
}

// The largest height difference between the fine points and the coarse grid interpolated at them.
// The coarse grid must cover every fine point, since its lookups are unchecked.
double AveragingError(const LevelGrid& finer, const LevelGrid& coarse, const ParallelLoop& loop) {
  const int32_t q = finer.tileQuads;
  const int32_t fineWidth = finer.width(), width = coarse.width();
  // Fine point (x, z) lies at coarse point ((x + offsetX) / 2, (z + offsetZ) / 2).
  const int32_t offsetX = finer.column0 * q - 2 * coarse.column0 * q;
  const int32_t offsetZ = finer.row0 * q - 2 * coarse.row0 * q;
  const auto at = [&](int32_t x, int32_t z) -> double {
    return coarse.heights[static_cast<size_t>(x) + static_cast<size_t>(z) * width];
  };
  std::vector<double> rows(static_cast<size_t>(finer.depth()), 0.0);
  loop(finer.depth(), [&](int64_t row, int) {
    const int32_t gz = static_cast<int32_t>(row) + offsetZ;
    // An even position lies on a coarse point, so both indices agree; an odd one lies midway, as 5
    // gives 2 and 3. The mean of the four lookups is thus one point, the mean of two or the mean
    // of four.
    const int32_t z0 = gz >> 1, z1 = (gz + 1) >> 1;
    double worst = 0.0;
    for (int32_t x = 0; x < fineWidth; ++x) {
      const int32_t gx = x + offsetX;
      const int32_t x0 = gx >> 1, x1 = (gx + 1) >> 1;
      const double c = 0.25 * (at(x0, z0) + at(x1, z0) + at(x0, z1) + at(x1, z1));
      const double h = finer.heights[static_cast<size_t>(x) + static_cast<size_t>(row) * fineWidth];
      worst = std::max(worst, std::fabs(h - c));
    }
    // One maximum per row avoids shared writes, and the final maximum doesn't depend on the order
    // in which rows finish.
    rows[static_cast<size_t>(row)] = worst;
  });
  return rows.empty() ? 0.0 : *std::max_element(rows.begin(), rows.end());
}

PyramidSummary SummaryOf(const std::vector<LevelReport>& reports, int64_t bytes) {
  PyramidSummary summary;
  summary.levels = static_cast<int32_t>(reports.size());
  summary.bytes = bytes;
  for (const LevelReport& r : reports) {
    summary.tiles += r.tiles;
    summary.bounds.push_back(r.bound);
    summary.measuredErrors.push_back(r.measuredError);
  }
  return summary;
}

namespace {

// One job per tile over the tile and a one-point apron of the level's grid:
// the apron gives the tile's edge points the neighbours they have in the
// whole grid, so both tiles of a border get the same normals to the bit.
// The apron comes from `window`, which holds the level's block around the
// grid's tiles (the grid itself when it is the whole block).
class LevelNormals {
 public:
  // Keeps references to the loop, grid and window, which must outlive it. Each worker has its own
  // job, so Fill needs no lock as long as concurrent calls pass different worker numbers.
  LevelNormals(rt::Runtime& runtime, const ParallelLoop& loop, const LevelGrid& grid,
               const LevelWindow& window, GridMeshFloat3 scale)
      : runtime_(runtime),
        loop_(loop),
        grid_(grid),
        window_(window),
        scale_(scale),
        workers_(static_cast<size_t>(loop.workers())) {
    const PointRect own = BlockPoints(grid);
    // Where the grid's first point lies within the window: 0 when the window is the whole grid,
    // the apron's width otherwise, or less at the block's edge.
    dx_ = static_cast<int32_t>(own.x0 - window.rect.x0);
    dz_ = static_cast<int32_t>(own.z0 - window.rect.z0);
  }

  // Needs tile.points to be final, as normals are stored one per point in the same order.
  void Fill(PyramidTile& tile, int worker) {
    ApronJob& job = workers_[static_cast<size_t>(worker)];
    // Shifted as a copy, because tile.window must keep the grid's numbering for the callback.
    TileWindow within = tile.window;
    within.x0 += dx_;
    within.x1 += dx_;
    within.z0 += dz_;
    within.z1 += dz_;
    const auto width = static_cast<int32_t>(window_.rect.width());
    if (const auto error = job.Run(runtime_, loop_.context(worker), window_.heights, width,
                                   static_cast<int32_t>(window_.rect.depth()), within, scale_)) {
      throw std::runtime_error("the job of level " + std::to_string(grid_.level) + " " +
                               TileName(tile.window) + " failed: " + error->typeName + ": " +
                               error->message);
    }
    tile.normals.resize(tile.points.size());
    const int32_t gridWidth = grid_.width();
    for (size_t k = 0; k < tile.points.size(); ++k) {
      const int32_t p = tile.points[k];
      // Point numbers count along the grid's rows, the job's along the window's. With a grid 65
      // wide in a window 67 wide and offsets of 1, point 130 is column 0 of row 2 and becomes 1 +
      // 3 * 67 = 202.
      tile.normals[k] = job.Normal((p % gridWidth + dx_) + (p / gridWidth + dz_) * width, width);
    }
  }

 private:
  rt::Runtime& runtime_;
  const ParallelLoop& loop_;
  const LevelGrid& grid_;
  const LevelWindow& window_;
  GridMeshFloat3 scale_;
  std::vector<ApronJob> workers_;
  int32_t dx_ = 0, dz_ = 0;
};

// Tiles reach `done` as they are finished, before the level's error is checked, so a throw from
// here can follow tiles that were already delivered.
void MeshLevel(rt::Runtime& runtime, PyramidLevel& level, const LevelWindow& window,
               GridMeshFloat3 scale, const ParallelLoop& loop, const PyramidTileDone& done) {
  const LevelGrid& g = level.grid;
  const SurfaceGrid surface{g.width(), g.depth(), g.heights, {}};
  // One slot per tile lets workers report without locking; the slots are combined after
  // SimplifyGrid returns.
  std::vector<ErrorReport> reports(CutTiles(surface.width, surface.depth, g.tileQuads).size());
  LevelNormals normals(runtime, loop, g, window, scale);
  const auto finish = [&](size_t t, const TileTriangles& made, int worker) {
    reports[t] = MeasureVerticalError(surface, {&made, 1});
    PyramidTile tile;
    tile.window = made.window;
    // From the tile's place in this grid to its number in the whole level.
    tile.column = g.column0 + made.window.column;
    tile.row = g.row0 + made.window.row;
    // Ordering may renumber the points, so it comes before the normals are filled in.
    IndexedMesh ordered = OrderForGpu(surface, {&made, 1});
    tile.points = std::move(ordered.points);
    tile.indices = std::move(ordered.indices);
    normals.Fill(tile, worker);
    done(level, tile, worker);
  };
  SimplifyGrid(surface, {level.bound, g.tileQuads, loop}, finish);
  ErrorReport total;
  for (const ErrorReport& r : reports) {
    total.maxError = std::max(total.maxError, r.maxError);
    total.uncoveredPoints += r.uncoveredPoints;
  }
  if (total.uncoveredPoints != 0 || total.maxError > level.bound) {
    char text[160];
    std::snprintf(text, sizeof text, "%lld uncovered points, error %.9g over a bound of %.9g",
                  static_cast<long long>(total.uncoveredPoints), total.maxError, level.bound);
    throw std::runtime_error("level " + std::to_string(g.level) + " of the pyramid leaves " + text +
                             "; please report this");
  }
  // Set only after the tiles have been handed on, so `done` can't read this level's error from it.
  level.measuredError = total.maxError;
}

// The job's cell size at `level` (OptionsAt's cells), heights unscaled.
GridMeshFloat3 LevelScale(const LevelOptions& options, int32_t finestLevel, int32_t level) {
  const LevelOptions at = OptionsAt(options, finestLevel, level);
  return {at.cellX, 1.0f, at.cellZ};
}

// Leaves averagingError alone, because BuildLevels stores it for a level before this runs on that
// level.
void Report(LevelReport& report, const PyramidLevel& level) {
  report.level = level.grid.level;
  report.bound = level.bound;
  report.measuredError = level.measuredError;
  report.tiles = level.tiles;
}

}  // namespace

// Runs from the finest level to level 0, calling `started` before a level's tiles. Reports are
// indexed by level, so the finest comes last.
std::vector<LevelReport> BuildLevels(rt::Runtime& runtime, LevelGrid finest,
                                     const LevelOptions& options, const LevelStarted& started,
                                     const PyramidTileDone& done) {
  const int32_t finestLevel = finest.level;
  std::vector<LevelReport> reports(static_cast<size_t>(finestLevel) + 1);
  PyramidLevel level;
  level.grid = std::move(finest);
  level.bound = options.maxError;
  for (;;) {
    const LevelGrid& g = level.grid;
    level.tiles = static_cast<int64_t>(g.columns) * g.rows;
    started(level);
    MeshLevel(runtime, level, WindowOfGrid(g), LevelScale(options, finestLevel, g.level),
              options.loop, done);
    Report(reports[static_cast<size_t>(g.level)], level);
    if (g.level == 0) break;
    // Kept apart from level.grid, since `g` refers to that grid and is still needed to measure the
    // averaging error.
    LevelGrid coarse =
        AverageDown(g, options.rootColumns, options.rootRows, options.loop, options.edge);
    if (options.measureAveraging) {
      reports[static_cast<size_t>(coarse.level)].averagingError =
          AveragingError(g, coarse, options.loop);
    }
    level.grid = std::move(coarse);
    // Doubles in step with the cell size, matching OptionsAt: a bound of 0.5 at level 3 becomes 4
    // at level 0.
    level.bound *= 2.0;
  }
  return reports;
}

// Merges by each report's own level, since a part's list starts at its cut and not at level 0.
// Errors take the maximum and tiles add up, so parts can be merged in any order, but each only
// once.
void AddPartReports(std::vector<LevelReport>& reports, std::span<const LevelReport> part) {
  for (const LevelReport& from : part) {
    LevelReport& to = reports[static_cast<size_t>(from.level)];
    to.level = from.level;
    to.bound = from.bound;
    to.measuredError = std::max(to.measuredError, from.measuredError);
    to.averagingError = std::max(to.averagingError, from.averagingError);
    to.tiles += from.tiles;
  }
}

// Expects (q + 1) x (q + 1) heights and a block whose heights are already sized. Edge points
// shared with a neighbour are written by both tiles, and the later one wins.
void PlaceTile(LevelGrid& block, int32_t column, int32_t row, std::span<const float> heights) {
  const int32_t q = block.tileQuads;
  const auto x0 = static_cast<size_t>(column - block.column0) * static_cast<size_t>(q);
  const auto z0 = static_cast<size_t>(row - block.row0) * static_cast<size_t>(q);
  for (int32_t z = 0; z <= q; ++z) {
    std::copy_n(heights.data() + static_cast<size_t>(z) * static_cast<size_t>(q + 1), q + 1,
                block.heights.data() + x0 + (z0 + static_cast<size_t>(z)) * block.width());
  }
}

LevelOptions OptionsAt(const LevelOptions& finest, int32_t finestLevel, int32_t level) {
  LevelOptions at = finest;
  // Two to the number of levels above the finest: from level 5 to level 3 the factor is 4.
  const double factor = std::ldexp(1.0, finestLevel - level);
  at.maxError *= factor;
  at.cellX = static_cast<float>(finest.cellX * factor);
  at.cellZ = static_cast<float>(finest.cellZ * factor);
  return at;
}

// Works from the finest level up to the cut for one tile of the cut level, and returns that tile's
// averaged heights in `cutGrid` without the apron. Reports are indexed from the cut, not from
// level 0.
std::vector<LevelReport> BuildPart(rt::Runtime& runtime, const std::vector<LevelGrid>& blocks,
                                   int32_t cut, int32_t column, int32_t row,
                                   const LevelOptions& options,
                                   const std::function<void(LevelWindow&)>& sampleFinest,
                                   const LevelStarted& started, const PyramidTileDone& done,
                                   bool mesh, LevelGrid& cutGrid) {
  const auto finestLevel = static_cast<int32_t>(blocks.size()) - 1;
  std::vector<LevelReport> reports(static_cast<size_t>(finestLevel - cut) + 1);
  LevelWindow window;
  window.level = finestLevel;
  window.rect = PartWindow(blocks, cut, column, row, finestLevel);
  // The callback gets the level and rectangle and must fill in a height for every point of it,
  // apron included.
  sampleFinest(window);
  PyramidLevel level;
  level.bound = options.maxError;
  LevelGrid finer;  // the level below's grid, for its averaging error
  for (int32_t at = finestLevel;; --at) {
    // The grid holds only the part's own tiles; the window keeps the apron for normals and for the
    // next averaging.
    level.grid = GridOfWindow(window, PartBlock(blocks, cut, column, row, at));
    level.tiles = static_cast<int64_t>(level.grid.columns) * level.grid.rows;
    LevelReport& report = reports[static_cast<size_t>(at - cut)];
    started(level);
    // Without meshing, levels are still started, counted and averaged, but `done` is never called.
    if (mesh) {
      MeshLevel(runtime, level, window, LevelScale(options, finestLevel, at), options.loop, done);
    }
    Report(report, level);
    if (options.measureAveraging && at < finestLevel) {
      reports[static_cast<size_t>(at - cut)].averagingError =
          AveragingError(finer, level.grid, options.loop);
    }
    if (at == cut) break;
    // Passes the whole level's block, so only the pyramid's true edge is treated as a rim. With
    // the part's block instead, heights along part borders would differ between neighbours.
    window =
        AverageWindow(window, blocks[static_cast<size_t>(at)],
                      PartWindow(blocks, cut, column, row, at - 1), options.loop, options.edge);
    if (options.measureAveraging) finer = std::move(level.grid);
    level.bound *= 2.0;
  }
  cutGrid = std::move(level.grid);
  return reports;
}

}  // namespace gridmesh::terrain
