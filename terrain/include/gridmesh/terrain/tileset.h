// A DEM's level-of-detail pyramid as 3D Tiles 1.1: tileset.json and one
// GLB per tile.
//
// The quadtree lies on the DEM's own grid: the finest level L has 2^L x 2^L
// tiles of `tileQuads` quads a side spread over the DEM's extent (its own
// points when the DEM has 2^L tileQuads + 1 of them a side, else sampled
// bilinearly, cells no larger than the DEM's), each coarser level averaged
// down (AverageDown) and meshed within twice its child's bound, as in
// BuildLevels. A DEM with a CRS and a geotransform stands on the WGS 84
// ellipsoid (TilesetPlace: ECEF through PROJ, regions in radians); any
// other keeps its grid's frame (boxes).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "gridmesh/runtime.h"
#include "gridmesh/terrain/height_field.h"
#include "gridmesh/terrain/parallel.h"
#include "gridmesh/terrain/pyramid.h"

namespace gridmesh::terrain {

struct TilesetOptions {
  // 0: as many as make the finest level's cell no larger than the DEM's.
  int32_t levels = 0;
  // The finest level's bound (metres; off the ellipsoid, grid units times
  // the height factor); default: kPyramidErrorFraction of its smaller cell.
  std::optional<double> maxError;
  // A DEM off the ellipsoid: cell along x, height factor, cell along z.
  GridMeshFloat3 scale{1.0f, 1.0f, 1.0f};
  // Called as each tile is written, with the tiles written so far and the
  // total, on the worker that wrote it (one call at a time).
  std::function<void(int64_t written, int64_t total)> progress;
  // KHR_mesh_quantization: positions on a grid of steps shared by each
  // level's tiles (up to half a step off, about 1/87000 of a tile's side
  // across and 1/65000 of the DEM's height range up), normals and texture
  // coordinates in 16 bits.
  bool quantize = false;
  // EXT_meshopt_compression: every part of a tile encoded with meshopt
  // (with quantize or without); readers must decode it.
  bool meshopt = false;
  // 3D Tiles 1.1 implicit tiling: the root tile names the quadtree and its
  // subtree files (subtrees/L/X/Y.subtree) instead of listing every tile;
  // the tiles' volumes are halves of the root's and their geometric errors
  // halve per level from the root's, chosen so that no level's falls below
  // its measured error. The tiles' files are the same. For a DEM with no CRS
  // or in longitude and latitude (a projected grid's tiles are not halves
  // of a region).
  bool implicit = false;
  // Levels per subtree of implicit tiling; 0: SubtreeLevels of the levels.
  int32_t subtreeLevels = 0;
  int32_t tileQuads = kPyramidTileQuads;
  // What one part of a windowed build may hold; 0: kPyramidMemory. A
  // pyramid whose finest level needs more is built part by part from
  // windows of the DEM, with the same tiles.
  int64_t memoryBytes = 0;
  ParallelLoop loop;
};

// Writes the pyramid of `field` into `folder` (absent or empty; it appears
// only when complete): tileset.json and tiles/L/X/Y.glb, x from the west and
// y from the south, and with `implicit` subtrees/L/X/Y.subtree. The field's heights are taken
// (moved from when the grid is the DEM's own). Throws InputError for a DEM it cannot place or tile.
PyramidSummary WriteTileset(gridmesh::runtime::Runtime& runtime, HeightField field,
                            const TilesetOptions& options, const std::filesystem::path& folder);

// The same pyramid of a DEM read window by window.
PyramidSummary WriteTileset(gridmesh::runtime::Runtime& runtime, DemSource& source,
                            const TilesetOptions& options, const std::filesystem::path& folder);

}  // namespace gridmesh::terrain
