// Rasters through GDAL: georeferencing, units, nodata, windows and resampling.
#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gridmesh/terrain/inputs.h"
#include "gridmesh/terrain/text.h"
#include "readers.h"

namespace gridmesh::terrain {

namespace {

// GDAL's own messages go to its last-error slot, not to stderr; ours name
// the file and say what to do.
void SetUpGdal() {
  static std::once_flag once;
  std::call_once(once, [] {
    GDALAllRegister();
    CPLSetErrorHandler(CPLQuietErrorHandler);
  });
}

// GDAL_NUM_THREADS for what this thread opens while it lives, unless the user
// set it: GeoTIFF then decodes its blocks (DEFLATE, LZW, ...) on that many
// threads, about three times as fast for a 4097x4097 tiled DEFLATE file.
class DecodeThreads {
 public:
  explicit DecodeThreads(int32_t threads) {
    if (CPLGetConfigOption("GDAL_NUM_THREADS", nullptr) != nullptr) return;
    set_ = true;
    CPLSetThreadLocalConfigOption("GDAL_NUM_THREADS", std::to_string(std::max(1, threads)).c_str());
  }
  ~DecodeThreads() {
    if (set_) CPLSetThreadLocalConfigOption("GDAL_NUM_THREADS", nullptr);
  }
  DecodeThreads(const DecodeThreads&) = delete;
  DecodeThreads& operator=(const DecodeThreads&) = delete;

 private:
  bool set_ = false;
};

std::string LastGdalError() {
  const char* message = CPLGetLastErrorMsg();
  return message != nullptr && *message != '\0' ? message : "no reason given";
}

struct DatasetCloser {
  void operator()(void* dataset) const { GDALClose(dataset); }
};
using Dataset = std::unique_ptr<void, DatasetCloser>;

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
  std::string text = name != nullptr ? name : "unnamed CRS";
  const char* authority = OSRGetAuthorityName(srs, nullptr);
  const char* code = OSRGetAuthorityCode(srs, nullptr);
  if (authority != nullptr && code != nullptr) {
    text += std::string(" (") + authority + ":" + code + ")";
  }
  return text;
}

// Metres per unit of the band's heights: 1 unless the file says feet.
double HeightUnitInMetres(GDALRasterBandH band) {
  const char* type = GDALGetRasterUnitType(band);
  const std::string unit = LowerCase(type != nullptr ? type : "");
  if (unit == "ft" || unit == "foot" || unit == "feet" || unit == "international foot") {
    return 0.3048;
  }
  if (unit == "us-ft" || unit == "us survey foot" || unit == "ftus") return 1200.0 / 3937.0;
  return 1.0;
}

// Mirrors the columns (x becomes width - 1 - x), heights and quad mask alike.
void FlipColumns(HeightField& field) {
  const auto w = static_cast<ptrdiff_t>(field.width);
  for (ptrdiff_t z = 0; z < field.depth; ++z) {
    std::reverse(field.heights.begin() + z * w, field.heights.begin() + (z + 1) * w);
  }
  if (!field.quadMask.empty()) {
    for (ptrdiff_t z = 0; z + 1 < field.depth; ++z) {
      std::reverse(field.quadMask.begin() + z * (w - 1),
                   field.quadMask.begin() + (z + 1) * (w - 1));
    }
  }
}

}  // namespace

std::vector<std::filesystem::path> GdalDatasetFiles(const std::filesystem::path& path) {
  SetUpGdal();
  std::vector<std::filesystem::path> files;
  Dataset dataset(GDALOpenEx(path.string().c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr,
                             nullptr, nullptr));
  if (!dataset) return files;
  char** list = GDALGetFileList(dataset.get());
  for (char** f = list; f != nullptr && *f != nullptr; ++f) files.emplace_back(*f);
  CSLDestroy(list);
  return files;
}

