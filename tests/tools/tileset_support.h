// A structural check of a 3D Tiles folder, of its own: tileset.json read
// with nlohmann::json, each tile's GLB with the test GLB reader and the
// Khronos validator.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "gridmesh/terrain/height_field.h"

namespace gridmesh::terrain::testing {

// West, south, east, north in radians.
struct RadianExtent {
  double west = 0.0, south = 0.0, east = 0.0, north = 0.0;
};

struct TilesetCheck {
  int tiles = 0;
  int levels = 0;
  bool regions = false;  // else boxes
};

// The JSON file at `path`, parsed.
nlohmann::json ReadJson(const std::filesystem::path& path);

// Hills of the tileset tests: 900 + 400 sin(0.09 x) cos(0.07 z) + 3 x.
HeightField Hills(int32_t width, int32_t depth);

// Checks with gtest that the folder is a 3D Tiles 1.1 tileset as written:
// asset version 1.1, refine REPLACE at the root, the files exactly
// tileset.json and the contents of its tiles, geometric errors never
// growing from a tile to its children and below the tileset's, every
// child's volume inside its parent's, each volume a region in radians
// (inside `extent` when given, within `slack` radians) or an axis-aligned
// box, every vertex of a tile's GLB inside its tile's volume, and, with
// `validate`, every GLB without an error or a warning of the Khronos
// validator.
TilesetCheck ExpectValidTileset(const std::filesystem::path& folder,
                                const std::optional<RadianExtent>& extent = std::nullopt,
                                bool validate = true);

}  // namespace gridmesh::terrain::testing
