// A DEM's pyramid written as 3D Tiles 1.1: every level's tiles as GLB files
// through the one GLB builder, and tileset.json with the quadtree.
#include <meshoptimizer.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "glb.h"
#include "gridmesh/gridmesh.h"
#include "gridmesh/terrain/output_file.h"
#include "gridmesh/terrain/tile_folder.h"
#include "gridmesh/terrain/tileset.h"
#include "tileset_implicit.h"
#include "tileset_place.h"
#include "writer_support.h"

namespace gridmesh::terrain {

namespace {

namespace fs = std::filesystem;
constexpr int32_t kMaxLevel = 16;
constexpr double kEarthRadius = 6378137.0;
constexpr double kQuantizedSteps = 65535.0;

// A tile's bounding volume: a region (west, south, lowest; east, north,
// highest: radians and metres) or a box in the root frame (its corners).
struct Bounds {
  double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
  double hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};

  void Add(int k, double value) {
    lo[k] = std::min(lo[k], value);
    hi[k] = std::max(hi[k], value);
  }
  void Add(const Bounds& other) {
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], other.lo[k]);
      hi[k] = std::max(hi[k], other.hi[k]);
    }
  }
};

int32_t FinestLevel(const HeightField& field, const TilesetOptions& options) {
  if (options.levels > 0) {
    if (options.levels > kMaxLevel + 1) {
      throw InputError("--levels " + std::to_string(options.levels) + " is more than " +
                       std::to_string(kMaxLevel + 1) + "; ask for fewer levels");
    }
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
  if (o.tileQuads < 1 || o.tileQuads > 4096 || (o.tileQuads & (o.tileQuads - 1)) != 0) {
    throw InputError("the pyramid's tiles must be a power of two of quads a side, up to 4096");
  }
  if (o.subtreeLevels < 0 || o.subtreeLevels > 12) {
    throw InputError("--subtree-levels must be 1 to 12; give a number in that range");
  }
  if (o.maxError && !(*o.maxError >= 0.0 && std::isfinite(*o.maxError))) {
    throw InputError("--max-error must be a finite number of metres, 0 or more");
  }
}

// The finest level: the DEM's points over 2^level tiles a side, moved when
// they fit exactly, else sampled bilinearly; heights times `factor`.
LevelGrid SampleFinest(HeightField& field, int32_t level, int32_t q, double factor,
                       const ParallelLoop& loop) {
  LevelGrid grid;
  grid.level = level;
  grid.tileQuads = q;
  grid.columns = grid.rows = 1 << level;
  if (!GridMeshGridFits(grid.width(), grid.depth())) {
    throw InputError("the pyramid's finest level " + std::to_string(level) + " needs a grid of " +
                     std::to_string(grid.width()) + " x " + std::to_string(grid.depth()) +
                     " points, more than one job holds; ask for fewer levels");
  }
  const int32_t width = grid.width();
  if (field.width == width && field.depth == width && factor == 1.0) {
    grid.heights = std::move(field.heights);
    return grid;
  }
  const double sx = static_cast<double>(field.width - 1) / (width - 1);
  const double sz = static_cast<double>(field.depth - 1) / (width - 1);
  grid.heights.resize(static_cast<size_t>(width) * width);
  loop(width, [&](int64_t row, int) {
    const double fz = static_cast<double>(row) * sz;
    const int32_t iz = std::min(static_cast<int32_t>(fz), field.depth - 2);
    const double tz = fz - iz;
    for (int32_t x = 0; x < width; ++x) {
      const double fx = x * sx;
      const int32_t ix = std::min(static_cast<int32_t>(fx), field.width - 2);
      const double tx = fx - ix;
      const float* h = field.heights.data() + ix + static_cast<size_t>(iz) * field.width;
      const double north = h[0] + tx * (h[1] - h[0]);
      const double south = h[field.width] + tx * (h[field.width + 1] - h[field.width]);
      grid.heights[static_cast<size_t>(x) + static_cast<size_t>(row) * width] =
          static_cast<float>(factor * (north + tz * (south - north)));
    }
  });
  std::vector<float>().swap(field.heights);
  return grid;
}

// A tile's file name: level, x from the west, y from the south.
std::string TileUri(int32_t level, int32_t column, int32_t row) {
  const int32_t y = (1 << level) - 1 - row;
  return "tiles/" + std::to_string(level) + "/" + std::to_string(column) + "/" + std::to_string(y) +
         ".glb";
}

nlohmann::json BoundingVolume(const Bounds& b, bool region) {
  if (region) {
    return {{"region", {b.lo[0], b.lo[1], b.hi[0], b.hi[1], b.lo[2], b.hi[2]}}};
  }
  double c[3], h[3];
  for (int k = 0; k < 3; ++k) {
    c[k] = 0.5 * (b.lo[k] + b.hi[k]);
    h[k] = 0.5 * (b.hi[k] - b.lo[k]);
  }
  return {{"box", {c[0], c[1], c[2], h[0], 0.0, 0.0, 0.0, h[1], 0.0, 0.0, 0.0, h[2]}}};
}

// Everything the tiles of a run share.
class TilesetWriter {
 public:
  TilesetWriter(const TilesetPlace& place, const HeightField& field, int32_t finest,
                OutputFolder& out, const TilesetOptions& options)
      : place_(place),
        demWidth_(field.width),
        demDepth_(field.depth),
        finest_(finest),
        out_(out),
        options_(options),
        bounds_(static_cast<size_t>(finest) + 1) {
    for (int32_t k = 0; k <= finest; ++k) {
      bounds_[static_cast<size_t>(k)].resize(size_t{1} << (2 * k));
      total_ += int64_t{1} << (2 * k);
    }
  }

  int64_t total() const { return total_; }
  int32_t subtreeLevels() const {
    return options_.subtreeLevels > 0 ? options_.subtreeLevels : SubtreeLevels(finest_ + 1);
  }
  int64_t bytes() const { return bytes_.load(); }

  void Started(const PyramidLevel& level) {
    const LevelGrid& g = level.grid;
    for (int32_t c = 0; c < g.columns; ++c) {
      out_.MakeFolder(fs::path("tiles") / std::to_string(g.level) / std::to_string(g.column0 + c));
    }
  }

  void Done(const PyramidLevel& level, PyramidTile& tile, int worker);

  // Quantized positions: the finest cells' larger side, the DEM's height
  // range and its frame's reach from the centre.
  void SetExtent(double cell, double heightRange, double reach) {
    tileSide_ = cell * options_.tileQuads;
    heightRange_ = heightRange;
    reach_ = reach;
  }

  // tileset.json, from the levels' reports (coarsest first).
  std::string Json(const std::vector<LevelReport>& reports) const;

  // Whether tile (level, x from the west, y from the south) was written.
  bool Exists(int32_t level, int32_t x, int32_t y) const {
    const Bounds& b =
        bounds_[static_cast<size_t>(level)]
               [(static_cast<size_t>((1 << level) - 1 - y) << level) + static_cast<size_t>(x)];
    return b.lo[0] <= b.hi[0];
  }

 private:
  nlohmann::json TileJson(int32_t level, int32_t column, int32_t row,
                          const std::vector<double>& errors) const;
  // The quantization steps of a level's positions, in glTF's axes.
  std::array<double, 3> Steps(int32_t level) const;
  int64_t WriteFloats(const std::string& uri, const Bounds& own, const PyramidTile& tile,
                      const std::vector<PlacedPoint>& placed,
                      const std::vector<GridMeshFloat2>& uvs) const;
  int64_t WriteQuantized(const std::string& uri, int32_t level, const PyramidTile& tile,
                         const std::vector<PlacedPoint>& placed,
                         const std::vector<GridMeshFloat2>& uvs) const;
  // The tile's GLB: one node at `translation` (scaled when quantized)
  // with one primitive, its parts as they are or meshopt-encoded.
  template <typename P, typename N, typename T>
  int64_t Write(const std::string& uri, GlbPrimitive primitive,
                const std::array<double, 3>& translation,
                const std::optional<std::array<double, 3>>& scale, const std::vector<P>& positions,
                const std::vector<N>& normals, const std::vector<T>& texcoords,
                const std::vector<uint32_t>& indices) const;

  const TilesetPlace& place_;
  int32_t demWidth_, demDepth_, finest_;
  OutputFolder& out_;
  const TilesetOptions& options_;
  std::vector<std::vector<Bounds>> bounds_;  // per level, tile row (from the north) by column
  int64_t total_ = 0;
  double tileSide_ = 0.0, heightRange_ = 0.0, reach_ = 0.0;
  std::atomic<int64_t> bytes_{0};
  std::mutex progressMutex_;
  int64_t written_ = 0;
};

void TilesetWriter::Done(const PyramidLevel& level, PyramidTile& tile, int worker) {
  const LevelGrid& g = level.grid;
  const int32_t width = g.width();
  const size_t n = tile.points.size();
  // Level point x is DEM point x (W - 1) / (level's quads a side); the
  // grid may be a part of the level, from tile (column0, row0).
  const double quads = std::ldexp(static_cast<double>(g.tileQuads), g.level);
  const double toX = static_cast<double>(demWidth_ - 1) / quads;
  const double toZ = static_cast<double>(demDepth_ - 1) / quads;
  const int32_t x0 = g.column0 * g.tileQuads, z0 = g.row0 * g.tileQuads;
  std::vector<PlacedPoint> placed(n);
  std::vector<GridMeshFloat2> uvs(n);
  Bounds own;  // the vertices' box in the root frame
  Bounds geo;  // their longitudes and latitudes
  for (size_t k = 0; k < n; ++k) {
    const int32_t p = tile.points[k];
    const double fx = (x0 + p % width) * toX, fz = (z0 + p / width) * toZ;
    placed[k] = place_.Place(fx, fz, g.heights[static_cast<size_t>(p)], worker);
    for (int a = 0; a < 3; ++a) own.Add(a, placed[k].frame[static_cast<size_t>(a)]);
    geo.Add(0, placed[k].longitude);
    geo.Add(1, placed[k].latitude);
    uvs[k] = {static_cast<float>(fx / (demWidth_ - 1)), static_cast<float>(fz / (demDepth_ - 1))};
  }
  // Heights bounded by every point of the tile's grid, which the triangles
  // lie between; on the ellipsoid, less the sag of a chord across the tile.
  const TileWindow& w = tile.window;
  float lowest = g.heights[static_cast<size_t>(w.x0) + static_cast<size_t>(w.z0) * width];
  float highest = lowest;
  for (int32_t z = w.z0; z <= w.z1; ++z) {
    const float* row = g.heights.data() + static_cast<size_t>(z) * width;
    for (int32_t x = w.x0; x <= w.x1; ++x) {
      lowest = std::min(lowest, row[x]);
      highest = std::max(highest, row[x]);
    }
  }
  Bounds volume;
  if (place_.onEllipsoid()) {
    const double across = std::hypot(own.hi[0] - own.lo[0], own.hi[1] - own.lo[1]);
    volume = geo;
    volume.lo[2] = lowest - across * across / (8.0 * kEarthRadius);
    volume.hi[2] = highest;
  } else {
    volume = own;
    volume.lo[2] = lowest;
    volume.hi[2] = highest;
  }
  // A tile's volume holds its children's: averaging may lower peaks.
  if (g.level < finest_) {
    const std::vector<Bounds>& finer = bounds_[static_cast<size_t>(g.level) + 1];
    const size_t side = size_t{1} << (g.level + 1);
    for (int32_t j = 0; j < 2; ++j) {
      for (int32_t i = 0; i < 2; ++i) {
        volume.Add(finer[static_cast<size_t>(2 * tile.row + j) * side +
                         static_cast<size_t>(2 * tile.column + i)]);
      }
    }
  }
  if (options_.quantize) {
    // Positions rounded to the level's steps stray up to half a step.
    const std::array<double, 3> step = Steps(g.level);
    const double pad[3] = {place_.onEllipsoid() ? step[0] / kEarthRadius : step[0],
                           place_.onEllipsoid() ? step[0] / kEarthRadius : step[0], step[1]};
    for (int a = 0; a < 3; ++a) {
      volume.lo[a] -= pad[a];
      volume.hi[a] += pad[a];
    }
  }
  bounds_[static_cast<size_t>(g.level)]
         [(static_cast<size_t>(tile.row) << g.level) + static_cast<size_t>(tile.column)] = volume;

  const std::string uri = TileUri(g.level, tile.column, tile.row);
  const int64_t size = options_.quantize ? WriteQuantized(uri, g.level, tile, placed, uvs)
                                         : WriteFloats(uri, own, tile, placed, uvs);
  bytes_ += size;
  if (options_.progress) {
    const std::lock_guard<std::mutex> lock(progressMutex_);
    options_.progress(++written_, total_);
  }
}

std::array<double, 3> TilesetWriter::Steps(int32_t level) const {
  // Up to 1.5 times a tile's side across (a projected grid turns by its
  // convergence, a geographic one widens towards the equator); up: the
  // DEM's heights, and on the ellipsoid the tile's tilt and sag in the
  // root frame.
  const double side = tileSide_ * std::ldexp(1.0, finest_ - level);
  double up = heightRange_;
  if (place_.onEllipsoid()) {
    up += side * 1.5 * (reach_ / kEarthRadius) + side * side / kEarthRadius;
  }
  const double across = 1.5 * side / kQuantizedSteps;
  return {across, std::max(up, 1e-3) * 1.01 / kQuantizedSteps, across};
}

// Positions relative to the tile's centre, the node placed there; glTF is
// y up: (x, y, z) of the frame is (x, z, -y).
int64_t TilesetWriter::WriteFloats(const std::string& uri, const Bounds& own,
                                   const PyramidTile& tile, const std::vector<PlacedPoint>& placed,
                                   const std::vector<GridMeshFloat2>& uvs) const {
  const size_t n = placed.size();
  const double centre[3] = {0.5 * (own.lo[0] + own.hi[0]), 0.5 * (own.lo[1] + own.hi[1]),
                            0.5 * (own.lo[2] + own.hi[2])};
  std::vector<GridMeshFloat3> positions(n), normals(n);
  GlbPrimitive primitive;
  primitive.vertices = n;
  primitive.indices = tile.indices.size();
  for (size_t k = 0; k < n; ++k) {
    const std::array<double, 3>& f = placed[k].frame;
    positions[k] = {static_cast<float>(f[0] - centre[0]), static_cast<float>(f[2] - centre[2]),
                    static_cast<float>(centre[1] - f[1])};
    const std::array<double, 3> m = place_.Normal(tile.normals[k], placed[k]);
    normals[k] = {static_cast<float>(m[0]), static_cast<float>(m[2]), static_cast<float>(-m[1])};
    const float c[3] = {positions[k].x, positions[k].y, positions[k].z};
    for (int a = 0; a < 3; ++a) {
      primitive.minimum[a] = k == 0 ? c[a] : std::min(primitive.minimum[a], c[a]);
      primitive.maximum[a] = k == 0 ? c[a] : std::max(primitive.maximum[a], c[a]);
    }
  }
  return Write(uri, primitive, {centre[0], centre[2], -centre[1]}, std::nullopt, positions, normals,
               uvs, tile.indices);
}

// Positions on the level's grid of steps, shared by every tile of the
// level, so that neighbours round their common points alike: each stored
// as its step count from the tile's lowest, the node placed at that
// corner and scaled by the steps. Normals are stored scaled by the steps
// too, as the node's scale turns them back.
int64_t TilesetWriter::WriteQuantized(const std::string& uri, int32_t level,
                                      const PyramidTile& tile,
                                      const std::vector<PlacedPoint>& placed,
                                      const std::vector<GridMeshFloat2>& uvs) const {
  const size_t n = placed.size();
  const std::array<double, 3> step = Steps(level);
  std::vector<std::array<int64_t, 3>> counts(n);
  std::array<int64_t, 3> lowest{};
  for (size_t k = 0; k < n; ++k) {
    const std::array<double, 3>& f = placed[k].frame;
    const double gl[3] = {f[0], f[2], -f[1]};
    for (size_t a = 0; a < 3; ++a) {
      counts[k][a] = std::llround(gl[a] / step[a]);
      lowest[a] = k == 0 ? counts[k][a] : std::min(lowest[a], counts[k][a]);
    }
  }
  struct Packed4 {
    uint16_t v[4];
  };
  struct Short4 {
    int16_t v[4];
  };
  std::vector<Packed4> positions(n);
  std::vector<Short4> normals(n);
  std::vector<std::array<uint16_t, 2>> texcoords(n);
  GlbPrimitive primitive;
  primitive.vertices = n;
  primitive.indices = tile.indices.size();
  primitive.quantized = true;
  for (size_t k = 0; k < n; ++k) {
    for (size_t a = 0; a < 3; ++a) {
      const int64_t q = counts[k][a] - lowest[a];
      if (q > static_cast<int64_t>(kQuantizedSteps)) {
        throw std::logic_error("a tile spans more than 65535 quantization steps; please report");
      }
      positions[k].v[a] = static_cast<uint16_t>(q);
      const auto c = static_cast<float>(q);
      primitive.minimum[a] = k == 0 ? c : std::min(primitive.minimum[a], c);
      primitive.maximum[a] = k == 0 ? c : std::max(primitive.maximum[a], c);
    }
    positions[k].v[3] = 0;
    const std::array<double, 3> m = place_.Normal(tile.normals[k], placed[k]);
    const double scaled[3] = {m[0] * step[0], m[2] * step[1], -m[1] * step[2]};
    const double length =
        std::sqrt(scaled[0] * scaled[0] + scaled[1] * scaled[1] + scaled[2] * scaled[2]);
    for (size_t a = 0; a < 3; ++a) {
      normals[k].v[a] = static_cast<int16_t>(std::lround(scaled[a] / length * 32767.0));
    }
    normals[k].v[3] = 0;
    texcoords[k] = {static_cast<uint16_t>(std::lround(uvs[k].x * 65535.0)),
                    static_cast<uint16_t>(std::lround(uvs[k].y * 65535.0))};
  }
  const std::array<double, 3> corner = {static_cast<double>(lowest[0]) * step[0],
                                        static_cast<double>(lowest[1]) * step[1],
                                        static_cast<double>(lowest[2]) * step[2]};
  return Write(uri, primitive, corner, step, positions, normals, texcoords, tile.indices);
}

// The meshopt encoding of `count` elements of `stride` bytes (ATTRIBUTES).
template <typename T>
std::vector<uint8_t> EncodeAttributes(const std::vector<T>& values) {
  std::vector<uint8_t> out(meshopt_encodeVertexBufferBound(values.size(), sizeof(T)));
  out.resize(
      meshopt_encodeVertexBuffer(out.data(), out.size(), values.data(), values.size(), sizeof(T)));
  return out;
}

template <typename P, typename N, typename T>
int64_t TilesetWriter::Write(const std::string& uri, GlbPrimitive primitive,
                             const std::array<double, 3>& translation,
                             const std::optional<std::array<double, 3>>& scale,
                             const std::vector<P>& positions, const std::vector<N>& normals,
                             const std::vector<T>& texcoords,
                             const std::vector<uint32_t>& indices) const {
  // EXT_meshopt_compression: each part encoded on its own.
  std::array<std::vector<uint8_t>, 4> packed;
  if (options_.meshopt) {
    packed[0] = EncodeAttributes(positions);
    packed[1] = EncodeAttributes(normals);
    packed[2] = EncodeAttributes(texcoords);
    packed[3].resize(meshopt_encodeIndexBufferBound(indices.size(), positions.size()));
    packed[3].resize(meshopt_encodeIndexBuffer(packed[3].data(), packed[3].size(), indices.data(),
                                               indices.size()));
    for (size_t k = 0; k < 4; ++k) primitive.compressed[k] = packed[k].size();
  }
  GlbBuilder glb;
  const size_t mesh = glb.AddMesh("terrain");
  glb.AddPrimitive(mesh, primitive);
  if (scale) {
    glb.AddNode("terrain", mesh, translation, *scale);
  } else {
    glb.AddNode("terrain", mesh, translation);
  }
  int64_t size = 0;
  out_.Write(uri, [&](std::ostream& stream) {
    ChunkedWriter file(stream);
    glb.WriteHead(file, "a tile", "ask for a smaller --max-error");
    if (options_.meshopt) {
      constexpr uint8_t kZeros[4] = {};
      for (const std::vector<uint8_t>& part : packed) {
        file.Bytes(part.data(), part.size());
        file.Bytes(kZeros, GlbPadding(part.size()));
      }
    } else {
      file.Bytes(positions.data(), positions.size() * sizeof(P));
      file.Bytes(normals.data(), normals.size() * sizeof(N));
      file.Bytes(texcoords.data(), texcoords.size() * sizeof(T));
      file.Bytes(indices.data(), indices.size() * sizeof(uint32_t));
    }
    glb.Finish(file);
    size = static_cast<int64_t>(file.written());
  });
  return size;
}

nlohmann::json TilesetWriter::TileJson(int32_t level, int32_t column, int32_t row,
                                       const std::vector<double>& errors) const {
  nlohmann::json tile;
  tile["boundingVolume"] =
      BoundingVolume(bounds_[static_cast<size_t>(level)]
                            [(static_cast<size_t>(row) << level) + static_cast<size_t>(column)],
                     place_.onEllipsoid());
  tile["geometricError"] = errors[static_cast<size_t>(level)];
  tile["content"] = {{"uri", TileUri(level, column, row)}};
  if (level < finest_) {
    nlohmann::json children = nlohmann::json::array();
    for (int32_t j = 0; j < 2; ++j) {
      for (int32_t i = 0; i < 2; ++i) {
        children.push_back(TileJson(level + 1, 2 * column + i, 2 * row + j, errors));
      }
    }
    tile["children"] = std::move(children);
  }
  return tile;
}

std::string TilesetWriter::Json(const std::vector<LevelReport>& reports) const {
  // A level's error against the finest grid: its mesh against its own grid,
  // its grid against the next finer one, and that one's error.
  std::vector<double> errors(reports.size());
  for (size_t k = reports.size(); k-- > 0;) {
    errors[k] = reports[k].measuredError + reports[k].averagingError +
                (k + 1 < reports.size() ? errors[k + 1] : 0.0);
  }
  const Bounds& all = bounds_[0][0];
  nlohmann::json root = options_.implicit
                            ? ImplicitRoot(BoundingVolume(all, place_.onEllipsoid()),
                                           ImplicitRootError(errors), finest_ + 1, subtreeLevels())
                            : TileJson(0, 0, 0, errors);
  root["refine"] = "REPLACE";
  if (place_.onEllipsoid()) root["transform"] = place_.RootTransform();
  nlohmann::json tileset;
  tileset["asset"] = {{"version", "1.1"}, {"generator", kGenerator}};
  // Drawing nothing misses the whole relief.
  tileset["geometricError"] = root["geometricError"].get<double>() + (all.hi[2] - all.lo[2]);
  tileset["root"] = std::move(root);
  return tileset.dump();
}

}  // namespace

