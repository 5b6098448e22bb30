// Rasters through GDAL: the part read, its samples in metres, its voids.
#include <cpl_error.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "gdal_support.h"
#include "gridmesh/terrain/text.h"
#include "readers.h"

namespace gridmesh::terrain {

namespace {

// The raster at `path`, with at least one band. Null for an SRTM tile that
// GDAL does not take under its name; refused with GDAL's reason otherwise.
Dataset OpenRaster(const std::filesystem::path& path) {
  const std::string name = path.string();
  std::string reason;
  Dataset dataset;
  {
    const GdalFailures failures;
    dataset = OpenRasterDataset(name);
    reason = failures.reason();
  }
  if (!dataset) {
    // GDAL takes an SRTM tile by its name (N46E008.hgt); a renamed one is
    // read as plain samples.
    if (LowerExtension(path) == ".hgt") return nullptr;
    // Identifying clears GDAL's last error: the reason was kept before.
    const bool known = GDALIdentifyDriver(name.c_str(), nullptr) != nullptr;
    if (known) {
      throw InputError(Quoted(name) + ": GDAL cannot read it (" + reason +
                       "); check that the file is complete");
    }
    throw InputError(Quoted(name) +
                     ": unknown heightmap format; use a raster GDAL opens (GeoTIFF, .asc, .img, "
                     ".hgt, ...), a grayscale PNG or PGM, or name a headerless file .r16/.raw "
                     "(16-bit) or .f32 (float)");
  }
  // A VRT's sources are opened as they are read: none may be a FIFO.
  for (const std::filesystem::path& file : FileList(dataset.get())) CheckReadableFile(file);
  if (GDALGetRasterCount(dataset.get()) < 1) {
    throw InputError(Quoted(name) + ": the file holds no raster band; give an elevation raster");
  }
  return dataset;
}

// The window of the raster that --window asks for (all of it by default)
// and the grid that --resample or --step make of it, refused before a
// sample is read when it does not fit.
constexpr int64_t kMaxSide = (int64_t{1} << 31) - 1;

// `inWindows`: read a window at a time (a pyramid's parts), so the grid
// need not fit one job, only int32 sides.
RasterPart ChoosePart(GDALDatasetH dataset, const InputOptions& options, const std::string& name,
                      bool inWindows = false) {
  const int64_t rasterWidth = GDALGetRasterXSize(dataset);
  const int64_t rasterDepth = GDALGetRasterYSize(dataset);
  RasterPart part;
  Window& window = part.window;
  window = {0, 0, rasterWidth, rasterDepth};
  if (options.window) {
    window = *options.window;
    // In this order no sum can overflow, whatever the window holds.
    const auto within = [](int64_t first, int64_t count, int64_t size) {
      return first >= 0 && count >= 1 && first <= size && count <= size - first;
    };
    if (!within(window.x, window.width, rasterWidth) ||
        !within(window.z, window.depth, rasterDepth)) {
      throw InputError(Quoted(name) + ": --window " + std::to_string(window.x) + "," +
                       std::to_string(window.z) + "," + std::to_string(window.width) + "," +
                       std::to_string(window.depth) + " reaches beyond the raster of " +
                       std::to_string(rasterWidth) + " x " + std::to_string(rasterDepth) +
                       "; keep X + W and Z + D within it");
    }
  }
  part.width = window.width;
  part.depth = window.depth;
  if (options.resample) {
    part.width = options.resample->width;
    part.depth = options.resample->depth;
  } else if (options.step > 0) {
    part.width = (window.width - 1) / options.step + 1;
    part.depth = (window.depth - 1) / options.step + 1;
  }
  if (!inWindows || part.resampled()) {
    CheckGridSize(part.width, part.depth, Quoted(name));
  } else if (part.width > kMaxSide || part.depth > kMaxSide) {
    throw InputError(Quoted(name) + ": grid of " + std::to_string(part.width) + " x " +
                     std::to_string(part.depth) +
                     " points is too large (its sides must stay below " +
                     "2^31); read a part with --window X,Z,W,D");
  }
  // Averaging cannot add points: asked for more, GDAL repeats samples and
  // the mesh gets terraces.
  if (part.width > window.width || part.depth > window.depth) {
    const std::string asked = std::to_string(part.width) + "x" + std::to_string(part.depth);
    throw InputError(
        Quoted(name) + ": --resample " + asked + " asks for more points than the " +
        std::to_string(window.width) + " x " + std::to_string(window.depth) +
        " it reads, which averaging cannot make; ask for at most " + std::to_string(window.width) +
        "x" + std::to_string(window.depth) + ", or interpolate first, e.g. gdalwarp -r cubic -ts " +
        std::to_string(part.width) + " " + std::to_string(part.depth) + " " + name + " finer.tif");
  }
  return part;
}

// The share of the whole read that one GDAL read covers, reported through
// `progress` as GDAL goes.
struct ReadShare {
  ReadProgress* progress = nullptr;
  double begin = 0.0;
  double end = 1.0;
};

int CPL_STDCALL ReportShare(double done, const char*, void* data) {
  const ReadShare& share = *static_cast<const ReadShare*>(data);
  (*share.progress)(share.begin + std::clamp(done, 0.0, 1.0) * (share.end - share.begin));
  return TRUE;
}

// Reads `part` of `band` as `type` into `out`: averaged when resampled.
// At full resolution it reads bands of rows, whole blocks each, and reports
// after each (GDAL reports nothing itself while it decodes on several
// threads); averaged, GDAL reports as it goes. A failure GDAL returns or
// only posts is refused with its reason, as "reading `what` failed".
void ReadPart(GDALRasterBandH band, const RasterPart& part, void* out, GDALDataType type,
              const std::string& name, const char* what, ReadShare share) {
  GDALRasterIOExtraArg extra;
  INIT_RASTERIO_EXTRA_ARG(extra);
  extra.eResampleAlg = part.resampled() ? GRIORA_Average : GRIORA_NearestNeighbour;
  const Window& w = part.window;
  int64_t rows = part.depth;  // per read
  if (part.resampled()) {
    extra.pfnProgress = ReportShare;
    extra.pProgressData = &share;
  } else {
    int blockWidth = 0, blockDepth = 0;
    GDALGetBlockSize(band, &blockWidth, &blockDepth);
    const int64_t block = std::max(1, blockDepth);
    rows = std::max<int64_t>(1, (part.depth + 31) / 32 + block - 1) / block * block;
  }
  const auto rowBytes =
      static_cast<size_t>(part.width) * static_cast<size_t>(GDALGetDataTypeSizeBytes(type));
  const GdalFailures failures;
  for (int64_t first = 0; first < part.depth; first += rows) {
    const int64_t count = std::min(rows, part.depth - first);
    // Full resolution: the window's rows are the grid's.
    const int64_t sourceFirst = part.resampled() ? w.z : w.z + first;
    const int64_t sourceCount = part.resampled() ? w.depth : count;
    const CPLErr read =
        GDALRasterIOEx(band, GF_Read, static_cast<int>(w.x), static_cast<int>(sourceFirst),
                       static_cast<int>(w.width), static_cast<int>(sourceCount),
                       static_cast<uint8_t*>(out) + static_cast<size_t>(first) * rowBytes,
                       static_cast<int>(part.width), static_cast<int>(count), type, 0, 0, &extra);
    if (read != CE_None || failures.failed()) {
      throw InputError(Quoted(name) + ": reading " + what + " failed (" + failures.reason() +
                       "); check that the file is complete");
    }
    const double done = static_cast<double>(first + count) / static_cast<double>(part.depth);
    (*share.progress)(share.begin + done * (share.end - share.begin));
  }
}

// The alpha band that GDAL does not take for the band's mask (see
// FindVoids), or 0.
int SeparateAlphaBand(GDALDatasetH dataset, GDALRasterBandH band) {
  if ((GDALGetMaskFlags(band) & GMF_ALPHA) != 0) return 0;
  for (int b = 2; b <= GDALGetRasterCount(dataset); ++b) {
    if (GDALGetRasterColorInterpretation(GDALGetRasterBand(dataset, b)) == GCI_AlphaBand) return b;
  }
  return 0;
}

// The shares of the reads: the samples, then the mask and an alpha band
// when they are read, alike.
struct ReadShares {
  ReadShare samples, mask, alpha;
};

ReadShares ShareReads(GDALDatasetH dataset, GDALRasterBandH band, ReadProgress& progress) {
  const bool mask = (GDALGetMaskFlags(band) & GMF_ALL_VALID) == 0;
  const bool alpha = SeparateAlphaBand(dataset, band) != 0;
  const double reads = 1.0 + mask + alpha;
  const double maskEnd = (1.0 + mask) / reads;
  return {
      {&progress, 0.0, 1.0 / reads}, {&progress, 1.0 / reads, maskEnd}, {&progress, maskEnd, 1.0}};
}

// The unit of the band's heights as the file names it; none when it names
// none or one that is not a length we know (metres are taken then).
std::optional<HeightUnit> BandHeightUnit(GDALRasterBandH band) {
  const char* type = GDALGetRasterUnitType(band);
  const std::string unit = LowerCase(type != nullptr ? type : "");
  if (unit == "ft" || unit == "foot" || unit == "feet" || unit == "international foot") {
    return HeightUnit::kFoot;
  }
  if (unit == "us-ft" || unit == "us survey foot" || unit == "ftus") return HeightUnit::kUsFoot;
  if (unit == "m" || unit == "metre" || unit == "meter" || unit == "metres" || unit == "meters") {
    return HeightUnit::kMetre;
  }
  return std::nullopt;
}

// Metres per unit of the heights: --z-unit, else the band's unit, else 1.
// Heights of no stated unit in a CRS that measures in feet are most likely
// feet too: taken as metres they stand 3.28 times too tall, so that warns.
double HeightUnitInMetres(GDALDatasetH dataset, GDALRasterBandH band, const InputOptions& options,
                          const std::string& name, HeightField& field) {
  if (options.zUnit) return MetresPerUnit(*options.zUnit);
  const std::optional<HeightUnit> unit = BandHeightUnit(band);
  if (unit) return MetresPerUnit(*unit);
  OGRSpatialReferenceH srs = GDALGetSpatialRef(dataset);
  if (srs != nullptr && OSRIsProjected(srs)) {
    const double horizontal = OSRGetLinearUnits(srs, nullptr);
    if (std::fabs(horizontal - 0.3048) < 1e-6) {
      field.warnings.push_back(Quoted(name) +
                               ": the CRS measures in feet and the heights name no unit, taken "
                               "as metres; if they are feet, give --z-unit ft (or us-ft)");
    }
  }
  return 1.0;
}

// The heights of `part` of `band` in metres, the scale, offset and unit of
// the file's own first band applied (`band` is a warped view of it under
// --reproject), into field.heights. Returns whether they are the stored
// samples (no scale, offset or unit).
bool ReadHeights(GDALDatasetH source, GDALRasterBandH band, const RasterPart& part,
                 const InputOptions& options, const std::string& name, ReadShare share,
                 HeightField& field) {
  GDALRasterBandH own = GDALGetRasterBand(source, 1);
  int hasScale = 0, hasOffset = 0;
  const double scale = GDALGetRasterScale(own, &hasScale);
  const double offset = GDALGetRasterOffset(own, &hasOffset);
  const double unit = HeightUnitInMetres(source, own, options, name, field);
  const bool plain = (!hasScale || scale == 1.0) && (!hasOffset || offset == 0.0) && unit == 1.0;
  const GDALDataType stored = GDALGetRasterDataType(band);
  // float32 holds every 16-bit integer; wider types and scaled samples are
  // read as doubles and rounded once, after scale and offset.
  const bool direct = plain && (stored == GDT_Byte || stored == GDT_Int16 || stored == GDT_UInt16 ||
                                stored == GDT_Float32);
  const size_t count = static_cast<size_t>(part.width) * static_cast<size_t>(part.depth);
  field.heights.resize(count);
  std::vector<double> wide(direct ? 0 : count);
  if (direct) {
    ReadPart(band, part, field.heights.data(), GDT_Float32, name, "the samples", share);
  } else {
    ReadPart(band, part, wide.data(), GDT_Float64, name, "the samples", share);
  }
  if (!direct) {
    const double s = hasScale ? scale : 1.0;
    const double o = hasOffset ? offset : 0.0;
    for (size_t i = 0; i < count; ++i) {
      field.heights[i] = static_cast<float>((wide[i] * s + o) * unit);
    }
  }
  return plain;
}

// The points without data, one byte each: the band's mask (a nodata value,
// alpha or a mask band), an alpha band GDAL does not take for the mask, and
// NaN samples. Voids get height 0 for now; an infinite sample is refused.
std::vector<uint8_t> FindVoids(GDALDatasetH dataset, GDALRasterBandH band, const RasterPart& part,
                               const std::string& name, const ReadShares& shares,
                               HeightField& field) {
  const size_t count = field.heights.size();
  std::vector<uint8_t> voids(count, 0);
  if ((GDALGetMaskFlags(band) & GMF_ALL_VALID) == 0) {
    ReadPart(GDALGetMaskBand(band), part, voids.data(), GDT_Byte, name, "its nodata mask",
             shares.mask);
    // The mask is 0 where there is no data; resampled, 0 where no sample of
    // the block has data.
    for (uint8_t& v : voids) v = v == 0;
  }
  // GDAL takes an alpha band for the mask only when it is 8 or 16-bit
  // unsigned; gdalwarp -dstalpha gives an int16 or float DEM an alpha band
  // of its own type, 0 where the warp covered nothing. Void where it is 0,
  // and, averaged, where any sample of the block was less than opaque.
  if (const int b = SeparateAlphaBand(dataset, band); b != 0) {
    std::vector<float> opacity(count);
    ReadPart(GDALGetRasterBand(dataset, b), part, opacity.data(), GDT_Float32, name,
             "its alpha band", shares.alpha);
    const float opaque = *std::max_element(opacity.begin(), opacity.end());
    for (size_t i = 0; i < count; ++i) {
      if (!(opacity[i] > 0.0f) || (part.resampled() && opacity[i] < opaque)) voids[i] = 1;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    if (std::isnan(field.heights[i])) voids[i] = 1;
    if (voids[i]) {
      field.heights[i] = 0.0f;
    } else if (!std::isfinite(field.heights[i])) {
      throw InputError(Quoted(name) + ": sample " + std::to_string(i % field.width) + ", row " +
                       std::to_string(i / field.width) +
                       " is infinite; set the file's nodata value, or replace it");
    }
  }
  return voids;
}

// Values that DEMs commonly write for no data, and the types that carry them.
struct Sentinel {
  float value;
  const char* text;  // as gdal_translate -a_nodata takes it
  bool (*carries)(GDALDataType stored);
};

constexpr Sentinel kSentinels[] = {
    // SRTM's convention.
    {-32768.0f, "-32768", [](GDALDataType t) { return t == GDT_Int16; }},
    {-32767.0f, "-32767", [](GDALDataType t) { return t != GDT_Byte && t != GDT_UInt16; }},
    // Esri's and many exporters' default.
    {-9999.0f, "-9999", [](GDALDataType t) { return t != GDT_Byte && t != GDT_UInt16; }},
    // float's lowest value, what numpy and GIS tools write into float grids.
    {-3.4028234663852886e38f, "-3.4028234663852886e+38",
     [](GDALDataType t) { return t == GDT_Float32 || t == GDT_Float64; }},
};

// Warnings about what the heights hold: voids marked by a value the file
// does not declare, other height bands. `plain`: the heights are the
// stored samples (no scale, offset or unit).
void WarnAboutSamples(GDALDatasetH dataset, GDALRasterBandH band, bool plain,
                      const std::string& name, HeightField& field) {
  // Without a nodata value, samples at a value DEMs use for voids most
  // likely mark voids: they would mesh as pits kilometres deep, or refuse
  // the scale.
  const GDALDataType stored = GDALGetRasterDataType(band);
  if (plain && (GDALGetMaskFlags(band) & GMF_ALL_VALID) != 0) {
    for (const Sentinel& sentinel : kSentinels) {
      if (!sentinel.carries(stored)) continue;
      if (std::find(field.heights.begin(), field.heights.end(), sentinel.value) ==
          field.heights.end()) {
        continue;
      }
      field.warnings.push_back(Quoted(name) + ": samples of " + sentinel.text +
                               " with no nodata value set, meshed as heights; if they are voids, "
                               "set it: gdal_translate -a_nodata " +
                               sentinel.text + " " + name + " fixed.tif");
    }
  }
  int heightBands = 0;
  for (int b = 1; b <= GDALGetRasterCount(dataset); ++b) {
    heightBands += GDALGetRasterColorInterpretation(GDALGetRasterBand(dataset, b)) != GCI_AlphaBand;
  }
  if (heightBands > 1) {
    field.warnings.push_back(
        Quoted(name) + ": meshed band 1 of " + std::to_string(GDALGetRasterCount(dataset)) +
        "; for another, extract it first, e.g. gdal_translate -b 2 " + name + " band2.tif");
  }
}

}  // namespace

std::optional<HeightField> ReadGdalRaster(const std::filesystem::path& path,
                                          const InputOptions& options) {
  SetUpGdal();
  const DecodeThreads decodeThreads(options.loop.workers());
  const std::string name = path.string();
  const Dataset dataset = OpenRaster(path);
  if (!dataset) return std::nullopt;
  GDALDatasetH source = dataset.get();
  // Closed before the file it warps.
  const Dataset warped =
      options.reproject ? ReprojectRaster(source, *options.reproject, name) : nullptr;
  GDALDatasetH ds = warped ? warped.get() : source;
  GDALRasterBandH band = GDALGetRasterBand(ds, 1);
  const RasterPart part = ChoosePart(ds, options, name);

  HeightField field;
  field.width = static_cast<int32_t>(part.width);
  field.depth = static_cast<int32_t>(part.depth);
  field.format = std::string(GDALGetDriverShortName(GDALGetDatasetDriver(source))) + " (GDAL)";
  if (warped) field.format += ", warped to " + OneLine(*options.reproject);
  const GeoTransform transform = ReadGeoreference(ds, part, name, field, !options.onEllipsoid);
  ReadProgress progress(options);
  const ReadShares shares = ShareReads(ds, band, progress);
  const bool plain = ReadHeights(source, band, part, options, name, shares.samples, field);
  const std::vector<uint8_t> voids = FindVoids(ds, band, part, name, shares, field);
  WarnAboutSamples(source, band, plain, name, field);
  if (std::find(voids.begin(), voids.end(), 1) != voids.end()) {
    DropAndFillVoids(field, voids, Quoted(name));
  }
  // A south-up raster (rows running north) or one whose columns run west
  // would mesh as a mirror image: turn it so that north comes first and
  // east to the right.
  if (transform.present && transform.t[5] > 0.0) FlipRows(field);
  if (transform.present && transform.t[1] < 0.0) FlipColumns(field);
  return field;
}

namespace {

// The raster's part at full resolution, read a window at a time: the same
// reads as the whole read, of the cells under the window and a margin for
// filling voids, turned north-up and east-right.
class GdalWindows : public DemSource {
 public:
  GdalWindows(const std::filesystem::path& path, const InputOptions& options, Dataset dataset)
      : name_(path.string()), options_(options), dataset_(std::move(dataset)) {
    options_.progress = nullptr;
    GDALDatasetH source = dataset_.get();
    if (options_.reproject) warped_ = ReprojectRaster(source, *options_.reproject, name_);
    GDALDatasetH ds = view();
    band_ = GDALGetRasterBand(ds, 1);
    part_ = ChoosePart(ds, options_, name_, /*inWindows=*/true);
    header_.width = static_cast<int32_t>(part_.width);
    header_.depth = static_cast<int32_t>(part_.depth);
    header_.format = std::string(GDALGetDriverShortName(GDALGetDatasetDriver(source))) + " (GDAL)";
    if (warped_) header_.format += ", warped to " + OneLine(*options_.reproject);
    const GeoTransform transform =
        ReadGeoreference(ds, part_, name_, header_, !options_.onEllipsoid);
    flipRows_ = transform.present && transform.t[5] > 0.0;
    flipColumns_ = transform.present && transform.t[1] < 0.0;
    // The unit's and the bands' warnings, once.
    HeightField probe;
    probe.width = 1;
    RasterPart one{{part_.window.x, part_.window.z, 1, 1}, 1, 1};
    ReadProgress progress(options_);
    const bool plain = ReadHeights(source, band_, one, options_, name_,
                                   ShareReads(ds, band_, progress).samples, probe);
    probe.heights.clear();
    WarnAboutSamples(source, band_, plain, name_, probe);
    header_.warnings.insert(header_.warnings.end(), probe.warnings.begin(), probe.warnings.end());
  }

