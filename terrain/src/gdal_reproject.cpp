// A geographic raster warped while it is read into a local projected CRS, so
// that its cells have one true size in metres however many degrees it spans.
#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal_alg.h>
#include <gdalwarper.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "gdal_support.h"
#include "gridmesh/terrain/text.h"

namespace gridmesh::terrain {

namespace {

struct SrsReleaser {
  void operator()(OGRSpatialReferenceH srs) const { OSRDestroySpatialReference(srs); }
};
using Srs = std::unique_ptr<std::remove_pointer_t<OGRSpatialReferenceH>, SrsReleaser>;

// The CRS that `target` names for `source`: "utm", the UTM zone of the
// raster's centre; else what GDAL takes (EPSG:32632, WKT, PROJ text).
// Refused when it is not a projected CRS.
Srs TargetCrs(GDALDatasetH source, OGRSpatialReferenceH from, const double* t,
              const std::string& target, const std::string& name) {
  std::string definition = target;
  if (target == "utm") {
    if (!OSRIsGeographic(from)) {
      throw InputError(Quoted(name) +
                       ": --reproject utm picks the UTM zone of a raster in degrees, and this one "
                       "is projected already; leave --reproject out, or name a CRS, e.g. "
                       "--reproject EPSG:32632");
    }
    const double longitude = t[0] + t[1] * GDALGetRasterXSize(source) / 2.0;
    const double latitude = t[3] + t[5] * GDALGetRasterYSize(source) / 2.0;
    const std::optional<int> zone = UtmZoneEpsg(from, longitude, latitude);
    if (!zone) {
      throw InputError(Quoted(name) +
                       ": --reproject utm needs a raster on Earth; name a projected CRS of its "
                       "body instead, e.g. --reproject \"+proj=eqc +R=3396190\"");
    }
    definition = "EPSG:" + std::to_string(*zone);
  }
  Srs to(OSRNewSpatialReference(nullptr));
  if (OSRSetFromUserInput(to.get(), definition.c_str()) != OGRERR_NONE ||
      !OSRIsProjected(to.get())) {
    throw InputError("--reproject '" + OneLine(target) +
                     "' is not a projected CRS GDAL knows; give utm (the UTM zone of the "
                     "raster's centre) or one such as EPSG:32632");
  }
  return to;
}

// The band of `source` that is its alpha, or 0.
int AlphaBand(GDALDatasetH source) {
  for (int b = 2; b <= GDALGetRasterCount(source); ++b) {
    if (GDALGetRasterColorInterpretation(GDALGetRasterBand(source, b)) == GCI_AlphaBand) return b;
  }
  return 0;
}

}  // namespace

Dataset ReprojectRaster(GDALDatasetH source, const std::string& target, const std::string& name) {
  OGRSpatialReferenceH from = GDALGetSpatialRef(source);
  double t[6];
  const bool placed = GDALGetGeoTransform(source, t) == CE_None;
  if (from == nullptr || !placed) {
    throw InputError(Quoted(name) + ": --reproject needs a raster with a CRS and a geotransform, " +
                     "and it has no " + (from == nullptr ? "CRS" : "geotransform") +
                     "; set them first, e.g. gdal_edit.py -a_srs EPSG:4326 -a_ullr ULX ULY LRX "
                     "LRY " +
                     name);
  }
  const Srs to = TargetCrs(source, from, t, target, name);
  char* wkt = nullptr;
  OSRExportToWkt(to.get(), &wkt);
  const std::string toWkt = wkt != nullptr ? wkt : "";
  CPLFree(wkt);

  const GdalFailures failures;
  const auto refuse = [&](const char* what) {
    return InputError(Quoted(name) + ": cannot " + what + " into " + OneLine(target) + " (" +
                      failures.reason() + "); check that the CRS covers the raster");
  };
  const std::string dstSrs = "DST_SRS=" + toWkt;
  const char* transformOptions[] = {dstSrs.c_str(), nullptr};
  void* transformer =
      GDALCreateGenImgProjTransformer2(source, nullptr, const_cast<char**>(transformOptions));
  if (transformer == nullptr) throw refuse("transform its CRS");
  // The grid gdalwarp would choose: square cells, as many as the raster
  // has along its diagonal, over the bounds of its warped outline.
  double gt[6];
  double extent[4];
  int width = 0, depth = 0;
  if (GDALSuggestedWarpOutput2(source, GDALGenImgProjTransform, transformer, gt, &width, &depth,
                               extent, 0) != CE_None) {
    GDALDestroyGenImgProjTransformer(transformer);
    throw refuse("warp it");
  }
  GDALSetGenImgProjTransformerDstGeoTransform(transformer, gt);

  GDALWarpOptions* options = GDALCreateWarpOptions();
  options->hSrcDS = source;
  // Bilinear: heights are a continuous surface, and nearest neighbour
  // would repeat or skip whole samples where the projection stretches or
  // shrinks the cells, terracing the mesh. Computed in float64 so an
  // integer DEM is not rounded to whole units.
  options->eResampleAlg = GRA_Bilinear;
  options->eWorkingDataType = GDT_Float64;
  options->nBandCount = 1;
  options->panSrcBands = static_cast<int*>(CPLMalloc(sizeof(int)));
  options->panDstBands = static_cast<int*>(CPLMalloc(sizeof(int)));
  options->panSrcBands[0] = options->panDstBands[0] = 1;
  // Voids stay voids: the nodata value, a mask or an alpha band keep their
  // samples out, and the alpha band made here is 0 wherever none reached,
  // the corners outside the warped outline included.
  int hasNodata = 0;
  const double nodata = GDALGetRasterNoDataValue(GDALGetRasterBand(source, 1), &hasNodata);
  if (hasNodata) {
    options->padfSrcNoDataReal = static_cast<double*>(CPLMalloc(sizeof(double)));
    options->padfSrcNoDataImag = static_cast<double*>(CPLCalloc(1, sizeof(double)));
    options->padfSrcNoDataReal[0] = nodata;
  }
  options->nSrcAlphaBand = AlphaBand(source);
  options->nDstAlphaBand = 2;
  options->papszWarpOptions = CSLSetNameValue(options->papszWarpOptions, "INIT_DEST", "0");
  options->pfnTransformer = GDALGenImgProjTransform;
  options->pTransformerArg = transformer;
  // The warped dataset owns the transformer from here on, and on failure
  // GDAL has already released what it took.
  Dataset warped(GDALCreateWarpedVRT(source, width, depth, gt, options));
  GDALDestroyWarpOptions(options);
  if (!warped) throw refuse("warp it");
  GDALSetProjection(warped.get(), toWkt.c_str());
  return warped;
}

}  // namespace gridmesh::terrain