namespace {

// The finest level's heights over `window.rect`, sampled from `source` as
// SampleFinest samples the whole DEM; only the DEM's points under the
// window are read.
void SampleTilesetWindow(DemSource& source, int32_t q, double factor, const ParallelLoop& loop,
                         LevelWindow& window) {
  const HeightField& field = source.header();
  const double width = std::ldexp(static_cast<double>(q), window.level) + 1.0;
  const double sx = static_cast<double>(field.width - 1) / (width - 1);
  const double sz = static_cast<double>(field.depth - 1) / (width - 1);
  const PointRect& r = window.rect;
  const auto first = [](double f, int32_t size) {
    return std::min(static_cast<int32_t>(f), size - 2);
  };
  const int32_t ix0 = first(static_cast<double>(r.x0) * sx, field.width);
  const int32_t iz0 = first(static_cast<double>(r.z0) * sz, field.depth);
  const int32_t ix1 = first(static_cast<double>(r.x1) * sx, field.width) + 1;
  const int32_t iz1 = first(static_cast<double>(r.z1) * sz, field.depth) + 1;
  const int32_t dw = ix1 - ix0 + 1;
  const std::vector<float> dem = source.Read(ix0, iz0, dw, iz1 - iz0 + 1);
  const int64_t w = r.width();
  window.heights.resize(static_cast<size_t>(r.points()));
  loop(r.depth(), [&](int64_t row, int) {
    const double fz = static_cast<double>(r.z0 + row) * sz;
    const int32_t iz = std::min(static_cast<int32_t>(fz), field.depth - 2);
    const double tz = fz - iz;
    for (int64_t x = 0; x < w; ++x) {
      const double fx = static_cast<double>(r.x0 + x) * sx;
      const int32_t ix = std::min(static_cast<int32_t>(fx), field.width - 2);
      const double tx = fx - ix;
      const float* h = dem.data() + (ix - ix0) + static_cast<size_t>(iz - iz0) * dw;
      const double north = h[0] + tx * (h[1] - h[0]);
      const double south = h[dw] + tx * (h[dw + 1] - h[dw]);
      window.heights[static_cast<size_t>(x + row * w)] =
          static_cast<float>(factor * (north + tz * (south - north)));
    }
  });
}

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
  const double reach = 0.5 * std::hypot(cellX, cellZ) * points;
  const std::vector<LevelGrid> blocks =
      PyramidBlocks(LevelGrid{finest, 0, 0, 1 << finest, 1 << finest, q, {}}, 1, 1);
  const int64_t memory = options.memoryBytes > 0 ? options.memoryBytes : kPyramidMemory;
  std::vector<LevelReport> reports;
  if (BlockPoints(blocks.back()).points() * kPartBytesPerPoint <= memory) {
    HeightField whole;
    if (held == nullptr) {
      whole = header;
      whole.heights = source.Read(0, 0, header.width, header.depth);
    }
    HeightField& field = held != nullptr ? *held : whole;
    LevelGrid grid = SampleFinest(field, finest, q, place.heightFactor(), options.loop);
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
    if (options.quantize) {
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
    LevelGrid cutGrid = top;
    cutGrid.heights.assign(static_cast<size_t>(cutGrid.width()) * cutGrid.depth(), 0.0f);
    for (int32_t row = 0; row < top.rows; ++row) {
      for (int32_t column = 0; column < top.columns; ++column) {
        LevelGrid own;
        const std::vector<LevelReport> part = BuildPart(
            runtime, blocks, cut, column, row, levelOptions, sample, started, done, true, own);
        AddPartReports(reports, part);
        PlaceTile(cutGrid, column, row, own.heights);
      }
    }
    if (cut > 0) {
      LevelGrid coarse = AverageDown(cutGrid, 1, 1, options.loop, BlockEdge::kInside);
      const double averaging = AveragingError(cutGrid, coarse, options.loop);
      const LevelOptions above = OptionsAt(levelOptions, finest, coarse.level);
      const std::vector<LevelReport> upper =
          BuildLevels(runtime, std::move(coarse), above, started, done);
      for (int32_t l = 0; l < cut; ++l) {
        reports[static_cast<size_t>(l)] = upper[static_cast<size_t>(l)];
      }
      reports[static_cast<size_t>(cut - 1)].averagingError = averaging;
    }
  }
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
  const std::unique_ptr<DemSource> source = HeldDem(field);
  return WriteTilesetOf(runtime, *source, &field, options, folder);
}

PyramidSummary WriteTileset(gridmesh::runtime::Runtime& runtime, DemSource& source,
                            const TilesetOptions& options, const fs::path& folder) {
  return WriteTilesetOf(runtime, source, nullptr, options, folder);
}

}  // namespace gridmesh::terrain
