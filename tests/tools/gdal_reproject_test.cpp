// Rasters in degrees warped while they are read (--reproject): the grid,
// cells, heights and voids are those gdalwarp makes of the same file, and
// the wide-latitude warning goes with the degrees.
#include <gdal.h>
#include <gdal_utils.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gridmesh/terrain/dem_source.h"
#include "gridmesh/terrain/height_field.h"
#include "gridmesh/terrain/inputs.h"
#include "test_support.h"

namespace gridmesh::terrain {
namespace {

using testing::RasterFixture;
using testing::SameBits;
using testing::ScratchFolder;
using testing::WriteRaster;

// 21 x 61 float32 cells of half a degree on WGS 84, longitudes 5 to 15.5
// and latitudes 65 down to 34.5 (UTM zone 32 at its centre), a sloping
// surface with one nodata sample.
RasterFixture ThirtyDegreesTall() {
  RasterFixture r;
  r.width = 21;
  r.depth = 61;
  for (int z = 0; z < r.depth; ++z) {
    for (int x = 0; x < r.width; ++x) {
      r.samples.push_back(x == 10 && z == 30 ? -9999.0 : 100.0 + 3.0 * x + 2.0 * z + 0.25 * x * z);
    }
  }
  r.type = GDT_Float32;
  r.geotransform = {5.0, 0.5, 0.0, 65.0, 0.0, -0.5};
  r.epsg = 4326;
  r.nodata = -9999.0;
  return r;
}

struct DatasetCloser {
  void operator()(void* dataset) const { GDALClose(dataset); }
};
using Dataset = std::unique_ptr<void, DatasetCloser>;

// What gdalwarp makes of `path`: bilinear into EPSG:32632, in float64,
// with an alpha band, on the exact transformation.
Dataset Gdalwarp(const std::filesystem::path& path) {
  Dataset source(GDALOpen(path.c_str(), GA_ReadOnly));
  const char* argv[] = {"-t_srs",    "EPSG:32632", "-r", "bilinear", "-ot", "Float64",
                        "-dstalpha", "-et",        "0",  "-of",      "MEM", nullptr};
  GDALWarpAppOptions* options = GDALWarpAppOptionsNew(const_cast<char**>(argv), nullptr);
  GDALDatasetH sources[] = {source.get()};
  int usageError = 0;
  Dataset warped(GDALWarp("", nullptr, 1, sources, options, &usageError));
  GDALWarpAppOptionsFree(options);
  return warped;
}

TEST(GdalReproject, WideGeographicRasterReadsAsGdalwarpMakesIt) {
  ScratchFolder folder;
  const std::filesystem::path path = folder / "tall.tif";
  WriteRaster(path, "GTiff", ThirtyDegreesTall());

  // In degrees: one scale at the centre latitude, and a warning naming
  // the option.
  const HeightField plain = LoadHeightField(path, {});
  ASSERT_TRUE(plain.georeference);
  EXPECT_TRUE(plain.georeference->geographic);
  ASSERT_EQ(plain.warnings.size(), 1u);
  EXPECT_NE(plain.warnings[0].find("or read it warped with --reproject utm"), std::string::npos)
      << plain.warnings[0];

  // Placed on the ellipsoid point by point (a pyramid), it is not scaled
  // at the centre latitude: no warning, whole or window by window.
  InputOptions placed;
  placed.onEllipsoid = true;
  EXPECT_TRUE(LoadHeightField(path, placed).warnings.empty());
  EXPECT_TRUE(OpenDem(path, placed)->header().warnings.empty());
  EXPECT_EQ(OpenDem(path, {})->header().warnings, plain.warnings);

  InputOptions options;
  options.reproject = "utm";
  const HeightField field = LoadHeightField(path, options);
  EXPECT_TRUE(field.warnings.empty()) << field.warnings[0];
  ASSERT_TRUE(field.georeference);
  const Georeference& g = *field.georeference;
  EXPECT_FALSE(g.geographic);
  EXPECT_NE(g.crs.find("UTM zone 32N"), std::string::npos) << g.crs;
  EXPECT_EQ(g.crsDefinition, "EPSG:32632");

  const Dataset reference = Gdalwarp(path);
  ASSERT_TRUE(reference);
  double t[6];
  ASSERT_EQ(GDALGetGeoTransform(reference.get(), t), CE_None);
  ASSERT_EQ(field.width, GDALGetRasterXSize(reference.get()));
  ASSERT_EQ(field.depth, GDALGetRasterYSize(reference.get()));
  // Cells in metres, from the warped geotransform; the first point is the
  // centre of the first cell.
  EXPECT_EQ(g.cellX, t[1]);
  EXPECT_EQ(g.cellZ, -t[5]);
  EXPECT_EQ(g.x0(), t[0] + t[1] * 0.5);
  EXPECT_EQ(g.y0(), t[3] + t[5] * 0.5);

  const size_t count = static_cast<size_t>(field.width) * static_cast<size_t>(field.depth);
  std::vector<double> heights(count), alpha(count);
  ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(reference.get(), 1), GF_Read, 0, 0, field.width,
                         field.depth, heights.data(), field.width, field.depth, GDT_Float64, 0, 0),
            CE_None);
  ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(reference.get(), 2), GF_Read, 0, 0, field.width,
                         field.depth, alpha.data(), field.width, field.depth, GDT_Float64, 0, 0),
            CE_None);
  size_t voids = 0;
  for (size_t i = 0; i < count; ++i) {
    if (alpha[i] == 0.0) {
      ++voids;
      continue;
    }
    ASSERT_TRUE(SameBits(field.heights[i], static_cast<float>(heights[i]))) << i;
  }
  // The northern corners outside the warped outline and the nodata sample are voids,
  // and a quad is kept exactly where its four corners have data.
  EXPECT_EQ(alpha[0], 0.0);
  EXPECT_EQ(alpha[static_cast<size_t>(field.width) - 1], 0.0);
  EXPECT_GT(voids, 4u);
  const auto quadWidth = static_cast<size_t>(field.width - 1);
  size_t droppedInside = 0;
  for (size_t q = 0; q < field.quadMask.size(); ++q) {
    const size_t x = q % quadWidth, z = q / quadWidth;
    const size_t corner = z * static_cast<size_t>(field.width) + x;
    const bool kept = alpha[corner] > 0 && alpha[corner + 1] > 0 &&
                      alpha[corner + static_cast<size_t>(field.width)] > 0 &&
                      alpha[corner + static_cast<size_t>(field.width) + 1] > 0;
    EXPECT_EQ(field.quadMask[q] != 0, kept) << q;
    droppedInside += !kept && x > quadWidth / 4 && x < 3 * quadWidth / 4 &&
                     z > static_cast<size_t>(field.depth) / 4 &&
                     z < 3 * static_cast<size_t>(field.depth) / 4;
  }
  EXPECT_GT(droppedInside, 0u) << "the nodata sample left no hole";
}

