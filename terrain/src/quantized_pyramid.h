// The quantized-mesh pyramid's pieces shared by its files: what every step
// of one pyramid shares (the tiling, the levels' blocks and bounds, where
// its tiles go) and the helpers it stands on.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gridmesh/gridmesh.h"
#include "gridmesh/terrain/dem_source.h"
#include "gridmesh/terrain/output_file.h"
#include "gridmesh/terrain/pyramid.h"
#include "gridmesh/terrain/quantized_mesh.h"

namespace gridmesh::terrain::qmesh {

// The finest level's block: the tiles the DEM touches.
LevelGrid FinestBlock(const GeographicExtent& extent, const TmsProfile& profile, int32_t level,
                      int32_t tileQuads);

// The finest level's heights over `window.rect`: the DEM sampled
// bilinearly at every point, 0 beyond it; only the DEM's points under the
// window are read.
void SampleWindow(DemSource& source, const GeographicExtent& extent, const TmsProfile& profile,
                  int32_t tileQuads, const ParallelLoop& loop, LevelWindow& window);

// The tiles of a level, in TMS numbering.
TileRange TmsRange(const LevelGrid& g, const TmsProfile& profile);

// The largest height range over the points of any of a level's tiles, and
// the largest |height|, from which its height step is made.
std::pair<double, double> LevelHeightStats(const LevelGrid& g, const ParallelLoop& loop);

// The children of tile (x, y) that the next level has, if any.
std::optional<TileRange> ChildRange(int32_t x, int32_t y, const TileRange* next);

// One tile's file: its vertices placed in its rectangle, its normals in the
// earth-centred frame, its children in the metadata.
std::vector<uint8_t> EncodeTile(const LevelGrid& g, const PyramidTile& tile,
                                const TmsProfile& profile, double e2, double step,
                                const std::optional<TileRange>& children,
                                const Ellipsoid& ellipsoid);

// The finest level: --levels, else the coarsest whose cell is no larger
// than the DEM's.
int32_t FinestLevel(const HeightField& field, const GeographicExtent& extent,
                    const TmsProfile& profile, const PyramidOptions& options);

// Refuses a DEM or options the pyramid cannot take, with InputError.
void CheckInput(const HeightField& field, const GeographicExtent& e, const PyramidOptions& o);

// What every step of one pyramid shares: the tiling, the levels' blocks
// and bounds, and where its tiles go.
struct Pyramid {
  Pyramid(const HeightField& header, const GeographicExtent& e, const PyramidOptions& o)
      : options(o), extent(e), profile(o.profile) {
    CheckInput(header, extent, options);
    const double a = options.ellipsoid.equatorialRadius, b = options.ellipsoid.polarRadius;
    e2 = 1.0 - (b * b) / (a * a);
    finest = FinestLevel(header, extent, profile, options);
    q = options.tileQuads;
    const double north = profile.EquatorCellNorth(finest, q, a, e2);
    levels.maxError = options.maxError ? *options.maxError : kPyramidErrorFraction * north;
    levels.rootColumns = profile.rootColumns();
    levels.rootRows = profile.rootRows();
    levels.cellX = static_cast<float>(profile.EquatorCellEast(finest, q, a));
    levels.cellZ = static_cast<float>(north);
    levels.loop = options.loop;
    blocks = PyramidBlocks(FinestBlock(extent, profile, finest, q), profile.rootColumns(),
                           profile.rootRows());
    for (const LevelGrid& block : blocks) available.push_back(TmsRange(block, profile));
    total = PyramidTileCount(blocks.back(), profile.rootColumns(), profile.rootRows());
    progressTotal = total;
  }

  // The tile's file, written into `out`.
  int64_t Write(const LevelGrid& g, const PyramidTile& tile, double step, OutputFolder& out) const {
    const TileRange* children =
        g.level < finest ? &available[static_cast<size_t>(g.level) + 1] : nullptr;
    const int32_t x = tile.column, y = (profile.rootRows() << g.level) - 1 - tile.row;
    std::vector<uint8_t> file =
        EncodeTile(g, tile, profile, e2, step, ChildRange(x, y, children), options.ellipsoid);
    if (options.gzip) file = Gzip(file);
    out.Write(std::filesystem::path(std::to_string(g.level)) / std::to_string(x) /
                  (std::to_string(y) + ".terrain"),
              file);
    if (options.progress) {
      const std::lock_guard<std::mutex> lock(progressMutex);
      options.progress(++written, progressTotal);
    }
    return static_cast<int64_t>(file.size());
  }

  void MakeFolders(const LevelGrid& g, OutputFolder& out) const {
    for (int32_t c = 0; c < g.columns; ++c) {
      out.MakeFolder(std::filesystem::path(std::to_string(g.level)) /
                     std::to_string(g.column0 + c));
    }
  }

  // The levels from `first` (a whole block with heights, at levels.maxError
  // times 2^(finest - first.level)) down to level 0, written into `out`,
  // each level's step from its own grid.
  std::vector<LevelReport> WriteLevels(gridmesh::runtime::Runtime& runtime, LevelGrid first,
                                       OutputFolder& out, std::atomic<int64_t>& bytes) const {
    const LevelOptions top = OptionsAt(levels, finest, first.level);
    double step = 0.0;
    const auto started = [&](const PyramidLevel& level) {
      MakeFolders(level.grid, out);
      const auto [range, magnitude] = LevelHeightStats(level.grid, options.loop);
      step = HeightStep(range, magnitude);
    };
    const auto done = [&](const PyramidLevel& level, PyramidTile& tile, int) {
      bytes += Write(level.grid, tile, step, out);
    };
    return BuildLevels(runtime, std::move(first), top, started, done);
  }

  // Part `part` of the cut at `cut`: its tile's column and row.
  std::pair<int32_t, int32_t> PartAt(int32_t cut, int64_t part) const {
    const LevelGrid& b = blocks[static_cast<size_t>(cut)];
    if (part < 0 || part >= static_cast<int64_t>(b.columns) * b.rows) {
      throw std::out_of_range("the pyramid has no part " + std::to_string(part) + " at level " +
                              std::to_string(cut));
    }
    return {b.column0 + static_cast<int32_t>(part % b.columns),
            b.row0 + static_cast<int32_t>(part / b.columns)};
  }

  void CheckCut(int32_t cut) const {
    if (cut < (finest > 0 ? 1 : 0) || cut > finest) {
      throw std::out_of_range("the pyramid's parts stand at levels " +
                              std::to_string(finest > 0 ? 1 : 0) + " ... " +
                              std::to_string(finest) + ", not " + std::to_string(cut));
    }
  }

  PyramidOptions options;
  GeographicExtent extent;
  TmsProfile profile;
  double e2 = 0.0;
  int32_t finest = 0, q = 0;
  LevelOptions levels;
  std::vector<LevelGrid> blocks;
  std::vector<TileRange> available;
  int64_t total = 0;
  // Progress counts tiles written; a build in parts counts its scans as a
  // quarter of the tiles more, reported part by part.
  mutable int64_t progressTotal = 0;
  mutable std::mutex progressMutex;
  mutable int64_t written = 0;
};

}  // namespace gridmesh::terrain::qmesh
