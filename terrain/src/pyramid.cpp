#include "gridmesh/terrain/pyramid.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "apron_jobs.h"
#include "gridmesh/terrain/tiles.h"

namespace gridmesh::terrain {

namespace rt = gridmesh::runtime;

LevelGrid CoarserBlock(const LevelGrid& finer, int32_t rootColumns, int32_t rootRows) {
  LevelGrid coarse;
  coarse.level = finer.level - 1;
  coarse.tileQuads = finer.tileQuads;
  if (coarse.level == 0) {
    coarse.columns = rootColumns;
    coarse.rows = rootRows;
  } else {
    coarse.column0 = finer.column0 >> 1;
    coarse.row0 = finer.row0 >> 1;
    coarse.columns = ((finer.column0 + finer.columns - 1) >> 1) - coarse.column0 + 1;
    coarse.rows = ((finer.row0 + finer.rows - 1) >> 1) - coarse.row0 + 1;
  }
  return coarse;
}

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

LevelGrid AverageDown(const LevelGrid& finer, int32_t rootColumns, int32_t rootRows,
                      const ParallelLoop& loop, BlockEdge edge) {
  LevelGrid coarse = CoarserBlock(finer, rootColumns, rootRows);
  const int32_t q = finer.tileQuads;
  const int32_t width = coarse.width(), depth = coarse.depth();
  const int32_t fineWidth = finer.width(), fineDepth = finer.depth();
  // The fine grid's point (local) of coarse point (x, z) is 2 * (coarse
  // global) - fine origin, in points.
  const int32_t offsetX = 2 * coarse.column0 * q - finer.column0 * q;
  const int32_t offsetZ = 2 * coarse.row0 * q - finer.row0 * q;
  const auto sample = [&](int32_t x, int32_t z) -> double {
    if (x < 0 || z < 0 || x >= fineWidth || z >= fineDepth) return 0.0;
    return finer.heights[static_cast<size_t>(x) + static_cast<size_t>(z) * fineWidth];
  };
  coarse.heights.resize(static_cast<size_t>(width) * depth);
  loop(depth, [&](int64_t row, int) {
    const auto z = static_cast<int32_t>(row);
    const int32_t fz = offsetZ + 2 * z;
    for (int32_t x = 0; x < width; ++x) {
      const int32_t fx = offsetX + 2 * x;
      double sum = 0.0;
      for (int32_t b = -1; b <= 1; ++b) {
        const double wb = b == 0 ? 2.0 : 1.0;
        sum += wb * (sample(fx - 1, fz + b) + 2.0 * sample(fx, fz + b) + sample(fx + 1, fz + b));
      }
      float& out = coarse.heights[static_cast<size_t>(x) + static_cast<size_t>(z) * width];
      const bool rim = fx <= 0 || fz <= 0 || fx >= fineWidth - 1 || fz >= fineDepth - 1;
      if (edge == BlockEdge::kZero || !rim) {
        out = static_cast<float>(sum * (1.0 / 16.0));
        continue;
      }
      const auto weight = [](int32_t at, int32_t size) {
        return (at - 1 >= 0 ? 1.0 : 0.0) + (at >= 0 && at < size ? 2.0 : 0.0) +
               (at + 1 < size ? 1.0 : 0.0);
      };
      out = static_cast<float>(sum / (weight(fx, fineWidth) * weight(fz, fineDepth)));
    }
  });
  return coarse;
}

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
    const int32_t z0 = gz >> 1, z1 = (gz + 1) >> 1;
    double worst = 0.0;
    for (int32_t x = 0; x < fineWidth; ++x) {
      const int32_t gx = x + offsetX;
      const int32_t x0 = gx >> 1, x1 = (gx + 1) >> 1;
      const double c = 0.25 * (at(x0, z0) + at(x1, z0) + at(x0, z1) + at(x1, z1));
      const double h = finer.heights[static_cast<size_t>(x) + static_cast<size_t>(row) * fineWidth];
      worst = std::max(worst, std::fabs(h - c));
    }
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
class LevelNormals {
 public:
  LevelNormals(rt::Runtime& runtime, const ParallelLoop& loop, const LevelGrid& grid,
               GridMeshFloat3 scale)
      : runtime_(runtime),
        loop_(loop),
        grid_(grid),
        scale_(scale),
        workers_(static_cast<size_t>(loop.workers())) {}

  void Fill(PyramidTile& tile, int worker) {
    ApronJob& job = workers_[static_cast<size_t>(worker)];
    if (const auto error = job.Run(runtime_, loop_.context(worker), grid_.heights, grid_.width(),
                                   grid_.depth(), tile.window, scale_)) {
      throw std::runtime_error("the job of level " + std::to_string(grid_.level) + " " +
                               TileName(tile.window) + " failed: " + error->typeName + ": " +
                               error->message);
    }
    tile.normals.resize(tile.points.size());
    for (size_t k = 0; k < tile.points.size(); ++k) {
      tile.normals[k] = job.Normal(tile.points[k], grid_.width());
    }
  }

 private:
  rt::Runtime& runtime_;
  const ParallelLoop& loop_;
  const LevelGrid& grid_;
  GridMeshFloat3 scale_;
  std::vector<ApronJob> workers_;
};

void MeshLevel(rt::Runtime& runtime, PyramidLevel& level, GridMeshFloat3 scale,
               const ParallelLoop& loop, const PyramidTileDone& done) {
  const LevelGrid& g = level.grid;
  const SurfaceGrid surface{g.width(), g.depth(), g.heights, {}};
  std::vector<ErrorReport> reports(CutTiles(surface.width, surface.depth, g.tileQuads).size());
  LevelNormals normals(runtime, loop, g, scale);
  const auto finish = [&](size_t t, const TileTriangles& made, int worker) {
    reports[t] = MeasureVerticalError(surface, {&made, 1});
    PyramidTile tile;
    tile.window = made.window;
    tile.column = g.column0 + made.window.column;
    tile.row = g.row0 + made.window.row;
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
  level.measuredError = total.maxError;
}

}  // namespace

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
    const double factor = std::ldexp(1.0, finestLevel - g.level);
    const GridMeshFloat3 scale{static_cast<float>(options.cellX * factor), 1.0f,
                               static_cast<float>(options.cellZ * factor)};
    MeshLevel(runtime, level, scale, options.loop, done);
    LevelReport& report = reports[static_cast<size_t>(g.level)];
    report.level = g.level;
    report.bound = level.bound;
    report.measuredError = level.measuredError;
    report.tiles = level.tiles;
    if (g.level == 0) break;
    LevelGrid coarse =
        AverageDown(g, options.rootColumns, options.rootRows, options.loop, options.edge);
    if (options.measureAveraging) {
      reports[static_cast<size_t>(coarse.level)].averagingError =
          AveragingError(g, coarse, options.loop);
    }
    level.grid = std::move(coarse);
    level.bound *= 2.0;
  }
  return reports;
}

}  // namespace gridmesh::terrain
