// Where a GDAL raster lies and what its cells measure, in metres.
#include <cpl_conv.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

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

// Whether a geotransform without a CRS reads as degrees: cells of at most
// a tenth of a degree (11 km), the whole raster inside longitudes -180 to
// 360 and latitudes -90 to 90. A projected grid in metres fits that only
// if it has cells of 10 cm or less and lies within about 100 m of its
// origin.
bool LooksGeographic(const double* transform, GDALDatasetH dataset) {
  const double width = GDALGetRasterXSize(dataset), depth = GDALGetRasterYSize(dataset);
  const double x0 = transform[0], x1 = transform[0] + transform[1] * width;
  const double y0 = transform[3], y1 = transform[3] + transform[5] * depth;
  const auto inside = [](double a, double b, double low, double high) {
    return std::min(a, b) >= low && std::max(a, b) <= high;
  };
  return std::fabs(transform[1]) <= 0.1 && std::fabs(transform[5]) <= 0.1 &&
         inside(x0, x1, -180.0, 360.0) && inside(y0, y1, -90.0, 90.0);
}

// One scale at the centre latitude makes the cells too wide towards the
// pole and too narrow towards the equator: past 1 % at either edge, warns
// and names a local projected CRS to warp to (the UTM zone of the centre
// on Earth).
void WarnOfLatitudeSpan(const double* transform, const RasterPart& part, OGRSpatialReferenceH srs,
                        double centreAlongLongitude, const std::string& name, HeightField& field) {
  const Window& window = part.window;
  const double top = transform[3] + transform[5] * static_cast<double>(window.z);
  const double bottom = transform[3] + transform[5] * static_cast<double>(window.z + window.depth);
  const double semiMajor = OSRGetSemiMajor(srs, nullptr);
  double worst = 0.0;
  for (const double edge : {top, bottom}) {
    double alongLatitude = 0, alongLongitude = 0;
    MetresPerDegree(std::clamp(edge, -90.0, 90.0), semiMajor, OSRGetInvFlattening(srs, nullptr),
                    alongLatitude, alongLongitude);
    worst = std::max(worst, std::fabs(alongLongitude / centreAlongLongitude - 1.0));
  }
  if (!(worst > 0.01)) return;
  const double centre = (top + bottom) / 2.0;
  const double longitude = transform[0] + transform[1] * (static_cast<double>(window.x) +
                                                          static_cast<double>(window.width) / 2.0);
  const std::optional<int> zone = UtmZoneEpsg(srs, longitude, centre);
  const std::string target =
      zone ? "a local projected CRS, e.g. gdalwarp -t_srs EPSG:" + std::to_string(*zone) + " " +
                 name + " local.tif, or read it warped with --reproject utm"
           : "a local projected CRS with gdalwarp -t_srs, or read it warped with --reproject "
             "and that CRS";
  char text[160];
  std::snprintf(text, sizeof text,
                ": spans latitudes %.2f to %.2f, so one scale at the centre latitude makes cell "
                "widths up to %.1f %% off at its edges; ",
                std::min(top, bottom), std::max(top, bottom), 100.0 * worst);
  field.warnings.push_back(Quoted(name) + text + "for true widths, warp it to " + target);
}

// The CRS as "AUTHORITY:CODE", else as one line of WKT2.
std::string CrsDefinition(OGRSpatialReferenceH srs) {
  const char* authority = OSRGetAuthorityName(srs, nullptr);
  const char* code = OSRGetAuthorityCode(srs, nullptr);
  if (authority != nullptr && code != nullptr) return std::string(authority) + ":" + code;
  char* wkt = nullptr;
  const char* const options[] = {"FORMAT=WKT2_2019", "MULTILINE=NO", nullptr};
  std::string text;
  if (OSRExportToWktEx(srs, &wkt, options) == OGRERR_NONE && wkt != nullptr) text = wkt;
  CPLFree(wkt);
  return text;
}

// The geotransform of the grid made of `part`: its window's corner, cells
// of the window's span over the grid's points, turned north-up and
// east-right as the reader turns the heights.
std::array<double, 6> GridGeoTransform(const double* t, const RasterPart& part) {
  const Window& window = part.window;
  const double stepX = t[1] * static_cast<double>(window.width) / static_cast<double>(part.width);
  const double stepY = t[5] * static_cast<double>(window.depth) / static_cast<double>(part.depth);
  double x0 = t[0] + t[1] * static_cast<double>(window.x);
  double y0 = t[3] + t[5] * static_cast<double>(window.z);
  if (stepX < 0.0) x0 += stepX * static_cast<double>(part.width);
  if (stepY > 0.0) y0 += stepY * static_cast<double>(part.depth);
  return {x0, std::fabs(stepX), 0.0, y0, 0.0, -std::fabs(stepY)};
}

}  // namespace

std::optional<int> UtmZoneEpsg(OGRSpatialReferenceH srs, double longitude, double latitude) {
  const double semiMajor = OSRGetSemiMajor(srs, nullptr);
  if (!(semiMajor > 6.37e6 && semiMajor < 6.38e6)) return std::nullopt;
  longitude = std::fmod(std::fmod(longitude + 180.0, 360.0) + 360.0, 360.0);  // 0 at -180
  const int zone = std::clamp(static_cast<int>(longitude / 6.0) + 1, 1, 60);
  return (latitude >= 0.0 ? 32600 : 32700) + zone;
}

GeoTransform ReadGeoreference(GDALDatasetH dataset, const RasterPart& part, const std::string& name,
                              HeightField& field, bool warnOfSpan) {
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
  if (srs != nullptr) georeference.crsDefinition = CrsDefinition(srs);
  if (geo.present) georeference.geoTransform = GridGeoTransform(transform, part);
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
    if (warnOfSpan) WarnOfLatitudeSpan(transform, part, srs, alongLongitude, name, field);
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
  if (srs == nullptr && geo.present && LooksGeographic(transform, dataset)) {
    char cells[64];
    std::snprintf(cells, sizeof cells, "%g x %g", std::fabs(transform[1]), std::fabs(transform[5]));
    field.warnings.push_back(
        Quoted(name) + ": no CRS, and its geotransform looks like degrees (cells of " + cells +
        " inside longitude and latitude bounds), taken as metres; set the CRS, e.g. gdal_edit.py "
        "-a_srs EPSG:4326 " +
        name + ", or give the cells in metres with --scale X,Y,Z");
  }
  return geo;
}

}  // namespace gridmesh::terrain
