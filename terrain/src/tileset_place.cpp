#include "tileset_place.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "gdal_module.h"

namespace gridmesh::terrain {

namespace {

// WGS 84.
constexpr double kA = 6378137.0;
constexpr double kF = 1.0 / 298.257223563;
constexpr double kE2 = kF * (2.0 - kF);
constexpr double kB = kA * (1.0 - kF);

// Geodetic longitude and latitude (radians) of an earth-centred point near
// the surface, by Bowring's formula (well under a millimetre off there).
void Geodetic(const double p[3], double& longitude, double& latitude) {
  const double ep2 = (kA * kA - kB * kB) / (kB * kB);
  const double r = std::hypot(p[0], p[1]);
  const double theta = std::atan2(p[2] * kA, r * kB);
  const double s = std::sin(theta), c = std::cos(theta);
  longitude = std::atan2(p[1], p[0]);
  latitude = std::atan2(p[2] + ep2 * kB * s * s * s, r - kE2 * kA * c * c * c);
}

// East, north and up at a longitude and latitude, in ECEF.
std::array<double, 9> LocalAxes(double longitude, double latitude) {
  const double sl = std::sin(longitude), cl = std::cos(longitude);
  const double sp = std::sin(latitude), cp = std::cos(latitude);
  return {-sl, cl, 0.0, -sp * cl, -sp * sl, cp, cp * cl, cp * sl, sp};
}

}  // namespace

// One transformation per worker: PROJ's are not to be shared between
// threads.
struct TilesetPlace::Transforms {
  std::vector<std::unique_ptr<CrsTransform>> each;
};

TilesetPlace::TilesetPlace(const HeightField& field, GridMeshFloat3 scale, int workers) {
  const std::optional<Georeference>& g = field.georeference;
  onEllipsoid_ = g && g->geoTransform && !g->crsDefinition.empty();
  if (!onEllipsoid_) {
    cellX_ = scale.x;
    cellZ_ = scale.z;
    heightFactor_ = scale.y;
    return;
  }
  cellX_ = g->cellX;
  cellZ_ = g->cellZ;
  t_ = *g->geoTransform;
  geographic_ = g->geographic;
  transforms_ = std::make_unique<Transforms>();
  transforms_->each = Gdal("to place the DEM on WGS 84 through PROJ")
                          .CrsTransforms(g->crsDefinition, "EPSG:4978", workers);
  if (transforms_->each.empty()) {
    throw InputError("PROJ finds no way from the DEM's CRS (" + g->crs +
                     ") to WGS 84's earth-centred frame (EPSG:4978), where 3D Tiles stand; "
                     "warp it to an Earth CRS, e.g. gdalwarp -t_srs EPSG:4326, or drop its CRS");
  }
  // The root frame: east-north-up at the DEM's centre, on the ellipsoid.
  const double cx = 0.5 * (field.width - 1), cz = 0.5 * (field.depth - 1);
  double centre[3] = {t_[0] + (cx + 0.5) * t_[1], t_[3] + (cz + 0.5) * t_[5], 0.0};
  double north[3] = {centre[0], centre[1] - 0.5 * t_[5], 0.0};  // half a cell up the grid
  CrsTransform& first = *transforms_->each[0];
  if (!first.Apply(centre[0], centre[1], centre[2]) || !first.Apply(north[0], north[1], north[2])) {
    throw InputError(
        "PROJ cannot place the DEM's centre on WGS 84; check its CRS and "
        "geotransform (gdalinfo)");
  }
  origin_ = {centre[0], centre[1], centre[2]};
  double longitude = 0.0, latitude = 0.0;
  Geodetic(centre, longitude, latitude);
  axes_ = LocalAxes(longitude, latitude);
  centreCos_ = std::cos(latitude);
  // Grid north against true north, at the centre: the angle a projected
  // grid turns by (0 for a geographic one).
  double de = 0.0, dn = 0.0;
  for (int k = 0; k < 3; ++k) {
    de += (north[k] - centre[k]) * axes_[k];
    dn += (north[k] - centre[k]) * axes_[3 + k];
  }
  convergence_ = std::atan2(de, dn);
}

TilesetPlace::~TilesetPlace() = default;

PlacedPoint TilesetPlace::Place(double fx, double fz, double h, int worker) const {
  PlacedPoint p;
  if (!onEllipsoid_) {
    p.frame = {fx * cellX_, -fz * cellZ_, h};
    return p;
  }
  double e[3] = {t_[0] + (fx + 0.5) * t_[1], t_[3] + (fz + 0.5) * t_[5], h};
  if (!transforms_->each[static_cast<size_t>(worker)]->Apply(e[0], e[1], e[2]) ||
      !std::isfinite(e[0]) || !std::isfinite(e[1]) || !std::isfinite(e[2])) {
    throw InputError("PROJ cannot place the DEM's point at column " + std::to_string(fx) +
                     ", row " + std::to_string(fz) +
                     " on WGS 84; check its CRS and geotransform (gdalinfo)");
  }
  Geodetic(e, p.longitude, p.latitude);
  const double d[3] = {e[0] - origin_[0], e[1] - origin_[1], e[2] - origin_[2]};
  for (int r = 0; r < 3; ++r) {
    p.frame[static_cast<size_t>(r)] =
        d[0] * axes_[3 * r] + d[1] * axes_[3 * r + 1] + d[2] * axes_[3 * r + 2];
  }
  return p;
}

std::array<double, 3> TilesetPlace::Normal(const GridMeshFloat3& n, const PlacedPoint& at) const {
  double x = n.x, y = n.y, z = n.z;
  if (!onEllipsoid_) {
    const double length = std::sqrt(x * x + y * y + z * z);
    return {x / length, -z / length, y / length};
  }
  // A geographic grid's cells narrow with the latitude's cosine; the job
  // took the centre's.
  if (geographic_) x *= centreCos_ / std::max(1e-6, std::cos(at.latitude));
  const double length = std::sqrt(x * x + y * y + z * z);
  x /= length;
  y /= length;
  z /= length;
  // Grid east and grid north turned by the convergence, then east-north-up
  // at the point into ECEF and into the root frame.
  const double sg = std::sin(convergence_), cg = std::cos(convergence_);
  const double east = x * cg - z * sg, north = -x * sg - z * cg;
  const std::array<double, 9> local = LocalAxes(at.longitude, at.latitude);
  double ecef[3];
  for (int k = 0; k < 3; ++k) ecef[k] = east * local[k] + north * local[3 + k] + y * local[6 + k];
  std::array<double, 3> out{};
  for (int r = 0; r < 3; ++r) {
    out[static_cast<size_t>(r)] =
        ecef[0] * axes_[3 * r] + ecef[1] * axes_[3 * r + 1] + ecef[2] * axes_[3 * r + 2];
  }
  return out;
}

std::array<double, 16> TilesetPlace::RootTransform() const {
  if (!onEllipsoid_) return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  return {axes_[0], axes_[1], axes_[2], 0.0, axes_[3],   axes_[4],   axes_[5],   0.0,
          axes_[6], axes_[7], axes_[8], 0.0, origin_[0], origin_[1], origin_[2], 1.0};
}

}  // namespace gridmesh::terrain
