#include "gridmesh/terrain/tms_profile.h"

#include <algorithm>
#include <cmath>

namespace gridmesh::terrain {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegrees = kPi / 180.0;
// Web Mercator's latitude limit, where y reaches pi: atan(sinh(pi)).
const double kMercatorLimit = std::atan(std::sinh(kPi)) / kDegrees;

}  // namespace

const char* TmsProfile::projection() const {
  return kind_ == TmsProfileKind::kGeographic ? "EPSG:4326" : "EPSG:3857";
}

double TmsProfile::Column(double longitude, int32_t level) const {
  const double span = kind_ == TmsProfileKind::kGeographic ? 180.0 : 360.0;
  return (longitude + 180.0) / span * std::ldexp(1.0, level);
}

double TmsProfile::Row(double latitude, int32_t level) const {
  if (kind_ == TmsProfileKind::kGeographic)
    return (90.0 - latitude) / 180.0 * std::ldexp(1.0, level);
  const double phi = std::clamp(latitude, -kMercatorLimit, kMercatorLimit) * kDegrees;
  const double y = std::log(std::tan(0.25 * kPi + 0.5 * phi));  // -pi ... pi
  return (kPi - y) / (2.0 * kPi) * std::ldexp(1.0, level);
}

double TmsProfile::Longitude(int64_t x, int32_t level, int32_t quads) const {
  // x / (2^level quads) is exact: quads is a power of two.
  const double t = static_cast<double>(x) / (std::ldexp(1.0, level) * quads);
  return -180.0 + t * (kind_ == TmsProfileKind::kGeographic ? 180.0 : 360.0);
}

double TmsProfile::Latitude(int64_t z, int32_t level, int32_t quads) const {
  const double t = static_cast<double>(z) / (std::ldexp(1.0, level) * quads);
  if (kind_ == TmsProfileKind::kGeographic) return 90.0 - t * 180.0;
  if (t == 0.0) return kMercatorLimit;
  if (t == 1.0) return -kMercatorLimit;
  return std::atan(std::sinh(kPi * (1.0 - 2.0 * t))) / kDegrees;
}

GeographicRectangle TmsProfile::Tile(int32_t level, int32_t x, int32_t y) const {
  const int32_t row = (1 << level) - 1 - y;
  return {Longitude(x, level, 1), Latitude(row + 1, level, 1), Longitude(x + 1, level, 1),
          Latitude(row, level, 1)};
}

double TmsProfile::CellDegrees(int32_t level, int32_t quads) const {
  const double span = kind_ == TmsProfileKind::kGeographic ? 180.0 : 360.0;
  return span / (std::ldexp(1.0, level) * quads);
}

double TmsProfile::EquatorCellEast(int32_t level, int32_t quads, double a) const {
  return a * kDegrees * CellDegrees(level, quads);
}

double TmsProfile::EquatorCellNorth(int32_t level, int32_t quads, double a, double e2) const {
  // The meridian's radius of curvature at the equator is a (1 - e²); a
  // Mercator cell is as tall as it is wide in y there.
  return (1.0 - e2) * EquatorCellEast(level, quads, a);
}

void TmsProfile::CellScale(double latitude, double e2, double& east, double& north) const {
  const double phi = latitude * kDegrees;
  const double s = std::sin(phi), c = std::cos(phi);
  const double w = std::sqrt(1.0 - e2 * s * s);
  // A degree (or Mercator unit) of longitude spans N(phi) cos(phi) of ground,
  // a degree of latitude M(phi), a Mercator unit of y M(phi) cos(phi); at
  // the equator N = a and M = a (1 - e²).
  east = c / w;
  north = 1.0 / (w * w * w);
  if (kind_ == TmsProfileKind::kWebMercator) north *= c;
}

}  // namespace gridmesh::terrain
