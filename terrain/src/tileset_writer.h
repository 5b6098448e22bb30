// The 3D Tiles writer's pieces shared by its files: a tile's bounding
// volume and the writer of a run's tiles and tileset.json.
#pragma once

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "glb.h"
#include "gridmesh/terrain/output_file.h"
#include "gridmesh/terrain/pyramid.h"
#include "gridmesh/terrain/tileset.h"
#include "tileset_place.h"

namespace gridmesh::terrain {

inline constexpr double kEarthRadius = 6378137.0;
inline constexpr double kQuantizedSteps = 65535.0;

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
      out_.MakeFolder(std::filesystem::path("tiles") / std::to_string(g.level) /
                      std::to_string(g.column0 + c));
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

}  // namespace gridmesh::terrain
