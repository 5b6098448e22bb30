// The 3D Tiles writer: every level's tiles as GLB files through the one GLB
// builder, their bounding volumes, and tileset.json with the quadtree.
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
#include "tileset_writer.h"
#include "writer_support.h"

namespace gridmesh::terrain {

namespace {

namespace fs = std::filesystem;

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

}  // namespace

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

namespace {

// The meshopt encoding of `count` elements of `stride` bytes (ATTRIBUTES).
template <typename T>
std::vector<uint8_t> EncodeAttributes(const std::vector<T>& values) {
  std::vector<uint8_t> out(meshopt_encodeVertexBufferBound(values.size(), sizeof(T)));
  out.resize(
      meshopt_encodeVertexBuffer(out.data(), out.size(), values.data(), values.size(), sizeof(T)));
  return out;
}

}  // namespace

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

}  // namespace gridmesh::terrain
