// A DEM's quantized-mesh pyramid: the finest level sampled from the DEM,
// the tiles of each level encoded, and the level ranges the steps come from.
#include <algorithm>
#include <cmath>
#include <optional>

#include "bilinear.h"
#include "quantized_pyramid.h"

namespace gridmesh::terrain {

namespace qmesh {

namespace {

constexpr double kDegrees = 3.14159265358979323846 / 180.0;
constexpr int32_t kMaxLevel = 24;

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

}  // namespace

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
      window.heights[static_cast<size_t>(x + row * width)] =
          static_cast<float>(Bilinear(h, static_cast<size_t>(dw), tx, tz));
    }
  });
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

}  // namespace qmesh

GeographicExtent ExtentOfGeoTransform(const double transform[6], int64_t width, int64_t depth) {
  const double x0 = transform[0] + 0.5 * transform[1];
  const double x1 = transform[0] + (static_cast<double>(width) - 0.5) * transform[1];
  const double y0 = transform[3] + 0.5 * transform[5];
  const double y1 = transform[3] + (static_cast<double>(depth) - 0.5) * transform[5];
  return {std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
}

}  // namespace gridmesh::terrain
