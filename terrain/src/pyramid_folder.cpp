// A DEM's pyramid written as a folder of quantized-mesh tiles in the
// geographic TMS profile, with its layer.json.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>

#include "gridmesh/gridmesh.h"
#include "gridmesh/terrain/output_file.h"
#include "gridmesh/terrain/pyramid.h"
#include "gridmesh/terrain/quantized_mesh.h"
#include "gridmesh/terrain/tile_folder.h"

namespace gridmesh::terrain {

namespace {

namespace fs = std::filesystem;
constexpr double kDegrees = 3.14159265358979323846 / 180.0;
constexpr int32_t kMaxLevel = 24;

// The finest level's block: the tiles the DEM touches.
LevelGrid FinestBlock(const GeographicExtent& extent, const TmsProfile& profile, int32_t level,
                      int32_t tileQuads) {
  const int32_t lastColumn = (profile.rootColumns() << level) - 1;
  const int32_t lastRow = (profile.rootRows() << level) - 1;
  const auto tile = [](double at, int32_t last) {
    return std::clamp(static_cast<int32_t>(at), 0, last);
  };
  LevelGrid grid;
  grid.level = level;
  grid.tileQuads = tileQuads;
  grid.column0 = tile(std::floor(profile.Column(extent.west, level)), lastColumn);
  grid.row0 = tile(std::floor(profile.Row(extent.north, level)), lastRow);
  const int32_t column1 =
      std::max(grid.column0, tile(std::ceil(profile.Column(extent.east, level)) - 1.0, lastColumn));
  const int32_t row1 =
      std::max(grid.row0, tile(std::ceil(profile.Row(extent.south, level)) - 1.0, lastRow));
  grid.columns = column1 - grid.column0 + 1;
  grid.rows = row1 - grid.row0 + 1;
  return grid;
}

// The finest level's heights over `window.rect`: the DEM sampled
// bilinearly at every point, 0 beyond it; only the DEM's points under the
// window are read.
void SampleWindow(DemSource& source, const GeographicExtent& extent, const TmsProfile& profile,
                  int32_t tileQuads, const ParallelLoop& loop, LevelWindow& window) {
  const HeightField& field = source.header();
  const int32_t level = window.level;
  const PointRect& r = window.rect;
  const double stepX = (extent.east - extent.west) / (field.width - 1);
  const double stepZ = (extent.north - extent.south) / (field.depth - 1);
  const auto fxOf = [&](int64_t x) {
    return (profile.Longitude(x, level, tileQuads) - extent.west) / stepX;
  };
  const auto fzOf = [&](int64_t z) {
    return (extent.north - profile.Latitude(z, level, tileQuads)) / stepZ;
  };
  // The DEM's cells that the window's points fall in: fx and fz grow with
  // x and z, so the window's first and last points bound them.
  const auto first = [](double f, int32_t size) {
    return std::min(static_cast<int32_t>(std::max(0.0, f)), size - 2);
  };
  const double fx0 = fxOf(r.x0), fx1 = fxOf(r.x1), fz0 = fzOf(r.z0), fz1 = fzOf(r.z1);
  const bool none = fx1 < 0.0 || fz1 < 0.0 || fx0 > field.width - 1 || fz0 > field.depth - 1;
  const int32_t ix0 = first(fx0, field.width), iz0 = first(fz0, field.depth);
  const int32_t ix1 = none ? ix0 : first(std::min(fx1, field.width - 1.0), field.width) + 1;
  const int32_t iz1 = none ? iz0 : first(std::min(fz1, field.depth - 1.0), field.depth) + 1;
  const int32_t dw = ix1 - ix0 + 1;
  const std::vector<float> dem =
      none ? std::vector<float>{} : source.Read(ix0, iz0, dw, iz1 - iz0 + 1);
  const int64_t width = r.width();
  window.heights.assign(static_cast<size_t>(r.points()), 0.0f);
  if (none) return;
  loop(r.depth(), [&](int64_t row, int) {
    const double fz = fzOf(r.z0 + row);
    for (int64_t x = 0; x < width; ++x) {
      const double fx = fxOf(r.x0 + x);
      if (!(fx >= 0.0 && fz >= 0.0 && fx <= field.width - 1 && fz <= field.depth - 1)) continue;
      const int32_t ix = std::min(static_cast<int32_t>(fx), field.width - 2);
      const int32_t iz = std::min(static_cast<int32_t>(fz), field.depth - 2);
      const double tx = fx - ix, tz = fz - iz;
      const float* h = dem.data() + (ix - ix0) + static_cast<size_t>(iz - iz0) * dw;
      const double north = h[0] + tx * (h[1] - h[0]);
      const double south = h[dw] + tx * (h[dw + 1] - h[dw]);
      window.heights[static_cast<size_t>(x + row * width)] =
          static_cast<float>(north + tz * (south - north));
    }
  });
}

// The job's normal (x east, y up, z south), made with the cell size of the
// equator, corrected for the cell's true size at `latitude` and turned into
// the earth-centred frame.
GridMeshFloat3 EarthNormal(const GridMeshFloat3& n, double longitude, double latitude,
                           const TmsProfile& profile, double e2) {
  double east = 0.0, north = 0.0;
  profile.CellScale(latitude, e2, east, north);
  double x = n.x / std::max(1e-3, east), y = n.y, z = n.z / std::max(1e-3, north);
  const double length = std::sqrt(x * x + y * y + z * z);
  x /= length;
  y /= length;
  z /= length;
  const double phi = latitude * kDegrees, lambda = longitude * kDegrees;
  const double s = std::sin(phi), c = std::cos(phi);
  const double sl = std::sin(lambda), cl = std::cos(lambda);
  const double eastAxis[3] = {-sl, cl, 0.0};
  const double northAxis[3] = {-s * cl, -s * sl, c};
  const double upAxis[3] = {c * cl, c * sl, s};
  double out[3];
  for (int k = 0; k < 3; ++k) out[k] = x * eastAxis[k] + y * upAxis[k] - z * northAxis[k];
  return {static_cast<float>(out[0]), static_cast<float>(out[1]), static_cast<float>(out[2])};
}

// The tiles of a level, in TMS numbering.
TileRange TmsRange(const LevelGrid& g, const TmsProfile& profile) {
  const int32_t last = (profile.rootRows() << g.level) - 1;
  return {g.column0, last - (g.row0 + g.rows - 1), g.column0 + g.columns - 1, last - g.row0};
}

// The largest height range over the points of any of a level's tiles, and
// the largest |height|, from which its height step is made.
std::pair<double, double> LevelHeightStats(const LevelGrid& g, const ParallelLoop& loop) {
  const std::vector<TileWindow> windows = CutTiles(g.width(), g.depth(), g.tileQuads);
  std::vector<double> ranges(windows.size()), magnitudes(windows.size());
  loop(static_cast<int64_t>(windows.size()), [&](int64_t t, int) {
    const TileWindow& w = windows[static_cast<size_t>(t)];
    const float* first = g.heights.data() + w.x0 + static_cast<size_t>(w.z0) * g.width();
    float lo = *first, hi = lo;
    for (int32_t z = w.z0; z <= w.z1; ++z) {
      const float* row = g.heights.data() + static_cast<size_t>(z) * g.width();
      for (int32_t x = w.x0; x <= w.x1; ++x) {
        lo = std::min(lo, row[x]);
        hi = std::max(hi, row[x]);
      }
    }
    ranges[static_cast<size_t>(t)] = static_cast<double>(hi) - lo;
    magnitudes[static_cast<size_t>(t)] = std::max(std::fabs(lo), std::fabs(hi));
  });
  if (windows.empty()) return {0.0, 0.0};
  return {*std::max_element(ranges.begin(), ranges.end()),
          *std::max_element(magnitudes.begin(), magnitudes.end())};
}

// The children of tile (x, y) that the next level has, if any.
std::optional<TileRange> ChildRange(int32_t x, int32_t y, const TileRange* next) {
  if (next == nullptr) return std::nullopt;
  const TileRange r{std::max(2 * x, next->startX), std::max(2 * y, next->startY),
                    std::min(2 * x + 1, next->endX), std::min(2 * y + 1, next->endY)};
  if (r.startX > r.endX || r.startY > r.endY) return std::nullopt;
  return r;
}

// One tile's file: its vertices placed in its rectangle, its normals in the
// earth-centred frame, its children in the metadata.
std::vector<uint8_t> EncodeTile(const LevelGrid& g, const PyramidTile& tile,
                                const TmsProfile& profile, double e2, double step,
                                const std::optional<TileRange>& children,
                                const Ellipsoid& ellipsoid) {
  const int32_t q = g.tileQuads, width = g.width();
  const int32_t x = tile.column, y = (profile.rootRows() << g.level) - 1 - tile.row;
  const GeographicRectangle rectangle = profile.Tile(g.level, x, y);
  const size_t n = tile.points.size();
  std::vector<uint16_t> u(n), v(n);
  std::vector<double> heights(n);
  std::vector<GridMeshFloat3> normals(n);
  for (size_t k = 0; k < n; ++k) {
    const int32_t p = tile.points[k];
    const int32_t px = p % width, pz = p / width;
    const int32_t lx = px - tile.window.x0, lz = tile.window.z1 - pz;  // from the south
    const double longitude =
        profile.Longitude(static_cast<int64_t>(g.column0) * q + px, g.level, q);
    const double latitude = profile.Latitude(static_cast<int64_t>(g.row0) * q + pz, g.level, q);
    // u and v are linear in longitude and latitude across the tile, as
    // readers decode them; geographic grids are so already.
    u[k] = static_cast<uint16_t>((lx * kQuantizedMax * 2 + q) / (2 * q));  // rounded
    if (profile.kind() == TmsProfileKind::kGeographic) {
      v[k] = static_cast<uint16_t>((lz * kQuantizedMax * 2 + q) / (2 * q));
    } else {
      const double along = (latitude - rectangle.south) / (rectangle.north - rectangle.south);
      v[k] = static_cast<uint16_t>(std::lround(along * kQuantizedMax));
    }
    heights[k] = g.heights[static_cast<size_t>(p)];
    normals[k] = EarthNormal(tile.normals[k], longitude, latitude, profile, e2);
  }
  QuantizedTileInput input;
  input.rectangle = rectangle;
  input.u = u;
  input.v = v;
  input.heights = heights;
  input.indices = tile.indices;
  input.normals = normals;
  input.heightStep = step;
  input.metadata = ChildAvailabilityJson(children ? &*children : nullptr);
  return EncodeQuantizedMesh(input, ellipsoid);
}

int32_t FinestLevel(const HeightField& field, const GeographicExtent& extent,
                    const TmsProfile& profile, const PyramidOptions& options) {
  if (options.levels > 0) {
    if (options.levels > kMaxLevel + 1) {
      throw InputError("--levels " + std::to_string(options.levels) + " is more than " +
                       std::to_string(kMaxLevel + 1) + "; ask for fewer levels");
    }
    return options.levels - 1;
  }
  const double cellX = (extent.east - extent.west) / (field.width - 1);
  const double cellZ = (extent.north - extent.south) / (field.depth - 1);
  const double middle = std::cos(0.5 * (extent.north + extent.south) * kDegrees);
  int32_t level = 0;
  for (; level < kMaxLevel; ++level) {
    const double span = profile.CellDegrees(level, options.tileQuads);
    const bool fine = profile.kind() == TmsProfileKind::kGeographic
                          ? span <= std::min(cellX, cellZ)
                          : span * middle <= std::min(cellX * middle, cellZ);
    if (fine) break;
  }
  return level;
}

void CheckInput(const HeightField& field, const GeographicExtent& e, const PyramidOptions& o) {
  if (!field.georeference || !field.georeference->geographic) {
    throw InputError(
        "a quantized-mesh pyramid needs a DEM in longitude and latitude (of either profile); "
        "warp it first, e.g. gdalwarp -t_srs EPSG:4326 dem.tif dem4326.tif");
  }
  if (field.width < 2 || field.depth < 2) {
    throw InputError("a pyramid needs a DEM of at least 2 x 2 points");
  }
  if (!(e.west < e.east && e.south < e.north && e.west >= -180.0 && e.east <= 180.0 &&
        e.south >= -90.0 && e.north <= 90.0)) {
    throw InputError(
        "the DEM's extent is not within longitudes -180 ... 180 and latitudes -90 ... 90; "
        "warp it to EPSG:4326 first");
  }
  if (o.tileQuads < 1 || o.tileQuads > 4096 || (o.tileQuads & (o.tileQuads - 1)) != 0) {
    throw InputError("the pyramid's tiles must be a power of two of quads a side, up to 4096");
  }
  if (o.maxError && !(*o.maxError >= 0.0 && std::isfinite(*o.maxError))) {
    throw InputError("--max-error must be a finite number of metres, 0 or more");
  }
}

// Estimated bytes per point of a part's finest window at its peak: the
// window and its block's copy, the DEM's window read under it (with its
// voids and the margin), and the next level's window.
constexpr int64_t kPartBytesPerPoint = 24;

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
  }