HeightField ReadGdalHeights(const std::filesystem::path& path, const InputOptions& options) {
  SetUpGdal();
  const DecodeThreads decodeThreads(options.loop.workers());
  const std::string name = path.string();
  CPLErrorReset();
  Dataset dataset(
      GDALOpenEx(name.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
  if (!dataset) {
    // GDAL takes an SRTM tile by its name (N46E008.hgt); a renamed one is
    // read as plain samples.
    if (LowerExtension(path) == ".hgt") return ReadRenamedHgt(path, options);
    const bool known = GDALIdentifyDriver(name.c_str(), nullptr) != nullptr;
    if (known) {
      throw InputError(Quoted(name) + ": GDAL cannot read it (" + LastGdalError() +
                       "); check that the file is complete");
    }
    throw InputError(Quoted(name) +
                     ": unknown heightmap format; use a raster GDAL opens (GeoTIFF, .asc, .img, "
                     ".hgt, ...), a grayscale PNG or PGM, or name a headerless file .r16/.raw "
                     "(16-bit) or .f32 (float)");
  }
  GDALDatasetH ds = dataset.get();
  const char* driver = GDALGetDriverShortName(GDALGetDatasetDriver(ds));
  if (GDALGetRasterCount(ds) < 1) {
    throw InputError(Quoted(name) + ": the file holds no raster band; give an elevation raster");
  }
  GDALRasterBandH band = GDALGetRasterBand(ds, 1);
  const int64_t rasterWidth = GDALGetRasterXSize(ds);
  const int64_t rasterDepth = GDALGetRasterYSize(ds);

  Window window{0, 0, rasterWidth, rasterDepth};
  if (options.window) {
    window = *options.window;
    if (window.x + window.width > rasterWidth || window.z + window.depth > rasterDepth) {
      throw InputError(Quoted(name) + ": --window " + std::to_string(window.x) + "," +
                       std::to_string(window.z) + "," + std::to_string(window.width) + "," +
                       std::to_string(window.depth) + " reaches beyond the raster of " +
                       std::to_string(rasterWidth) + " x " + std::to_string(rasterDepth) +
                       "; keep X + W and Z + D within it");
    }
  }
  int64_t width = window.width;
  int64_t depth = window.depth;
  if (options.resample) {
    width = options.resample->width;
    depth = options.resample->depth;
  } else if (options.step > 0) {
    width = (window.width - 1) / options.step + 1;
    depth = (window.depth - 1) / options.step + 1;
  }
  // Refused before a sample is read.
  CheckGridSize(width, depth, Quoted(name));
  // Averaging cannot add points: asked for more, GDAL repeats samples and
  // the mesh gets terraces.
  if (width > window.width || depth > window.depth) {
    throw InputError(Quoted(name) + ": --resample " + std::to_string(width) + "x" +
                     std::to_string(depth) + " asks for more points than the " +
                     std::to_string(window.width) + " x " + std::to_string(window.depth) +
                     " it reads, which averaging cannot make; ask for at most " +
                     std::to_string(window.width) + "x" + std::to_string(window.depth) +
                     ", or interpolate first, e.g. gdalwarp -r cubic -ts " + std::to_string(width) +
                     " " + std::to_string(depth) + " " + name + " finer.tif");
  }

  HeightField field;
  field.width = static_cast<int32_t>(width);
  field.depth = static_cast<int32_t>(depth);
  field.format = std::string(driver) + " (GDAL)";

  double transform[6] = {0, 1, 0, 0, 0, 1};
  const bool hasTransform = GDALGetGeoTransform(ds, transform) == CE_None;
  OGRSpatialReferenceH srs = GDALGetSpatialRef(ds);
  if (hasTransform && (transform[2] != 0.0 || transform[4] != 0.0)) {
    throw InputError(Quoted(name) +
                     ": the raster is rotated or sheared (its geotransform is not north-up); "
                     "warp it first, e.g. gdalwarp -dstalpha " +
                     name + " north-up.tif, and mesh that");
  }
  if (hasTransform || srs != nullptr) {
    Georeference geo;
    const double cellX =
        std::fabs(transform[1]) * static_cast<double>(window.width) / static_cast<double>(width);
    const double cellZ =
        std::fabs(transform[5]) * static_cast<double>(window.depth) / static_cast<double>(depth);
    geo.crs = srs != nullptr ? CrsName(srs) : "none";
    if (srs != nullptr && OSRIsGeographic(srs)) {
      const double centre = transform[3] + transform[5] * (static_cast<double>(window.z) +
                                                           static_cast<double>(window.depth) / 2.0);
      double alongLatitude = 0, alongLongitude = 0;
      // On the CRS's own ellipsoid: WGS 84 or GRS 80 on Earth, a sphere of
      // 3396 km for Mars.
      MetresPerDegree(centre, OSRGetSemiMajor(srs, nullptr), OSRGetInvFlattening(srs, nullptr),
                      alongLatitude, alongLongitude);
      geo.cellX = cellX * alongLongitude;
      geo.cellZ = cellZ * alongLatitude;
      geo.geographic = true;
    } else {
      const double unit = srs != nullptr ? OSRGetLinearUnits(srs, nullptr) : 1.0;
      geo.cellX = cellX * unit;
      geo.cellZ = cellZ * unit;
    }
    if (!(geo.cellX > 0.0) || !(geo.cellZ > 0.0) || !std::isfinite(geo.cellX) ||
        !std::isfinite(geo.cellZ)) {
      throw InputError(Quoted(name) +
                       ": its geotransform gives no usable cell size; give one "
                       "with --scale X,Y,Z");
    }
    field.georeference = geo;
  }

  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(depth);
  GDALRasterIOExtraArg extra;
  INIT_RASTERIO_EXTRA_ARG(extra);
  const bool resampled = width != window.width || depth != window.depth;
  extra.eResampleAlg = resampled ? GRIORA_Average : GRIORA_NearestNeighbour;

  int hasScale = 0, hasOffset = 0;
  const double scale = GDALGetRasterScale(band, &hasScale);
  const double offset = GDALGetRasterOffset(band, &hasOffset);
  const double unit = HeightUnitInMetres(band);
  const bool plain = (!hasScale || scale == 1.0) && (!hasOffset || offset == 0.0) && unit == 1.0;
  const GDALDataType stored = GDALGetRasterDataType(band);
  // float32 holds every 16-bit integer; wider types and scaled samples are
  // read as doubles and rounded once, after scale and offset.
  const bool direct = plain && (stored == GDT_Byte || stored == GDT_Int16 || stored == GDT_UInt16 ||
                                stored == GDT_Float32);
  field.heights.resize(count);
  std::vector<double> wide;
  CPLErrorReset();
  const CPLErr read =
      direct ? GDALRasterIOEx(band, GF_Read, static_cast<int>(window.x), static_cast<int>(window.z),
                              static_cast<int>(window.width), static_cast<int>(window.depth),
                              field.heights.data(), static_cast<int>(width),
                              static_cast<int>(depth), GDT_Float32, 0, 0, &extra)
             : (wide.resize(count),
                GDALRasterIOEx(band, GF_Read, static_cast<int>(window.x),
                               static_cast<int>(window.z), static_cast<int>(window.width),
                               static_cast<int>(window.depth), wide.data(), static_cast<int>(width),
                               static_cast<int>(depth), GDT_Float64, 0, 0, &extra));
  if (read != CE_None) {
    throw InputError(Quoted(name) + ": reading the samples failed (" + LastGdalError() +
                     "); check that the file is complete");
  }
  if (!direct) {
    const double s = hasScale ? scale : 1.0;
    const double o = hasOffset ? offset : 0.0;
    for (size_t i = 0; i < count; ++i) {
      field.heights[i] = static_cast<float>((wide[i] * s + o) * unit);
    }
    std::vector<double>().swap(wide);
  }

  // No data: the mask (nodata value, alpha or a mask band), and NaN samples.
  std::vector<uint8_t> voids(count, 0);
  bool anyVoid = false;
  if ((GDALGetMaskFlags(band) & GMF_ALL_VALID) == 0) {
    GDALRasterBandH mask = GDALGetMaskBand(band);
    CPLErrorReset();
    if (GDALRasterIOEx(mask, GF_Read, static_cast<int>(window.x), static_cast<int>(window.z),
                       static_cast<int>(window.width), static_cast<int>(window.depth), voids.data(),
                       static_cast<int>(width), static_cast<int>(depth), GDT_Byte, 0, 0,
                       &extra) != CE_None) {
      throw InputError(Quoted(name) + ": reading its nodata mask failed (" + LastGdalError() +
                       "); check that the file is complete");
    }
    // The mask is 0 where there is no data; resampled, 0 where no sample of
    // the block has data.
    for (uint8_t& v : voids) v = v == 0;
  }
  // GDAL takes an alpha band for the mask only when it is 8 or 16-bit
  // unsigned; gdalwarp -dstalpha gives an int16 or float DEM an alpha band
  // of its own type, 0 where the warp covered nothing. Void where it is 0,
  // and, averaged, where any sample of the block was less than opaque.
  if ((GDALGetMaskFlags(band) & GMF_ALPHA) == 0) {
    for (int b = 2; b <= GDALGetRasterCount(ds); ++b) {
      GDALRasterBandH alpha = GDALGetRasterBand(ds, b);
      if (GDALGetRasterColorInterpretation(alpha) != GCI_AlphaBand) continue;
      std::vector<float> opacity(count);
      CPLErrorReset();
      if (GDALRasterIOEx(alpha, GF_Read, static_cast<int>(window.x), static_cast<int>(window.z),
                         static_cast<int>(window.width), static_cast<int>(window.depth),
                         opacity.data(), static_cast<int>(width), static_cast<int>(depth),
                         GDT_Float32, 0, 0, &extra) != CE_None) {
        throw InputError(Quoted(name) + ": reading its alpha band failed (" + LastGdalError() +
                         "); check that the file is complete");
      }
      const float opaque = *std::max_element(opacity.begin(), opacity.end());
      for (size_t i = 0; i < count; ++i) {
        if (!(opacity[i] > 0.0f) || (resampled && opacity[i] < opaque)) voids[i] = 1;
      }
      break;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    if (std::isnan(field.heights[i])) voids[i] = 1;
    if (voids[i]) {
      field.heights[i] = 0.0f;
      anyVoid = true;
    } else if (!std::isfinite(field.heights[i])) {
      throw InputError(Quoted(name) + ": sample " + std::to_string(i % width) + ", row " +
                       std::to_string(i / width) +
                       " is infinite; set the file's nodata value, or replace it");
    }
  }
  // An int16 DEM without a nodata value whose samples reach -32768 most
  // likely marks its voids so (SRTM's convention): they would mesh as pits
  // 32 km deep.
  if (direct && stored == GDT_Int16 && (GDALGetMaskFlags(band) & GMF_ALL_VALID) != 0) {
    if (std::find(field.heights.begin(), field.heights.end(), -32768.0f) != field.heights.end()) {
      field.warnings.push_back(Quoted(name) +
                               ": samples of -32768 with no nodata value set, meshed as heights; "
                               "if they are voids, set it: gdal_translate -a_nodata -32768 " +
                               name + " fixed.tif");
    }
  }
  if (anyVoid) DropAndFillVoids(field, voids, Quoted(name));
  // A south-up raster (rows running north) or one whose columns run west
  // would mesh as a mirror image: turn it so that north comes first and
  // east to the right.
  if (hasTransform && transform[5] > 0.0) FlipRows(field);
  if (hasTransform && transform[1] < 0.0) FlipColumns(field);
  int heightBands = 0;
  for (int b = 1; b <= GDALGetRasterCount(ds); ++b) {
    heightBands += GDALGetRasterColorInterpretation(GDALGetRasterBand(ds, b)) != GCI_AlphaBand;
  }
  if (heightBands > 1) {
    field.warnings.push_back(
        Quoted(name) + ": meshed band 1 of " + std::to_string(GDALGetRasterCount(ds)) +
        "; for another, extract it first, e.g. gdal_translate -b 2 " + name + " band2.tif");
  }
  return field;
}

}  // namespace gridmesh::terrain