  bool resampled() const { return part_.resampled(); }

  void LimitCache(int64_t bytes) override {
    GDALSetCacheMax64(std::min<GIntBig>(GDALGetCacheMax64(), std::max<int64_t>(bytes, 16 << 20)));
  }

  std::vector<float> Read(int32_t x0, int32_t z0, int32_t width, int32_t depth) override {
    if (x0 < 0 || z0 < 0 || width < 0 || depth < 0 || x0 + width > header_.width ||
        z0 + depth > header_.depth) {
      throw std::logic_error("DemSource::Read: the window is not within the DEM");
    }
    if (width == 0 || depth == 0) return {};
    // The window alone; where it holds voids, again with a margin around
    // it, from which they are filled.
    int32_t gx0 = x0, gz0 = z0;
    std::vector<uint8_t> voids;
    HeightField field = ReadRect(x0, z0, x0 + width, z0 + depth, voids);
    if (std::find(voids.begin(), voids.end(), 1) != voids.end()) {
      const int32_t m = kVoidMargin;
      gx0 = std::max(0, x0 - m);
      gz0 = std::max(0, z0 - m);
      field = ReadRect(gx0, gz0, std::min(header_.width, x0 + width + m),
                       std::min(header_.depth, z0 + depth + m), voids);
      if (std::find(voids.begin(), voids.end(), 0) != voids.end()) {
        DropAndFillVoids(field, voids, Quoted(name_));
      } else {
        // Nothing to fill from: the voids stay at height 0.
        const std::string warning =
            Quoted(name_) + ": voids over more than " + std::to_string(2 * m) +
            " points, read window by window, are meshed at height 0; fill them first "
            "(gdal_fillnodata) or give more --memory";
        if (std::find(lateWarnings.begin(), lateWarnings.end(), warning) == lateWarnings.end()) {
          lateWarnings.push_back(warning);
        }
      }
    }
    if (flipRows_) FlipRows(field);
    if (flipColumns_) FlipColumns(field);
    std::vector<float> out(static_cast<size_t>(width) * static_cast<size_t>(depth));
    for (int32_t z = 0; z < depth; ++z) {
      const float* row = field.heights.data() + (x0 - gx0) +
                         static_cast<size_t>(z + z0 - gz0) * static_cast<size_t>(field.width);
      std::copy(row, row + width, out.data() + static_cast<size_t>(z) * width);
    }
    return out;
  }