  // The tile's file, written into `out`.
  int64_t Write(const LevelGrid& g, const PyramidTile& tile, double step, OutputFolder& out) const {
    const TileRange* children =
        g.level < finest ? &available[static_cast<size_t>(g.level) + 1] : nullptr;
    const int32_t x = tile.column, y = (profile.rootRows() << g.level) - 1 - tile.row;
    std::vector<uint8_t> file =
        EncodeTile(g, tile, profile, e2, step, ChildRange(x, y, children), options.ellipsoid);
    if (options.gzip) file = Gzip(file);
    out.Write(
        fs::path(std::to_string(g.level)) / std::to_string(x) / (std::to_string(y) + ".terrain"),
        file);
    if (options.progress) {
      const std::lock_guard<std::mutex> lock(progressMutex);
      options.progress(++written, total);
    }
    return static_cast<int64_t>(file.size());
  }

  void MakeFolders(const LevelGrid& g, OutputFolder& out) const {
    for (int32_t c = 0; c < g.columns; ++c) {
      out.MakeFolder(fs::path(std::to_string(g.level)) / std::to_string(g.column0 + c));
    }
  }

  // The levels from `first` (a whole block with heights, at levels.maxError
  // times 2^(finest - first.level)) down to level 0, written into `out`,
  // each level's step from its own grid.
  std::vector<LevelReport> WriteLevels(gridmesh::runtime::Runtime& runtime, LevelGrid first,
                                       OutputFolder& out, std::atomic<int64_t>& bytes) const {
    LevelOptions top = levels;
    const double factor = std::ldexp(1.0, finest - first.level);
    top.maxError *= factor;
    top.cellX = static_cast<float>(levels.cellX * factor);
    top.cellZ = static_cast<float>(levels.cellZ * factor);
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

  int64_t PartPoints(int32_t cut) const {
    // The largest part's window: a whole tile's descendants with the apron.
    const int64_t side =
        (int64_t{q} << (finest - cut)) + 1 + 2 * ((int64_t{2} << (finest - cut)) - 1);
    const PointRect block = BlockPoints(blocks.back());
    return std::min(side, block.width()) * std::min(side, block.depth());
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
  mutable std::mutex progressMutex;
  mutable int64_t written = 0;
};

GeographicExtent ExtentOf(const HeightField& header) {
  if (!header.georeference || !header.georeference->geoTransform) {
    throw InputError(
        "a quantized-mesh pyramid needs a DEM in longitude and latitude with a geotransform; "
        "give a georeferenced DEM, or use --pyramid 3dtiles");
  }
  return ExtentOfGeoTransform(header.georeference->geoTransform->data(), header.width,
                              header.depth);
}

int64_t MemoryOf(const PyramidOptions& options) {
  return options.memoryBytes > 0 ? options.memoryBytes : kPyramidMemory;
}

// Builds or scans part `part`: its finest window sampled from `source`.
std::vector<LevelReport> RunPart(gridmesh::runtime::Runtime& runtime, DemSource& source,
                                 const Pyramid& p, int32_t cut, int64_t part,
                                 const LevelStarted& started, const PyramidTileDone& done,
                                 bool mesh, LevelGrid& cutGrid) {
  p.CheckCut(cut);
  const auto [column, row] = p.PartAt(cut, part);
  const auto sample = [&](LevelWindow& window) {
    SampleWindow(source, p.extent, p.profile, p.q, p.options.loop, window);
  };
  return BuildPart(runtime, p.blocks, cut, column, row, p.levels, sample, started, done, mesh,
                   cutGrid);
}

PartScan Scan(gridmesh::runtime::Runtime& runtime, DemSource& source, const Pyramid& p, int32_t cut,
              int64_t part) {
  PartScan scan;
  scan.ranges.assign(static_cast<size_t>(p.finest - cut) + 1, 0.0);
  scan.magnitudes = scan.ranges;
  const auto started = [&](const PyramidLevel& level) {
    const auto [range, magnitude] = LevelHeightStats(level.grid, p.options.loop);
    scan.ranges[static_cast<size_t>(level.grid.level - cut)] = range;
    scan.magnitudes[static_cast<size_t>(level.grid.level - cut)] = magnitude;
  };
  LevelGrid cutGrid;
  RunPart(runtime, source, p, cut, part, started, {}, false, cutGrid);
  return scan;
}

PartResult Build(gridmesh::runtime::Runtime& runtime, DemSource& source, const Pyramid& p,
                 int32_t cut, int64_t part, std::span<const double> steps, OutputFolder& out) {
  if (steps.size() != static_cast<size_t>(p.finest - cut) + 1) {
    throw std::invalid_argument("BuildPyramidPart: one height step per level cut ... finest");
  }
  PartResult result;
  result.part = part;
  std::atomic<int64_t> bytes{0};
  const auto started = [&](const PyramidLevel& level) { p.MakeFolders(level.grid, out); };
  const auto done = [&](const PyramidLevel& level, PyramidTile& tile, int) {
    bytes += p.Write(level.grid, tile, steps[static_cast<size_t>(level.grid.level - cut)], out);
  };
  LevelGrid cutGrid;
  result.reports = RunPart(runtime, source, p, cut, part, started, done, true, cutGrid);
  result.bytes = bytes.load();
  result.cutHeights = std::move(cutGrid.heights);
  return result;
}

PyramidSummary Finish(gridmesh::runtime::Runtime& runtime, const Pyramid& p, int32_t cut,
                      std::span<const PartResult> results, OutputFolder& out) {
  const LevelGrid& block = p.blocks[static_cast<size_t>(cut)];
  const int64_t parts = static_cast<int64_t>(block.columns) * block.rows;
  std::vector<const PartResult*> byPart(static_cast<size_t>(parts), nullptr);
  for (const PartResult& r : results) {
    const size_t side = static_cast<size_t>(p.q) + 1;
    if (r.part < 0 || r.part >= parts || r.cutHeights.size() != side * side ||
        r.reports.size() != static_cast<size_t>(p.finest - cut) + 1) {
      throw std::invalid_argument("FinishPyramid: a part's result does not belong to this cut");
    }
    byPart[static_cast<size_t>(r.part)] = &r;
  }
  // The reports of levels cut ... finest over every part, and the cut's grid.
  std::vector<LevelReport> reports(static_cast<size_t>(p.finest) + 1);
  LevelGrid grid = block;
  grid.heights.assign(static_cast<size_t>(grid.width()) * grid.depth(), 0.0f);
  int64_t bytes = 0;
  for (int64_t k = 0; k < parts; ++k) {
    const PartResult* r = byPart[static_cast<size_t>(k)];
    if (r == nullptr) {
      throw std::invalid_argument("FinishPyramid: part " + std::to_string(k) + " is missing");
    }
    bytes += r->bytes;
    for (const LevelReport& from : r->reports) {
      LevelReport& to = reports[static_cast<size_t>(from.level)];
      to.level = from.level;
      to.bound = from.bound;
      to.measuredError = std::max(to.measuredError, from.measuredError);
      to.averagingError = std::max(to.averagingError, from.averagingError);
      to.tiles += from.tiles;
    }
    const int32_t x0 = static_cast<int32_t>(k % block.columns) * p.q;
    const int32_t z0 = static_cast<int32_t>(k / block.columns) * p.q;
    for (int32_t z = 0; z <= p.q; ++z) {
      std::copy_n(r->cutHeights.data() + static_cast<size_t>(z) * (p.q + 1), p.q + 1,
                  grid.heights.data() + x0 + static_cast<size_t>(z0 + z) * grid.width());
    }
  }
  if (cut > 0) {
    std::atomic<int64_t> top{0};
    LevelGrid coarse =
        AverageDown(grid, p.profile.rootColumns(), p.profile.rootRows(), p.options.loop);
    const std::vector<LevelReport> above = p.WriteLevels(runtime, std::move(coarse), out, top);
    for (int32_t l = 0; l < cut; ++l)
      reports[static_cast<size_t>(l)] = above[static_cast<size_t>(l)];
    bytes += top.load();
  }
  const std::string layer = QuantizedLayerJson(
      p.profile, {p.extent.west, p.extent.south, p.extent.east, p.extent.north}, p.available);
  out.Write("layer.json", {reinterpret_cast<const uint8_t*>(layer.data()), layer.size()});
  return SummaryOf(reports, bytes);
}

// The coarsest level at which one part fits the memory allowed.
int32_t ChooseCut(const Pyramid& p) {
  int32_t cut = p.finest > 0 ? 1 : 0;
  while (cut < p.finest && p.PartPoints(cut) * kPartBytesPerPoint > MemoryOf(p.options)) ++cut;
  return cut;
}

// The whole pyramid: in one piece when its finest level fits the memory
// allowed, else part by part, the source read a window at a time.
PyramidSummary WriteSource(gridmesh::runtime::Runtime& runtime, DemSource& source,
                           const GeographicExtent& extent, const PyramidOptions& options,
                           const fs::path& folder) {
  const Pyramid p(source.header(), extent, options);
  CheckTileFolder(folder);
  OutputFolder out(folder);
  const int64_t points = BlockPoints(p.blocks.back()).points();
  if (points * kPartBytesPerPoint <= MemoryOf(options) && points < (int64_t{1} << 31)) {
    LevelWindow window;
    window.level = p.finest;
    window.rect = BlockPoints(p.blocks.back());
    SampleWindow(source, extent, p.profile, p.q, options.loop, window);
    LevelGrid finest = GridOfWindow(window, p.blocks.back());
    window = {};
    std::atomic<int64_t> bytes{0};
    const std::vector<LevelReport> reports = p.WriteLevels(runtime, std::move(finest), out, bytes);
    out.Write("layer.json", [&](std::ostream& o) {
      o << QuantizedLayerJson(p.profile, {extent.west, extent.south, extent.east, extent.north},
                              p.available);
    });
    out.Commit();
    return SummaryOf(reports, bytes.load());
  }
  const int32_t cut = ChooseCut(p);
  const LevelGrid& block = p.blocks[static_cast<size_t>(cut)];
  const int64_t parts = static_cast<int64_t>(block.columns) * block.rows;
  std::vector<PartScan> scans;
  for (int64_t k = 0; k < parts; ++k) scans.push_back(Scan(runtime, source, p, cut, k));
  const std::vector<double> steps = PartHeightSteps(scans);
  std::vector<PartResult> results;
  for (int64_t k = 0; k < parts; ++k)
    results.push_back(Build(runtime, source, p, cut, k, steps, out));
  const PyramidSummary summary = Finish(runtime, p, cut, results, out);
  out.Commit();
  return summary;
}

}  // namespace

GeographicExtent ExtentOfGeoTransform(const double transform[6], int64_t width, int64_t depth) {
  const double x0 = transform[0] + 0.5 * transform[1];
  const double x1 = transform[0] + (static_cast<double>(width) - 0.5) * transform[1];
  const double y0 = transform[3] + 0.5 * transform[5];
  const double y1 = transform[3] + (static_cast<double>(depth) - 0.5) * transform[5];
  return {std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
}

PyramidPlan PlanPyramid(const DemSource& source, const PyramidOptions& options, int32_t cut) {
  const Pyramid p(source.header(), ExtentOf(source.header()), options);
  PyramidPlan plan;
  plan.finestLevel = p.finest;
  plan.tiles = p.total;
  if (cut < 0) cut = ChooseCut(p);
  p.CheckCut(cut);
  plan.cut = cut;
  const LevelGrid& block = p.blocks[static_cast<size_t>(cut)];
  plan.parts = static_cast<int64_t>(block.columns) * block.rows;
  plan.partPoints = p.PartPoints(cut);
  plan.partBytes = plan.partPoints * kPartBytesPerPoint;
  return plan;
}

PartScan ScanPyramidPart(gridmesh::runtime::Runtime& runtime, DemSource& source,
                         const PyramidOptions& options, int32_t cut, int64_t part) {
  const Pyramid p(source.header(), ExtentOf(source.header()), options);
  return Scan(runtime, source, p, cut, part);
}

std::vector<double> PartHeightSteps(std::span<const PartScan> scans) {
  std::vector<double> ranges, magnitudes;
  for (const PartScan& scan : scans) {
    ranges.resize(std::max(ranges.size(), scan.ranges.size()), 0.0);
    magnitudes.resize(ranges.size(), 0.0);
    for (size_t l = 0; l < scan.ranges.size(); ++l) {
      ranges[l] = std::max(ranges[l], scan.ranges[l]);
      magnitudes[l] = std::max(magnitudes[l], scan.magnitudes[l]);
    }
  }
  std::vector<double> steps(ranges.size());
  for (size_t l = 0; l < steps.size(); ++l) steps[l] = HeightStep(ranges[l], magnitudes[l]);
  return steps;
}

PartResult BuildPyramidPart(gridmesh::runtime::Runtime& runtime, DemSource& source,
                            const PyramidOptions& options, int32_t cut, int64_t part,
                            std::span<const double> steps, OutputFolder& out) {
  const Pyramid p(source.header(), ExtentOf(source.header()), options);
  return Build(runtime, source, p, cut, part, steps, out);
}

PyramidSummary FinishPyramid(gridmesh::runtime::Runtime& runtime, const DemSource& source,
                             const PyramidOptions& options, int32_t cut,
                             std::span<const PartResult> results, OutputFolder& out) {
  const Pyramid p(source.header(), ExtentOf(source.header()), options);
  p.CheckCut(cut);
  return Finish(runtime, p, cut, results, out);
}

PyramidSummary WritePyramid(gridmesh::runtime::Runtime& runtime, const HeightField& field,
                            const GeographicExtent& extent, const PyramidOptions& options,
                            const fs::path& folder) {
  const std::unique_ptr<DemSource> source = HeldDem(field);
  return WriteSource(runtime, *source, extent, options, folder);
}

PyramidSummary WritePyramid(gridmesh::runtime::Runtime& runtime, DemSource& source,
                            const PyramidOptions& options, const fs::path& folder) {
  return WriteSource(runtime, source, ExtentOf(source.header()), options, folder);
}

}  // namespace gridmesh::terrain
