// quantized-mesh-1.0 terrain tiles, as CesiumJS reads them, and their
// layer.json.
//
// A tile file holds, little-endian: the 88-byte header (centre, lowest and
// highest height, bounding sphere, horizon occlusion point); the vertices'
// u, v and height, each quantised to 0 ... 32767 by rounding and written as
// zig-zag deltas; the triangles as high-water-mark codes (16-bit indices, or
// 32-bit after 4-byte padding when there are more than 65536 vertices); the
// west, south, east and north edge lists (u = 0, v = 0, u = 32767,
// v = 32767, in the order south to north, east to west, north to south,
// west to east); then the extensions: oct-encoded vertex normals (id 1) and
// metadata (id 4). Skirts are not stored: readers build them from the edge
// lists.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "gridmesh/gridmesh.h"
#include "gridmesh/terrain/tms_profile.h"

namespace gridmesh::terrain {

inline constexpr int32_t kQuantizedMax = 32767;

// An ellipsoid of revolution, metres.
struct Ellipsoid {
  double equatorialRadius = 6378137.0;
  double polarRadius = 6356752.3142451793;  // WGS 84
};

// Earth-centred, earth-fixed position of longitude and latitude (degrees)
// and height above the ellipsoid.
void ToEcef(double longitude, double latitude, double height, const Ellipsoid& ellipsoid,
            double ecef[3]);

// One tile to encode. Vertices are u, v (0 ... 32767 across the rectangle,
// west to east and south to north) and height; triangles run
// counter-clockwise seen from above.
struct QuantizedTileInput {
  GeographicRectangle rectangle;
  std::span<const uint16_t> u, v;
  std::span<const double> heights;  // metres above the ellipsoid
  std::span<const uint32_t> indices;
  // Unit normals in the earth-centred frame, one per vertex; empty: no
  // normals extension.
  std::span<const GridMeshFloat3> normals;
  // The height quantum shared by the tiles of a level: the tile's heights
  // are written as k * heightStep, so that tiles meeting at an edge decode
  // its heights alike: HeightStep of the level's tiles. 0: the tile's own
  // range in 32767 steps.
  double heightStep = 0.0;
  std::string metadata;  // JSON of the metadata extension; empty: none
};

// The tile file's bytes. Vertices are renumbered in order of first use, as
// the high-water-mark code needs. Throws std::invalid_argument when a
// height does not fit heightStep.
std::vector<uint8_t> EncodeQuantizedMesh(const QuantizedTileInput& tile,
                                         const Ellipsoid& ellipsoid = {});

// The height step for tiles whose height ranges reach `range` and whose
// heights reach `magnitude` either side of 0: the smallest power of two at
// least range / 32766, at least 2^-10 m, and at least magnitude / 2^23, so
// that every multiple of it a header holds is exact in float.
double HeightStep(double range, double magnitude = 0.0);

// Two bytes of an oct-encoded unit vector, as CesiumJS decodes them.
void OctEncode(const GridMeshFloat3& normal, uint8_t out[2]);

// The horizon occlusion point of `points` (earth-centred) seen in the
// direction of `direction`, in the ellipsoid's scaled space (the point
// divided by the radii): CesiumJS culls the tile when it is below the
// horizon. Always outside the ellipsoid; a tile too wide for one (spanning
// the horizon from every point of that direction) gets a point 1000 radii
// out, which no horizon hides from the tile's side.
void HorizonOcclusionPoint(std::span<const double> points, const double direction[3],
                           const Ellipsoid& ellipsoid, double out[3]);

// gzip bytes (deflate, level 6), the same bytes for the same input.
std::vector<uint8_t> Gzip(std::span<const uint8_t> bytes);

// Tiles of one level in TMS numbering: x from startX to endX, y from startY
// to endY, both ends included.
struct TileRange {
  int32_t startX = 0, startY = 0, endX = 0, endY = 0;
};

// layer.json of a quantized-mesh folder: tilejson 2.1.0, TMS
// "{z}/{x}/{y}.terrain", the profile's projection, the bounds (degrees) of
// the data, the extensions the tiles carry, and available[level] the tiles
// written.
std::string QuantizedLayerJson(const TmsProfile& profile, const GeographicRectangle& bounds,
                               std::span<const TileRange> available);

// The metadata extension's JSON: the available children of a tile.
std::string ChildAvailabilityJson(const TileRange* children);

}  // namespace gridmesh::terrain
