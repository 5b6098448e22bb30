// The two TMS tilings of the globe that quantized-mesh readers know: the
// geographic profile (EPSG:4326; two root tiles of 180 degrees, grids
// uniform in longitude and latitude) and Web Mercator (EPSG:3857; one root
// tile, grids uniform in the spherical Mercator x and y, to 85.0511 degrees).
// Level L has (rootColumns << L) x (rootRows << L) tiles; rows here count
// from the north, TMS y from the south.
#pragma once

#include <cstdint>

namespace gridmesh::terrain {

enum class TmsProfileKind { kGeographic, kWebMercator };

// A tile's extent, degrees.
struct GeographicRectangle {
  double west = 0.0, south = 0.0, east = 0.0, north = 0.0;
};

class TmsProfile {
 public:
  explicit TmsProfile(TmsProfileKind kind) : kind_(kind) {}

  TmsProfileKind kind() const { return kind_; }
  const char* projection() const;  // "EPSG:4326" or "EPSG:3857"
  int32_t rootColumns() const { return kind_ == TmsProfileKind::kGeographic ? 2 : 1; }
  int32_t rootRows() const { return 1; }

  // Where a longitude and a latitude (degrees) fall at `level`, in tiles:
  // the column from the west and the row from the north (latitudes beyond
  // Web Mercator's limit taken at it).
  double Column(double longitude, int32_t level) const;
  double Row(double latitude, int32_t level) const;
  // The longitude of grid column `x` and the latitude of grid row `z` (from
  // the north) of `level` with `quads` quads per tile side. The same
  // arguments give the same bits, so tile sides agree with Tile().
  double Longitude(int64_t x, int32_t level, int32_t quads) const;
  double Latitude(int64_t z, int32_t level, int32_t quads) const;
  // Tile (x, y) of `level`, y in TMS order (from the south).
  GeographicRectangle Tile(int32_t level, int32_t x, int32_t y) const;

  // Degrees of longitude per cell of `level`.
  double CellDegrees(int32_t level, int32_t quads) const;
  // The ground size in metres of a cell of `level` at the equator on an
  // ellipsoid of radius a and eccentricity² e2: east-west, north-south.
  double EquatorCellEast(int32_t level, int32_t quads, double a) const;
  double EquatorCellNorth(int32_t level, int32_t quads, double a, double e2) const;
  // A cell's ground size at `latitude` over its size at the equator:
  // east-west and north-south.
  void CellScale(double latitude, double e2, double& east, double& north) const;

 private:
  TmsProfileKind kind_;
};

}  // namespace gridmesh::terrain
