// A DEM's 3D Tiles pyramid built: the finest level sampled from the DEM,
// whole or in parts from windows of it, then every level meshed and
// written by the TilesetWriter.
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "bilinear.h"
#include "gridmesh/terrain/dem_source.h"
#include "gridmesh/terrain/tile_folder.h"
#include "gridmesh/terrain/tileset.h"
#include "tileset_implicit.h"
#include "tileset_writer.h"

namespace gridmesh::terrain {

namespace {

namespace fs = std::filesystem;
// The highest level index, so a pyramid has at most 17 levels, 0 to 16.
constexpr int32_t kMaxLevel = 16;

// Without an explicit count, takes the first level with at least as many quads a side as the DEM's
// longer side: with 256 quads a tile and 1025 points there are 1024 quads to cover, 256 and 512
// fall short, and level 2 is returned. Past kMaxLevel the search stops, and the finest grid is
// then coarser than the DEM.
int32_t FinestLevel(const HeightField& field, const TilesetOptions& options) {
  if (options.levels > 0) {
    if (options.levels > kMaxLevel + 1) {
      throw InputError("--levels " + std::to_string(options.levels) + " is more than " +
                       std::to_string(kMaxLevel + 1) + "; ask for fewer levels");
    }
    // A count of levels becomes the index of the last one: 3 levels end at level 2.
    return options.levels - 1;
  }
  const int64_t quads = std::max(field.width, field.depth) - 1;
  int32_t level = 0;
  while (level < kMaxLevel && (int64_t{options.tileQuads} << level) < quads) ++level;
  return level;
}

void CheckInput(const HeightField& field, const TilesetOptions& o) {
  if (field.width < 2 || field.depth < 2) {
    throw InputError("a pyramid needs a DEM of at least 2 x 2 points");
  }
  // n & (n - 1) clears the lowest set bit, which leaves 0 just for a power of two: 64 & 63 is 0,
  // 96 & 95 is 64.
  if (o.tileQuads < 1 || o.tileQuads > 4096 || (o.tileQuads & (o.tileQuads - 1)) != 0) {
    throw InputError("the pyramid's tiles must be a power of two of quads a side, up to 4096");
  }
  if (o.subtreeLevels < 0 || o.subtreeLevels > 12) {
    throw InputError("--subtree-levels must be 1 to 12; give a number in that range");
  }
  // Written as a negated >= so that NaN, which fails every comparison, is refused along with
  // negative numbers.
  if (o.maxError && !(*o.maxError >= 0.0 && std::isfinite(*o.maxError))) {
    throw InputError("--max-error must be a finite number of metres, 0 or more");
  }
}

// The finest level's heights over `rect` (level `level` of `q` quads a
// tile), the DEM of `field`'s size spread over 2^level tiles a side and
// sampled bilinearly from `dem`, its cells from (ix0, iz0) on, `dw` a row;
// heights times `factor`.
void SampleRect(const HeightField& field, const float* dem, int32_t dw, int32_t ix0, int32_t iz0,
                int32_t level, int32_t q, double factor, const PointRect& r,
                const ParallelLoop& loop, float* out) {
  const double quads = std::ldexp(static_cast<double>(q), level);
  // DEM cells per quad of the level. A DEM 101 points wide over 128 quads gives 100 / 128 =
  // 0.78125, so level point 128 lands on DEM point 100, the last one.
  const double sx = static_cast<double>(field.width - 1) / quads;
  const double sz = static_cast<double>(field.depth - 1) / quads;
  const int64_t w = r.width();
  // Rows can be shared among workers: each call writes just its own `w` values of `out`.
  loop(r.depth(), [&](int64_t row, int) {
    const double fz = static_cast<double>(r.z0 + row) * sz;
    const int32_t iz = std::min(static_cast<int32_t>(fz), field.depth - 2);
    const double tz = fz - iz;
    for (int64_t x = 0; x < w; ++x) {
      const double fx = static_cast<double>(r.x0 + x) * sx;
      // The cell needs a right neighbour, so the last one starts at width - 2. In the example
      // above, fx = 100 gives ix = 99 and tx = 1, which is the DEM's last point without reading
      // past it.
      const int32_t ix = std::min(static_cast<int32_t>(fx), field.width - 2);
      const double tx = fx - ix;
      // `dem` may hold just a window of the DEM, so the cell's index is taken relative to (ix0,
      // iz0); the window has to cover each cell reached from `r`.
      const float* h = dem + (ix - ix0) + static_cast<size_t>(iz - iz0) * static_cast<size_t>(dw);
      out[static_cast<size_t>(x + row * w)] =
          static_cast<float>(factor * Bilinear(h, static_cast<size_t>(dw), tx, tz));
    }
  });
}

// The finest level: the DEM's points over 2^level tiles a side, moved when
// they fit exactly, else sampled bilinearly; heights times `factor`.
LevelGrid SampleFinest(HeightField& field, int32_t level, int32_t q, double factor,
                       const ParallelLoop& loop) {
  // Uses up field.heights on both paths, by moving or freeing them; width and depth stay valid for
  // the caller.
  LevelGrid grid;
  grid.level = level;
  grid.tileQuads = q;
  grid.columns = grid.rows = 1 << level;
  const int32_t width = grid.width();
  if (field.width == width && field.depth == width && factor == 1.0) {
    grid.heights = std::move(field.heights);
    return grid;
  }
  grid.heights.resize(static_cast<size_t>(width) * width);
  SampleRect(field, field.heights.data(), field.width, 0, 0, level, q, factor, BlockPoints(grid),
             loop, grid.heights.data());
  // Swapping with an empty vector releases the memory, which clear() need not do, so the DEM and
  // the sampled grid are not both held while the levels are built.
  std::vector<float>().swap(field.heights);
  return grid;
}

// The finest level's heights over `window.rect`, sampled from `source` as
// SampleFinest samples the whole DEM; only the DEM's points under the
// window are read.
void SampleTilesetWindow(DemSource& source, int32_t q, double factor, const ParallelLoop& loop,
                         LevelWindow& window) {
  const HeightField& field = source.header();
  const double quads = std::ldexp(static_cast<double>(q), window.level);
  const double sx = static_cast<double>(field.width - 1) / quads;
  const double sz = static_cast<double>(field.depth - 1) / quads;
  const PointRect& r = window.rect;
  // Has to pick the same cell as SampleRect does, clamp included, or SampleRect would index
  // outside the window that is read here.
  const auto first = [](double f, int32_t size) {
    return std::min(static_cast<int32_t>(f), size - 2);
  };
  const int32_t ix0 = first(static_cast<double>(r.x0) * sx, field.width);
  const int32_t iz0 = first(static_cast<double>(r.z0) * sz, field.depth);
  // The + 1 takes in the far point of the last cell. For a DEM 101 points wide over 128 quads and
  // a window of x 64 to 128, ix0 is 50, the last cell is 99, ix1 is 100 and dw is 51.
  const int32_t ix1 = first(static_cast<double>(r.x1) * sx, field.width) + 1;
  const int32_t iz1 = first(static_cast<double>(r.z1) * sz, field.depth) + 1;
  const int32_t dw = ix1 - ix0 + 1;
  const std::vector<float> dem = source.Read(ix0, iz0, dw, iz1 - iz0 + 1);
  window.heights.resize(static_cast<size_t>(r.points()));
  SampleRect(field, dem.data(), dw, ix0, iz0, window.level, q, factor, r, loop,
             window.heights.data());
}

// Shared by both WriteTileset overloads. `held` is the DEM already in memory, whose heights may be
// used up, or null when they have to be read from `source`. Input is checked before the output
// folder is opened, and Commit comes last, so an exception on the way skips it.
PyramidSummary WriteTilesetOf(gridmesh::runtime::Runtime& runtime, DemSource& source,
                              HeightField* held, const TilesetOptions& options,
                              const fs::path& folder) {
  const HeightField& header = source.header();
  CheckInput(header, options);
  const int32_t finest = FinestLevel(header, options);
  const int32_t q = options.tileQuads;
  const TilesetPlace place(header, options.scale, options.loop.workers());
  if (options.implicit && place.onEllipsoid() && !place.geographic()) {
    throw InputError(
        "--implicit: the tiles of a projected DEM are not halves of a region in longitude and "
        "latitude; warp it with gdalwarp -t_srs EPSG:4326, or leave out --implicit");
  }
  CheckTileFolder(folder);
  OutputFolder out(folder);

  const double points = std::ldexp(1.0, finest) * q;  // finest quads a side
  LevelOptions levelOptions;
  // The DEM's cell stretched to the finest grid's: 10 wide with 101 points over 128 quads becomes
  // 10 * 100 / 128 = 7.8125.
  const double cellX = place.cellX() * (header.width - 1) / points;
  const double cellZ = place.cellZ() * (header.depth - 1) / points;
  levelOptions.maxError = options.maxError.value_or(kPyramidErrorFraction * std::min(cellX, cellZ));
  levelOptions.cellX = static_cast<float>(cellX);
  levelOptions.cellZ = static_cast<float>(cellZ);
  levelOptions.loop = options.loop;
  levelOptions.measureAveraging = true;
  levelOptions.edge = BlockEdge::kInside;
  TilesetWriter writer(place, header, finest, out, options);
  const auto started = [&](const PyramidLevel& level) { writer.Started(level); };
  const auto done = [&](const PyramidLevel& level, PyramidTile& tile, int worker) {
    writer.Done(level, tile, worker);
  };
  // Half the diagonal of the whole grid, as both sides have `points` quads: cells of 3 by 4 over
  // 128 quads give 0.5 * 5 * 128 = 320.
  const double reach = 0.5 * std::hypot(cellX, cellZ) * points;
  // Describes the levels' shapes alone; the grid passed in has no heights, so the memory can be
  // judged before anything is read.
  const std::vector<LevelGrid> blocks =
      PyramidBlocks(LevelGrid{finest, 0, 0, 1 << finest, 1 << finest, q, {}}, 1, 1);
  const int64_t memory = options.memoryBytes > 0 ? options.memoryBytes : kPyramidMemory;
  std::vector<LevelReport> reports;
  if (BuildsWhole(blocks.back(), memory)) {
    HeightField whole;
    if (held == nullptr) {
      whole = header;
      whole.heights = source.Read(0, 0, header.width, header.depth);
    }
    // A held DEM is worked on in place, which lets SampleFinest take its heights instead of
    // copying them.
    HeightField& field = held != nullptr ? *held : whole;
    LevelGrid grid = SampleFinest(field, finest, q, place.heightFactor(), options.loop);
    // The writer's quantization steps depend on this extent, so it is set before BuildLevels
    // delivers the first tile, and before the grid is moved away.
    if (options.quantize) {
      const auto [lo, hi] = std::minmax_element(grid.heights.begin(), grid.heights.end());
      writer.SetExtent(std::max(cellX, cellZ), static_cast<double>(*hi) - *lo, reach);
    }
    reports = BuildLevels(runtime, std::move(grid), levelOptions, started, done);
  } else {
    // Part by part, each from its window of the DEM: the finest heights'
    // range first when the positions are quantized, then the parts' tiles,
    // then the levels above the cut from the parts' grids.
    const int32_t cut = CutForMemory(blocks, PartMemory(memory));
    source.LimitCache(CacheMemory(memory));
    const LevelGrid& top = blocks[static_cast<size_t>(cut)];
    const auto sample = [&](LevelWindow& window) {
      SampleTilesetWindow(source, q, place.heightFactor(), options.loop, window);
    };
    // Quantizing costs a pass of its own: a part is sampled here for its range and `sample` is
    // handed to BuildPart again later, because the steps must be known, and equal for all parts,
    // before the first tile is written.
    if (options.quantize) {
      // Starting from opposite infinities lets the first part set both ends.
      float lo = HUGE_VALF, hi = -HUGE_VALF;
      for (int32_t row = 0; row < top.rows; ++row) {
        for (int32_t column = 0; column < top.columns; ++column) {
          LevelWindow window;
          window.level = finest;
          window.rect = PartWindow(blocks, cut, column, row, finest);
          sample(window);
          const LevelGrid own = GridOfWindow(window, PartBlock(blocks, cut, column, row, finest));
          const auto [l, h] = std::minmax_element(own.heights.begin(), own.heights.end());
          lo = std::min(lo, *l);
          hi = std::max(hi, *h);
        }
      }
      writer.SetExtent(std::max(cellX, cellZ), static_cast<double>(hi) - lo, reach);
    }
    reports.resize(static_cast<size_t>(finest) + 1);
    // Collects each part's heights at the cut level; the zeros are placeholders that PlaceTile
    // replaces as the parts finish.
    LevelGrid cutGrid = top;
    cutGrid.heights.assign(static_cast<size_t>(cutGrid.width()) * cutGrid.depth(), 0.0f);
    // The parts go before the levels above them: TilesetWriter::Done widens a tile's volume by
    // those of its four finer tiles, which must be stored by then.
    for (int32_t row = 0; row < top.rows; ++row) {
      for (int32_t column = 0; column < top.columns; ++column) {
        LevelGrid own;
        const std::vector<LevelReport> part = BuildPart(
            runtime, blocks, cut, column, row, levelOptions, sample, started, done, true, own);
        AddPartReports(reports, part);
        PlaceTile(cutGrid, column, row, own.heights);
      }
    }
    // With a cut of 0 the parts have already covered the top level. Otherwise coarser levels start
    // from the cut grid averaged once: for a cut of 2, `coarse` is level 1, and levels 1 and 0 are
    // built from it.
    if (cut > 0) {
      LevelGrid coarse = AverageDown(cutGrid, 1, 1, options.loop, BlockEdge::kInside);
      // Measured while both grids still exist; `coarse` is moved into BuildLevels below.
      const double averaging = AveragingError(cutGrid, coarse, options.loop);
      const LevelOptions above = OptionsAt(levelOptions, finest, coarse.level);
      const std::vector<LevelReport> upper =
          BuildLevels(runtime, std::move(coarse), above, started, done);
      for (int32_t l = 0; l < cut; ++l) {
        reports[static_cast<size_t>(l)] = upper[static_cast<size_t>(l)];
      }
      // This averaging step was done here, outside BuildLevels, so its error is filled in by hand,
      // after the copy that would overwrite it.
      reports[static_cast<size_t>(cut - 1)].averagingError = averaging;
    }
  }
  // Needs the volumes and errors of all levels, so it waits until the last tile is done.
  const std::string json = writer.Json(reports);
  out.Write("tileset.json", {reinterpret_cast<const uint8_t*>(json.data()), json.size()});
  int64_t subtrees = 0;
  if (options.implicit) {
    subtrees = WriteSubtrees(
        out, [&](int32_t level, int32_t x, int32_t y) { return writer.Exists(level, x, y); },
        finest + 1, writer.subtreeLevels());
  }
  out.Commit();
  return SummaryOf(reports, writer.bytes() + static_cast<int64_t>(json.size()) + subtrees);
}

}  // namespace

PyramidSummary WriteTileset(gridmesh::runtime::Runtime& runtime, HeightField field,
                            const TilesetOptions& options, const fs::path& folder) {
  // The source and `&field` stand for the same DEM. `field` is this function's own copy, so using
  // up its heights does not touch the caller's.
  const std::unique_ptr<DemSource> source = HeldDem(field);
  return WriteTilesetOf(runtime, *source, &field, options, folder);
}

PyramidSummary WriteTileset(gridmesh::runtime::Runtime& runtime, DemSource& source,
                            const TilesetOptions& options, const fs::path& folder) {
  return WriteTilesetOf(runtime, source, nullptr, options, folder);
}

}  // namespace gridmesh::terrain