 private:
  GDALDatasetH view() const { return warped_ ? warped_.get() : dataset_.get(); }

  // Grid points x0 ... x1 - 1 by z0 ... z1 - 1, as the raster stores them
  // (not yet turned), with their voids.
  HeightField ReadRect(int32_t x0, int32_t z0, int32_t x1, int32_t z1,
                       std::vector<uint8_t>& voids) {
    const int64_t cx = flipColumns_ ? header_.width - x1 : x0;
    const int64_t cz = flipRows_ ? header_.depth - z1 : z0;
    const RasterPart part{
        {part_.window.x + cx, part_.window.z + cz, x1 - x0, z1 - z0}, x1 - x0, z1 - z0};
    GDALDatasetH ds = view();
    const DecodeThreads decodeThreads(options_.loop.workers());
    HeightField field;
    field.width = x1 - x0;
    field.depth = z1 - z0;
    ReadProgress progress(options_);
    const ReadShares shares = ShareReads(ds, band_, progress);
    const bool plain =
        ReadHeights(dataset_.get(), band_, part, options_, name_, shares.samples, field);
    voids = FindVoids(ds, band_, part, name_, shares, field);
    WarnAboutSamples(dataset_.get(), band_, plain, name_, field);
    for (std::string& w : field.warnings) {
      if (std::find(lateWarnings.begin(), lateWarnings.end(), w) == lateWarnings.end() &&
          std::find(header_.warnings.begin(), header_.warnings.end(), w) ==
              header_.warnings.end()) {
        lateWarnings.push_back(std::move(w));
      }
    }
    field.warnings.clear();
    return field;
  }

  std::string name_;
  InputOptions options_;
  Dataset dataset_;
  Dataset warped_;  // closed before the file it warps
  GDALRasterBandH band_ = nullptr;
  RasterPart part_;
  bool flipRows_ = false, flipColumns_ = false;
};

}  // namespace

std::unique_ptr<DemSource> OpenGdalRasterWindows(const std::filesystem::path& path,
                                                 const InputOptions& options) {
  SetUpGdal();
  Dataset dataset = OpenRaster(path);
  if (!dataset) return nullptr;
  auto windows = std::make_unique<GdalWindows>(path, options, std::move(dataset));
  if (windows->resampled()) return nullptr;
  return windows;
}

}  // namespace gridmesh::terrain
