// Where the points of a 3D Tiles pyramid lie: in the root tile's frame, x
// east, y north, z up. A DEM with a CRS and a geotransform stands on the
// WGS 84 ellipsoid: its points go through PROJ (GDAL's OGR) to the
// earth-centred frame (EPSG:4978), heights taken as ellipsoidal, and the
// root frame is east-north-up at the DEM's centre, which the root tile's
// transform places in ECEF. Any other grid keeps its own frame: columns
// times the cell along x, rows times the cell towards -y, heights along z.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "gridmesh/gridmesh.h"
#include "gridmesh/terrain/height_field.h"

namespace gridmesh::terrain {

struct PlacedPoint {
  std::array<double, 3> frame{};  // the root frame, z up
  double longitude = 0.0;         // radians, on the ellipsoid only
  double latitude = 0.0;          // radians, on the ellipsoid only
};

class TilesetPlace {
 public:
  // `scale`: cell along x, height factor, cell along z, for a grid off the
  // ellipsoid. `workers`: the callers that may place points at once, each
  // with its own index. Throws InputError when PROJ finds no way from the
  // DEM's CRS to WGS 84.
  TilesetPlace(const HeightField& field, GridMeshFloat3 scale, int workers);
  ~TilesetPlace();
  TilesetPlace(const TilesetPlace&) = delete;
  TilesetPlace& operator=(const TilesetPlace&) = delete;

  bool onEllipsoid() const { return onEllipsoid_; }
  // On the ellipsoid: whether the DEM's CRS is in longitude and latitude.
  bool geographic() const { return geographic_; }
  // Metres (or grid units) from one DEM point to the next along x and z.
  double cellX() const { return cellX_; }
  double cellZ() const { return cellZ_; }
  // The DEM's point at column fx and row fz (fractional) with height h
  // (metres; off the ellipsoid, times the height factor already).
  PlacedPoint Place(double fx, double fz, double h, int worker) const;
  // The job's normal at `at` (x along the grid's columns, y up, z along its
  // rows), made over cells of cellX() x cellZ(), in the root frame.
  std::array<double, 3> Normal(const GridMeshFloat3& n, const PlacedPoint& at) const;
  // The root tile's transform, column-major: east-north-up at the DEM's
  // centre to ECEF; the identity off the ellipsoid.
  std::array<double, 16> RootTransform() const;
  // The factor of the heights: --scale's Y off the ellipsoid, 1 on it.
  double heightFactor() const { return heightFactor_; }

 private:
  struct Transforms;
  bool onEllipsoid_ = false;
  double cellX_ = 1.0, cellZ_ = 1.0, heightFactor_ = 1.0;
  std::array<double, 6> t_{};       // the grid's geotransform
  std::array<double, 3> origin_{};  // ECEF of the root frame's origin
  std::array<double, 9> axes_{};    // east, north, up at the origin, in ECEF
  double convergence_ = 0.0;        // grid north's angle east of true north
  double centreCos_ = 1.0;          // cos of the centre latitude (geographic CRS)
  bool geographic_ = false;
  std::unique_ptr<Transforms> transforms_;
};

}  // namespace gridmesh::terrain
