// 3D Tiles 1.1 implicit tiling of a pyramid: the implicit root tile of
// tileset.json and the subtree files (binary format) that say which tiles
// exist.
//
// Tiles are named by level, x from the west and y from the south, as the
// explicit tileset's files are (tiles/L/X/Y.glb); subtrees likewise
// (subtrees/L/X/Y.subtree, at the levels 0, S, 2 S, ... of S levels each).
// Availability is a bit per tile, levels one after the other, each level in
// Morton order (x in the lower bit of each pair), least significant bit
// first; a bitstream whose bits are all alike is written as a constant.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gridmesh/terrain/output_file.h"

namespace gridmesh::terrain {

// Levels per subtree: at most kMaxSubtreeLevels, the pyramid's levels
// spread evenly over the fewest subtree layers, so that the deepest layer
// holds nearly as many levels as the others.
inline constexpr int32_t kMaxSubtreeLevels = 6;
int32_t SubtreeLevels(int32_t levels);

// Whether tile (level, x, y) exists; a tile exists only where its parent does.
using TileExists = std::function<bool(int32_t level, int32_t x, int32_t y)>;

// The subtree rooted at tile (level, x, y), `subtreeLevels` deep, of a
// tree of `levels` levels: tile and content availability (every tile has
// content) and the availability of the child subtrees below its deepest
// level, as the subtree binary format: a 24-byte header ("subt", version 1,
// the chunks' lengths), the JSON chunk padded with spaces to 8 bytes, the
// binary chunk of bitstreams, each at a multiple of 8 bytes, padded with
// zeros to 8 bytes.
std::vector<uint8_t> EncodeSubtree(const TileExists& exists, int32_t levels, int32_t subtreeLevels,
                                   int32_t level, int32_t x, int32_t y);

// Writes the subtree of every subtree root that exists into `out`
// (subtrees/L/X/Y.subtree); returns the bytes written.
int64_t WriteSubtrees(OutputFolder& out, const TileExists& exists, int32_t levels,
                      int32_t subtreeLevels);

// The geometric error of the implicit root such that each level's implied
// error, root / 2^level, is at least that level's measured error
// (`errors`, coarsest first).
double ImplicitRootError(const std::vector<double>& errors);

// The implicit root tile: `volume` (the root's region or box, holding every
// tile), `geometricError`, the content and subtree templates and
// implicitTiling (QUADTREE, `levels` available, `subtreeLevels`).
nlohmann::json ImplicitRoot(nlohmann::json volume, double geometricError, int32_t levels,
                            int32_t subtreeLevels);

}  // namespace gridmesh::terrain
