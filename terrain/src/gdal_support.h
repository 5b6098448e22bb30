// What the parts of the GDAL module share: GDAL set up once, datasets that
// close themselves, the decode threads, GDAL's reasons, the georeference;
// and what the module's entry (gdal_entry.cpp) hands the library.
#pragma once

#include <gdal.h>
#include <ogr_srs_api.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gridmesh/terrain/dem_source.h"
#include "gridmesh/terrain/inputs.h"

namespace gridmesh::terrain {

// Registers the drivers and keeps GDAL's own messages off stderr, once.
void SetUpGdal();

struct DatasetCloser {
  void operator()(void* dataset) const { GDALClose(dataset); }
};
using Dataset = std::unique_ptr<void, DatasetCloser>;

// GDALOpenEx for reading a raster; null when GDAL does not open it.
Dataset OpenRasterDataset(const std::string& name);

// GDALGetFileList: the files GDAL reads for the dataset.
std::vector<std::filesystem::path> FileList(GDALDatasetH dataset);

// The first failure GDAL posts while it lives, kept with its message: one
// posted on this thread, or on a thread of GDAL's own (its decode threads
// post there). GDAL may post a failure on the calling thread and still
// return success from a read, and later calls (GDALIdentifyDriver, ...)
// clear the last-error slot, so the reason is kept here as it is posted.
class GdalFailures {
 public:
  GdalFailures();
  ~GdalFailures();
  GdalFailures(const GdalFailures&) = delete;
  GdalFailures& operator=(const GdalFailures&) = delete;

  // Whether a failure was posted since construction.
  bool failed() const;
  // Its message as one line, or "no reason given".
  std::string reason() const;

  // Called by the error handler that SetUpGdal installs.
  static void Record(const char* message);

 private:
  bool failed_ = false;
  std::string message_;
  GdalFailures* enclosing_;  // the capture this one nests in on its thread
};

// GDAL_NUM_THREADS for what this thread opens while it lives, unless the user
// set it: GeoTIFF then decodes its blocks (DEFLATE, LZW, ...) on that many
// threads, about three times as fast for a 4097x4097 tiled DEFLATE file.
class DecodeThreads {
 public:
  explicit DecodeThreads(int32_t threads);
  ~DecodeThreads();
  DecodeThreads(const DecodeThreads&) = delete;
  DecodeThreads& operator=(const DecodeThreads&) = delete;

 private:
  bool set_ = false;
};

// The part of a raster that is read, and the grid made of it.
struct RasterPart {
  Window window;      // in raster cells
  int64_t width = 0;  // points of the grid made of it
  int64_t depth = 0;
  bool resampled() const { return width != window.width || depth != window.depth; }
};

// A raster's geotransform, when it has one: x = t[0] + column * t[1],
// y = t[3] + row * t[5] (north-up; rotated rasters are refused).
struct GeoTransform {
  double t[6] = {0, 1, 0, 0, 0, 1};
  bool present = false;
};

// The geotransform of `dataset` and, when it has one or a CRS, the
// georeference of `part` in field.georeference. Throws InputError for a
// rotated or sheared raster and for cells of no usable size.
// `warnOfSpan`: warn when one scale at the centre latitude is far off at
// the edges (not for pyramids, which place every point on the ellipsoid).
GeoTransform ReadGeoreference(GDALDatasetH dataset, const RasterPart& part, const std::string& name,
                              HeightField& field, bool warnOfSpan = true);

// The EPSG code of the WGS 84 UTM zone holding a point (degrees) of a
// geographic CRS, north or south; none off Earth (an ellipsoid of another
// size, e.g. Mars).
std::optional<int> UtmZoneEpsg(OGRSpatialReferenceH srs, double longitude, double latitude);

// The raster `source` (named `name` in messages) warped on the fly into
// `target`, as InputOptions::reproject names it: a warped VRT of its first
// band, bilinear, in float64, with an alpha band that is 0 where no data
// (nodata, masks, alpha, outside the raster) reached. Keeps `source`
// referenced: close it after the result.
Dataset ReprojectRaster(GDALDatasetH source, const std::string& target, const std::string& name);

// The module's readers behind GdalModule: ReadHeights, OpenWindows and
// DatasetFiles.
std::optional<HeightField> ReadGdalRaster(const std::filesystem::path& path,
                                          const InputOptions& options);
std::unique_ptr<DemSource> OpenGdalRasterWindows(const std::filesystem::path& path,
                                                 const InputOptions& options);
std::vector<std::filesystem::path> ListGdalFiles(const std::filesystem::path& path);

}  // namespace gridmesh::terrain