// The scale, offset and unit of the file's band apply to the warped
// samples; an EPSG code names the CRS.
TEST(GdalReproject, BandScaleOffsetAndUnitCarryOver) {
  ScratchFolder folder;
  RasterFixture r = ThirtyDegreesTall();
  r.nodata.reset();
  r.samples.assign(r.samples.size(), 1000.0);
  r.scale = 0.5;
  r.offset = 10.0;
  r.unit = "ft";
  WriteRaster(folder / "scaled.tif", "GTiff", r);
  InputOptions options;
  options.reproject = "EPSG:32633";
  const HeightField field = LoadHeightField(folder / "scaled.tif", options);
  ASSERT_TRUE(field.georeference);
  EXPECT_EQ(field.georeference->crsDefinition, "EPSG:32633");
  const float expected = static_cast<float>((1000.0 * 0.5 + 10.0) * 0.3048);
  size_t kept = 0;
  for (size_t q = 0; q < field.quadMask.size(); ++q) {
    if (field.quadMask[q] == 0) continue;
    const size_t point =
        q / static_cast<size_t>(field.width - 1) * static_cast<size_t>(field.width) +
        q % static_cast<size_t>(field.width - 1);
    ASSERT_TRUE(SameBits(field.heights[point], expected)) << point;
    ++kept;
  }
  EXPECT_GT(kept, field.quadMask.size() / 2);
}

TEST(GdalReproject, RefusalsSayWhatToDo) {
  ScratchFolder folder;
  WriteRaster(folder / "tall.tif", "GTiff", ThirtyDegreesTall());
  RasterFixture projected = ThirtyDegreesTall();
  projected.geotransform = {400000.0, 30.0, 0.0, 5100000.0, 0.0, -30.0};
  projected.epsg = 32633;
  WriteRaster(folder / "utm.tif", "GTiff", projected);
  RasterFixture noCrs = ThirtyDegreesTall();
  noCrs.epsg = 0;
  WriteRaster(folder / "nocrs.tif", "GTiff", noCrs);
  RasterFixture mars = ThirtyDegreesTall();
  mars.epsg = 0;
  mars.wkt =
      "GEOGCS[\"Mars 2000\",DATUM[\"D_Mars_2000\",SPHEROID[\"Mars_2000_IAU_IAG\",3396190,0]],"
      "PRIMEM[\"Reference_Meridian\",0],UNIT[\"degree\",0.0174532925199433]]";
  WriteRaster(folder / "mars.tif", "GTiff", mars);
  testing::WriteFile(folder / "h.png", testing::EncodeGrayPng(2, 2, 8, std::vector<uint16_t>(4)));
  struct Case {
    const char* file;
    const char* target;
    const char* expected;
  };
  const Case cases[] = {
      {"utm.tif", "utm", "is projected already; leave --reproject out, or name a CRS"},
      {"tall.tif", "EPSG:4326", "--reproject 'EPSG:4326' is not a projected CRS GDAL knows"},
      {"tall.tif", "no such CRS", "--reproject 'no such CRS' is not a projected CRS"},
      {"nocrs.tif", "utm",
       "--reproject needs a raster with a CRS and a geotransform, and it has "
       "no CRS"},
      {"mars.tif", "utm", "--reproject utm needs a raster on Earth"},
      {"h.png", "utm", "--z-unit and --reproject apply to the formats GDAL reads; PNG files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.target);
    InputOptions options;
    options.reproject = c.target;
    try {
      LoadHeightField(folder / c.file, options);
      ADD_FAILURE() << "no error";
    } catch (const InputError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace gridmesh::terrain
