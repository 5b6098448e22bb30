// Where a GDAL raster lies and what its cells measure, in metres.
#include <ogr_srs_api.h>

#include <cmath>

#include "gdal_support.h"
#include "gridmesh/terrain/text.h"

namespace gridmesh::terrain {

namespace {

// Metres per degree of latitude and of longitude at `latitude` (degrees) on
// an ellipsoid: its semi-major axis and inverse flattening (0: a sphere).
void MetresPerDegree(double latitude, double semiMajor, double inverseFlattening,
                     double& alongLatitude, double& alongLongitude) {
  const double f = inverseFlattening > 0.0 ? 1.0 / inverseFlattening : 0.0;
  const double e2 = f * (2.0 - f);
  constexpr double kPi = 3.14159265358979323846;
  const double phi = latitude * kPi / 180.0;
  const double s = std::sin(phi);
  const double w = std::sqrt(1.0 - e2 * s * s);
  alongLatitude = kPi / 180.0 * semiMajor * (1.0 - e2) / (w * w * w);
  alongLongitude = kPi / 180.0 * semiMajor * std::cos(phi) / w;
}

// "WGS 84 (EPSG:4326)", or its name alone.
std::string CrsName(OGRSpatialReferenceH srs) {
  const char* name = OSRGetName(srs);
  std::string text = name != nullptr ? OneLine(name) : "unnamed CRS";
  const char* authority = OSRGetAuthorityName(srs, nullptr);
  const char* code = OSRGetAuthorityCode(srs, nullptr);
  if (authority != nullptr && code != nullptr) {
    text += std::string(" (") + authority + ":" + code + ")";
  }
  return text;
}

}  // namespace

GeoTransform ReadGeoreference(GDALDatasetH dataset, const RasterPart& part, const std::string& name,
                              HeightField& field) {
  GeoTransform geo;
  double* transform = geo.t;
  geo.present = GDALGetGeoTransform(dataset, transform) == CE_None;
  OGRSpatialReferenceH srs = GDALGetSpatialRef(dataset);
  if (geo.present && (transform[2] != 0.0 || transform[4] != 0.0)) {
    throw InputError(Quoted(name) +
                     ": the raster is rotated or sheared (its geotransform is not north-up); "
                     "warp it first, e.g. gdalwarp -dstalpha " +
                     name + " north-up.tif, and mesh that");
  }
  if (!geo.present && srs == nullptr) return geo;
  const Window& window = part.window;
  Georeference georeference;
  const double cellX =
      std::fabs(transform[1]) * static_cast<double>(window.width) / static_cast<double>(part.width);
  const double cellZ =
      std::fabs(transform[5]) * static_cast<double>(window.depth) / static_cast<double>(part.depth);
  georeference.crs = srs != nullptr ? CrsName(srs) : "none";
  if (srs != nullptr && OSRIsGeographic(srs)) {
    const double centre = transform[3] + transform[5] * (static_cast<double>(window.z) +
                                                         static_cast<double>(window.depth) / 2.0);
    double alongLatitude = 0, alongLongitude = 0;
    // On the CRS's own ellipsoid: WGS 84 or GRS 80 on Earth, a sphere of
    // 3396 km for Mars.
    MetresPerDegree(centre, OSRGetSemiMajor(srs, nullptr), OSRGetInvFlattening(srs, nullptr),
                    alongLatitude, alongLongitude);
    georeference.cellX = cellX * alongLongitude;
    georeference.cellZ = cellZ * alongLatitude;
    georeference.geographic = true;
  } else {
    const double unit = srs != nullptr ? OSRGetLinearUnits(srs, nullptr) : 1.0;
    georeference.cellX = cellX * unit;
    georeference.cellZ = cellZ * unit;
  }
  if (!(georeference.cellX > 0.0) || !(georeference.cellZ > 0.0) ||
      !std::isfinite(georeference.cellX) || !std::isfinite(georeference.cellZ)) {
    throw InputError(Quoted(name) +
                     ": its geotransform gives no usable cell size; give one "
                     "with --scale X,Y,Z");
  }
  field.georeference = georeference;
  return geo;
}

}  // namespace gridmesh::terrain
