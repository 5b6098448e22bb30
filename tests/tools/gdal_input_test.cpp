// Rasters read through GDAL, on fixtures written with GDAL's own API: the
// values written come back, with their cell sizes in metres and their voids.
#include <gdal.h>
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "gridmesh/terrain/height_field.h"
#include "gridmesh/terrain/inputs.h"
#include "test_support.h"

namespace gridmesh::terrain {
namespace {

using testing::RasterFixture;
using testing::SameBits;
using testing::ScratchFolder;
using testing::WriteRaster;

constexpr double kPi = 3.14159265358979323846;

std::vector<uint8_t> DroppedQuads(const HeightField& field) {
  std::vector<uint8_t> dropped;
  for (const uint8_t m : field.quadMask) dropped.push_back(m == 0);
  return dropped;
}

// 5 x 4 int16 in UTM zone 33N, 30 m cells, nodata -32768 at (2, 1);
// heights below sea level included.
RasterFixture UtmInt16() {
  RasterFixture r;
  r.width = 5;
  r.depth = 4;
  for (int z = 0; z < 4; ++z) {
    for (int x = 0; x < 5; ++x) r.samples.push_back(x == 2 && z == 1 ? -32768 : 37 * x - 50 * z);
  }
  r.type = GDT_Int16;
  r.geotransform = {400000.0, 30.0, 0.0, 5100000.0, 0.0, -30.0};
  r.epsg = 32633;
  r.nodata = -32768;
  return r;
}

TEST(GdalInput, UtmGeoTiffInt16WithNodata) {
  ScratchFolder folder;
  const RasterFixture r = UtmInt16();
  WriteRaster(folder / "utm.tif", "GTiff", r);
  const HeightField field = LoadHeightField(folder / "utm.tif", {});
  ASSERT_EQ(field.width, 5);
  ASSERT_EQ(field.depth, 4);
  ASSERT_TRUE(field.georeference);
  EXPECT_EQ(field.georeference->cellX, 30.0);
  EXPECT_EQ(field.georeference->cellZ, 30.0);
  EXPECT_FALSE(field.georeference->geographic);
  EXPECT_NE(field.georeference->crs.find("UTM zone 33N"), std::string::npos)
      << field.georeference->crs;
  EXPECT_NE(field.georeference->crs.find("EPSG:32633"), std::string::npos);
  for (size_t i = 0; i < r.samples.size(); ++i) {
    if (i == 2 + 5) continue;  // the void
    EXPECT_TRUE(SameBits(field.heights[i], static_cast<float>(r.samples[i]))) << i;
  }
  // The void is filled with the mean of its eight neighbours, and its four
  // quads are dropped.
  double sum = 0;
  for (const size_t n : {1u, 2u, 3u, 6u, 8u, 11u, 12u, 13u}) sum += r.samples[n];
  EXPECT_TRUE(SameBits(field.heights[7], static_cast<float>(sum / 8)));
  const std::vector<uint8_t> expected = {0, 1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0};
  EXPECT_EQ(DroppedQuads(field), expected);
}

// Float32 on WGS 84 degrees, a cell of 1/1200 degree (3 arc seconds),
// centred on the equator; a NaN sample is a void like nodata.
TEST(GdalInput, GeographicFloat32ConvertsCellsToMetres) {
  ScratchFolder folder;
  RasterFixture r;
  r.width = 4;
  r.depth = 4;
  r.samples = {1.5, -2.25, 3e3, 0.1, 7, 8, NAN, 9, -0.5, 1e-3, 2, 3, 4, 5, 6, 4807.5};
  r.type = GDT_Float32;
  const double cell = 1.0 / 1200.0;
  r.geotransform = {8.0, cell, 0.0, 2 * cell, 0.0, -cell};
  r.epsg = 4326;
  WriteRaster(folder / "geo.tif", "GTiff", r);
  const HeightField field = LoadHeightField(folder / "geo.tif", {});
  ASSERT_TRUE(field.georeference);
  EXPECT_TRUE(field.georeference->geographic);
  // At the equator a degree of longitude is pi / 180 of the equatorial
  // radius, a degree of latitude pi / 180 of the meridian's radius a (1 - e^2).
  const double a = 6378137.0, f = 1 / 298.257223563, e2 = f * (2 - f);
  EXPECT_DOUBLE_EQ(field.georeference->cellX, cell * kPi / 180 * a);
  EXPECT_DOUBLE_EQ(field.georeference->cellZ, cell * kPi / 180 * a * (1 - e2));
  for (size_t i = 0; i < r.samples.size(); ++i) {
    if (i == 6) continue;
    EXPECT_TRUE(SameBits(field.heights[i], static_cast<float>(r.samples[i]))) << i;
  }
  EXPECT_EQ(DroppedQuads(field), (std::vector<uint8_t>{0, 1, 1, 0, 1, 1, 0, 0, 0}));
}

// Degrees become metres on the CRS's own ellipsoid: on a sphere (Mars,
// 3396.19 km) both ways alike, with no flattening.
TEST(GdalInput, GeographicCellsUseTheCrsEllipsoid) {
  ScratchFolder folder;
  RasterFixture r;
  r.width = 3;
  r.depth = 3;
  r.samples.assign(9, -2000.0);
  r.type = GDT_Float32;
  const double cell = 1.0 / 256.0;
  r.geotransform = {137.0, cell, 0.0, 1.5 * cell, 0.0, -cell};
  r.wkt =
      "GEOGCS[\"Mars 2000\",DATUM[\"D_Mars_2000\",SPHEROID[\"Mars_2000_IAU_IAG\",3396190,0]],"
      "PRIMEM[\"Reference_Meridian\",0],UNIT[\"degree\",0.0174532925199433]]";
  WriteRaster(folder / "mars.tif", "GTiff", r);
  const HeightField field = LoadHeightField(folder / "mars.tif", {});
  ASSERT_TRUE(field.georeference);
  EXPECT_TRUE(field.georeference->geographic);
  EXPECT_DOUBLE_EQ(field.georeference->cellX, cell * kPi / 180 * 3396190.0);
  EXPECT_DOUBLE_EQ(field.georeference->cellZ, cell * kPi / 180 * 3396190.0);
  // With no authority code, the CRS for other tools is its WKT on one line.
  const std::string& wkt = field.georeference->crsDefinition;
  EXPECT_EQ(wkt.rfind("GEOGCRS[\"Mars 2000\"", 0), 0u) << wkt;
  EXPECT_EQ(wkt.find('\n'), std::string::npos);
}

TEST(GdalInput, EsriAsciiGridWithNegativeHeights) {
  ScratchFolder folder;
  RasterFixture r;
  r.width = 3;
  r.depth = 2;
  r.samples = {-12.5, -0.25, 0, 3.75, -4000, 8848};
  r.type = GDT_Float32;
  r.geotransform = {1000.0, 2.0, 0.0, 2000.0, 0.0, -2.0};
  WriteRaster(folder / "sea.asc", "AAIGrid", r);
  const HeightField field = LoadHeightField(folder / "sea.asc", {});
  ASSERT_EQ(field.heights.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(SameBits(field.heights[i], static_cast<float>(r.samples[i]))) << i;
  }
  ASSERT_TRUE(field.georeference);
  EXPECT_EQ(field.georeference->crs, "none");
  EXPECT_EQ(field.georeference->cellX, 2.0);
  EXPECT_TRUE(field.quadMask.empty()) << "no voids, every quad drawn";
}

// The band's scale and offset are applied in double and rounded once.
TEST(GdalInput, ScaleAndOffsetAreApplied) {
  ScratchFolder folder;
  RasterFixture r = UtmInt16();
  r.nodata.reset();
  r.samples[7] = 1234;
  r.scale = 0.1;
  r.offset = -100.0;
  WriteRaster(folder / "scaled.tif", "GTiff", r);
  const HeightField field = LoadHeightField(folder / "scaled.tif", {});
  for (size_t i = 0; i < r.samples.size(); ++i) {
    EXPECT_TRUE(SameBits(field.heights[i], static_cast<float>(r.samples[i] * 0.1 + -100.0))) << i;
  }
}

// A height unit of feet is converted to metres.
TEST(GdalInput, HeightsInFeetBecomeMetres) {
  ScratchFolder folder;
  RasterFixture r = UtmInt16();
  r.nodata.reset();
  r.samples[7] = 1000;
  for (const char* unit : {"ft", "US survey foot"}) {
    SCOPED_TRACE(unit);
    r.unit = unit;
    WriteRaster(folder / "feet.tif", "GTiff", r);
    const HeightField field = LoadHeightField(folder / "feet.tif", {});
    const double metres = r.unit == "ft" ? 0.3048 : 1200.0 / 3937.0;
    for (size_t i = 0; i < r.samples.size(); ++i) {
      EXPECT_TRUE(SameBits(field.heights[i], static_cast<float>(r.samples[i] * metres))) << i;
    }
  }
}

// An alpha band marks voids whatever its type: GDAL's mask covers 8 and
// 16-bit unsigned ones (averaged, it leaves transparent samples out), the
// reader int16 and float ones, as gdalwarp -dstalpha writes them (averaged,
// a block with any transparent sample is a void).
TEST(GdalInput, AlphaBandOfAnyTypeMarksVoids) {
  ScratchFolder folder;
  const std::pair<int, std::vector<uint8_t>> cases[] = {
      {GDT_Byte, {}},        {GDT_UInt16, {}},      {GDT_Int16, {1, 1}},
      {GDT_Float32, {1, 1}}, {GDT_Float64, {1, 1}},
  };
  for (const auto& [type, averagedDropped] : cases) {
    SCOPED_TRACE(GDALGetDataTypeName(static_cast<GDALDataType>(type)));
    RasterFixture r = UtmInt16();
    r.nodata.reset();
    r.samples[7] = 0;  // what a warp leaves where it covered nothing
    for (double& s : r.samples) s = std::fabs(s) / 2;
    r.type = type;
    r.second.assign(r.samples.size(), 255);
    r.second[7] = 0;
    WriteRaster(folder / "alpha.tif", "GTiff", r);
    const HeightField field = LoadHeightField(folder / "alpha.tif", {});
    EXPECT_EQ(DroppedQuads(field), (std::vector<uint8_t>{0, 1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0}));
    InputOptions half;
    half.resample = GridSize{3, 2};
    const HeightField small = LoadHeightField(folder / "alpha.tif", half);
    EXPECT_EQ(DroppedQuads(small), averagedDropped);
    EXPECT_TRUE(field.warnings.empty()) << "an alpha band is not a second height band";
  }
}

// A raster whose rows run north or whose columns run west is turned so that
// north comes first and east to the right, its voids with it: the same
// terrain, never its mirror image.
TEST(GdalInput, SouthUpAndWestwardRastersMeshNorthUp) {
  ScratchFolder folder;
  const RasterFixture r = UtmInt16();
  const HeightField northUp = [&] {
    WriteRaster(folder / "north.tif", "GTiff", r);
    return LoadHeightField(folder / "north.tif", {});
  }();
  struct Case {
    const char* name;
    bool rowsNorth, columnsWest;
  };
  for (const Case& c :
       {Case{"south-up", true, false}, Case{"westward", false, true}, Case{"both", true, true}}) {
    SCOPED_TRACE(c.name);
    RasterFixture turned = r;
    // The same cells, stored from the south-west or north-east corner.
    turned.geotransform = {c.columnsWest ? 400000.0 + 5 * 30 : 400000.0,
                           c.columnsWest ? -30.0 : 30.0,
                           0,
                           c.rowsNorth ? 5100000.0 - 4 * 30 : 5100000.0,
                           0,
                           c.rowsNorth ? 30.0 : -30.0};
    for (int z = 0; z < r.depth; ++z) {
      for (int x = 0; x < r.width; ++x) {
        const int fz = c.rowsNorth ? r.depth - 1 - z : z, fx = c.columnsWest ? r.width - 1 - x : x;
        turned.samples[static_cast<size_t>(z * r.width + x)] =
            r.samples[static_cast<size_t>(fz * r.width + fx)];
      }
    }
    WriteRaster(folder / "turned.tif", "GTiff", turned);
    const HeightField field = LoadHeightField(folder / "turned.tif", {});
    EXPECT_EQ(field.heights, northUp.heights);
    EXPECT_EQ(field.quadMask, northUp.quadMask);
    EXPECT_EQ(field.georeference->cellX, 30.0);
    EXPECT_EQ(field.georeference->cellZ, 30.0);
  }
}

// Heights with no unit in a CRS measured in feet warn that they are taken
// as metres; the band's unit or --z-unit decides without a word, --z-unit
// over the band's.
TEST(GdalInput, HeightsInAFeetCrsWarnWithoutAUnit) {
  ScratchFolder folder;
  struct Case {
    const char* name;
    int epsg;
    const char* unit;
    std::optional<HeightUnit> zUnit;
    double metres;  // per unit of the heights
    bool warns;
  };
  const Case cases[] = {
      {"feet CRS, no unit", 2227, "", std::nullopt, 1.0, true},
      {"feet CRS, heights in feet", 2227, "ft", std::nullopt, 0.3048, false},
      {"feet CRS, heights in metres", 2227, "m", std::nullopt, 1.0, false},
      {"feet CRS, --z-unit us-ft", 2227, "", HeightUnit::kUsFoot, 1200.0 / 3937.0, false},
      {"--z-unit m over the band's feet", 32633, "ft", HeightUnit::kMetre, 1.0, false},
      {"metre CRS, no unit", 32633, "", std::nullopt, 1.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RasterFixture r = UtmInt16();
    r.nodata.reset();
    r.samples[7] = 1000;
    r.epsg = c.epsg;
    r.unit = c.unit;
    WriteRaster(folder / "dem.tif", "GTiff", r);
    InputOptions options;
    options.zUnit = c.zUnit;
    const HeightField field = LoadHeightField(folder / "dem.tif", options);
    for (size_t i = 0; i < r.samples.size(); ++i) {
      EXPECT_TRUE(SameBits(field.heights[i], static_cast<float>(r.samples[i] * c.metres))) << i;
    }
    if (!c.warns) {
      EXPECT_TRUE(field.warnings.empty()) << field.warnings[0];
      continue;
    }
    ASSERT_EQ(field.warnings.size(), 1u);
    EXPECT_EQ(field.warnings[0], "'" + (folder / "dem.tif").string() +
                                     "': the CRS measures in feet and the heights name no unit, "
                                     "taken as metres; if they are feet, give --z-unit ft (or "
                                     "us-ft)");
  }
  EXPECT_EQ(ParseHeightUnit("m"), HeightUnit::kMetre);
  EXPECT_EQ(ParseHeightUnit("ft"), HeightUnit::kFoot);
  EXPECT_EQ(ParseHeightUnit("us-ft"), HeightUnit::kUsFoot);
  for (const char* bad : {"", "M", "feet", "yd"}) {
    EXPECT_THROW(ParseHeightUnit(bad), InputError) << bad;
  }
}

// int16 samples of -32768 with no nodata value are meshed as heights, with
// a warning naming the fix; with the nodata value they are voids, silently.
TEST(GdalInput, Int16VoidsWithoutNodataWarn) {
  ScratchFolder folder;
  RasterFixture r = UtmInt16();
  for (const bool nodata : {false, true}) {
    SCOPED_TRACE(nodata ? "with nodata" : "without");
    r.nodata = nodata ? std::optional<double>(-32768) : std::nullopt;
    WriteRaster(folder / "dem.tif", "GTiff", r);
    const HeightField field = LoadHeightField(folder / "dem.tif", {});
    if (nodata) {
      EXPECT_TRUE(field.warnings.empty());
    } else {
      EXPECT_EQ(field.heights[7], -32768.0f);
      ASSERT_EQ(field.warnings.size(), 1u);
      EXPECT_NE(field.warnings[0].find("gdal_translate -a_nodata -32768"), std::string::npos)
          << field.warnings[0];
    }
  }
}

// Other values DEMs write for voids, undeclared: meshed as heights with a
// warning naming the fix; declared as nodata, voids, silently.
TEST(GdalInput, UndeclaredNodataSentinelsWarn) {
  ScratchFolder folder;
  struct Case {
    int type;
    double sentinel;
    const char* text;
  };
  const Case cases[] = {
      {GDT_Int16, -32767, "-32767"},
      {GDT_Int16, -9999, "-9999"},
      {GDT_Int32, -9999, "-9999"},
      {GDT_Float32, -9999, "-9999"},
      {GDT_Float64, -9999, "-9999"},
      {GDT_Float32, -3.4028234663852886e38, "-3.4028234663852886e+38"},
      {GDT_Float64, -3.4028234663852886e38, "-3.4028234663852886e+38"},
  };
  for (const Case& c : cases) {
    for (const bool declared : {false, true}) {
      SCOPED_TRACE(std::string(GDALGetDataTypeName(static_cast<GDALDataType>(c.type))) + " " +
                   c.text + (declared ? " declared" : ""));
      RasterFixture r = UtmInt16();
      r.type = c.type;
      r.samples[7] = c.sentinel;
      r.nodata = declared ? std::optional<double>(c.sentinel) : std::nullopt;
      WriteRaster(folder / "dem.tif", "GTiff", r);
      const HeightField field = LoadHeightField(folder / "dem.tif", {});
      if (declared) {
        EXPECT_TRUE(field.warnings.empty()) << field.warnings[0];
        EXPECT_EQ(CountDrawnQuads(field), 12 - 4);
      } else {
        EXPECT_TRUE(SameBits(field.heights[7], static_cast<float>(c.sentinel)));
        ASSERT_EQ(field.warnings.size(), 1u);
        const std::string name = (folder / "dem.tif").string();
        EXPECT_EQ(field.warnings[0], "'" + name + "': samples of " + c.text +
                                         " with no nodata value set, meshed as heights; if they "
                                         "are voids, set it: gdal_translate -a_nodata " +
                                         c.text + " " + name + " fixed.tif");
      }
    }
  }
}

// A geotransform in degrees with no CRS (an .asc without its .prj) would
// mesh its cells as metres: a warning names the fixes. With the CRS, or
// cells that read as metres, there is none.
TEST(GdalInput, DegreesWithoutCrsWarn) {
  ScratchFolder folder;
  struct Case {
    const char* name;
    std::vector<double> geotransform;
    int epsg;
    bool warns;
  };
  const double cell = 1.0 / 1200.0;
  const Case cases[] = {
      {"degrees, no CRS", {8.0, cell, 0, 47.0, 0, -cell}, 0, true},
      {"degrees south-west, no CRS", {-75.0, 0.05, 0, -10.0, 0, -0.05}, 0, true},
      {"degrees with the CRS", {8.0, cell, 0, 47.0, 0, -cell}, 4326, false},
      {"metres, no CRS", {1000.0, 2.0, 0, 2000.0, 0, -2.0}, 0, false},
      // Half-unit cells near the origin are as likely metres.
      {"coarse cells, no CRS", {8.0, 0.5, 0, 47.0, 0, -0.5}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RasterFixture r = UtmInt16();
    r.nodata.reset();
    r.samples[7] = 12;
    r.geotransform = c.geotransform;
    r.epsg = c.epsg;
    WriteRaster(folder / "dem.tif", "GTiff", r);
    const HeightField field = LoadHeightField(folder / "dem.tif", {});
    if (!c.warns) {
      EXPECT_TRUE(field.warnings.empty()) << field.warnings[0];
      continue;
    }
    ASSERT_EQ(field.warnings.size(), 1u);
    const std::string& warning = field.warnings[0];
    EXPECT_NE(warning.find("no CRS, and its geotransform looks like degrees"), std::string::npos)
        << warning;
    EXPECT_NE(warning.find("gdal_edit.py -a_srs EPSG:4326 " + (folder / "dem.tif").string()),
              std::string::npos)
        << warning;
    EXPECT_NE(warning.find("--scale"), std::string::npos) << warning;
  }
}

// A geographic raster tall enough that one centre-latitude scale puts its
// edges more than 1 % off warns, naming the UTM zone of its centre.
TEST(GdalInput, WideLatitudeSpansWarn) {
  ScratchFolder folder;
  struct Case {
    const char* name;
    std::vector<double> geotransform;  // 5 x 4 cells
    const char* expected;              // empty: no warning
  };
  const Case cases[] = {
      {"30 degrees north",
       {8.0, 10.0, 0, 50.0, 0, -7.5},
       "up to 21.5 % off at its edges; for true widths, warp it to a local projected CRS, e.g. "
       "gdalwarp -t_srs EPSG:32636 "},
      {"30 degrees south, west", {-70.0, 1.0, 0, -10.0, 0, -7.5}, "EPSG:32719 "},
      {"east of the antimeridian", {178.0, 1.0, 0, 40.0, 0, -7.5}, "EPSG:32601 "},
      {"one degree at 46 north", {8.0, 0.25, 0, 47.0, 0, -0.25}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RasterFixture r = UtmInt16();
    r.geotransform = c.geotransform;
    r.epsg = 4326;
    WriteRaster(folder / "wide.tif", "GTiff", r);
    const HeightField field = LoadHeightField(folder / "wide.tif", {});
    if (*c.expected == '\0') {
      EXPECT_TRUE(field.warnings.empty()) << field.warnings[0];
      continue;
    }
    ASSERT_EQ(field.warnings.size(), 1u);
    EXPECT_NE(field.warnings[0].find(c.expected), std::string::npos) << field.warnings[0];
    EXPECT_NE(field.warnings[0].find("for true widths, warp it to a local projected CRS, e.g. "
                                     "gdalwarp -t_srs EPSG:32"),
              std::string::npos)
        << field.warnings[0];
  }
}

// Of two height bands the first is meshed, with a warning naming the other.
TEST(GdalInput, SecondHeightBandWarns) {
  ScratchFolder folder;
  RasterFixture r = UtmInt16();
  r.second.assign(r.samples.size(), 7);
  r.secondInterpretation = GCI_Undefined;
  WriteRaster(folder / "two.tif", "GTiff", r);
  const HeightField field = LoadHeightField(folder / "two.tif", {});
  EXPECT_TRUE(SameBits(field.heights[0], static_cast<float>(r.samples[0])));
  ASSERT_EQ(field.warnings.size(), 1u);
  EXPECT_NE(field.warnings[0].find("band 1 of 2"), std::string::npos) << field.warnings[0];
}

// --window reads a part at full resolution; --resample and --step average
// blocks through GDAL, nodata left out of the averages; the cells grow.
TEST(GdalInput, WindowResampleAndStep) {
  ScratchFolder folder;
  RasterFixture r;
  r.width = 4;
  r.depth = 4;
  r.samples = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, -9999};
  r.type = GDT_Float32;
  r.geotransform = {0.0, 10.0, 0.0, 0.0, 0.0, -10.0};
  r.epsg = 32632;
  r.nodata = -9999;
  WriteRaster(folder / "grid.tif", "GTiff", r);

  InputOptions window;
  window.window = Window{1, 2, 2, 2};
  const HeightField part = LoadHeightField(folder / "grid.tif", window);
  ASSERT_EQ(part.width, 2);
  EXPECT_EQ(part.heights, (std::vector<float>{10, 11, 14, 15}));
  EXPECT_EQ(part.georeference->cellX, 10.0);

  for (const bool step : {false, true}) {
    SCOPED_TRACE(step ? "--step 3" : "--resample 2x2");
    InputOptions options;
    if (step) {
      options.step = 3;  // (4 - 1) / 3 + 1 = 2 points per side
    } else {
      options.resample = GridSize{2, 2};
    }
    const HeightField small = LoadHeightField(folder / "grid.tif", options);
    ASSERT_EQ(small.width, 2);
    ASSERT_EQ(small.depth, 2);
    EXPECT_EQ(small.heights,
              (std::vector<float>{3.5f, 5.5f, 11.5f, static_cast<float>(38.0 / 3.0)}))
        << "the last block averages its three valid samples";
    EXPECT_EQ(small.georeference->cellX, 20.0);
    EXPECT_EQ(small.georeference->cellZ, 20.0);
  }
}

TEST(GdalInput, SrtmTileIsGeographicWithItsVoids) {
  ScratchFolder folder;
  std::vector<uint8_t> hgt;
  for (int z = 0; z < 1201; ++z) {
    for (int x = 0; x < 1201; ++x) {
      const auto s = static_cast<uint16_t>(x == 5 && z == 7 ? -32768 : 1000 + x - z);
      hgt.insert(hgt.end(), {static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)});
    }
  }
  testing::WriteFile(folder / "N46E008.hgt", hgt);
  const HeightField field = LoadHeightField(folder / "N46E008.hgt", {});
  ASSERT_TRUE(field.georeference);
  EXPECT_TRUE(field.georeference->geographic);
  EXPECT_NE(field.georeference->crs.find("EPSG:4326"), std::string::npos);
  EXPECT_TRUE(SameBits(field.heights[1], 1001.0f));
  EXPECT_EQ(CountDrawnQuads(field), 1200 * 1200 - 4);
  // 3 arc seconds at 46.5 degrees north: about 64 m east-west, 93 m north-south.
  EXPECT_GT(field.georeference->cellX, 63.0);
  EXPECT_LT(field.georeference->cellX, 65.0);
  EXPECT_GT(field.georeference->cellZ, 92.0);
  EXPECT_LT(field.georeference->cellZ, 93.0);
}

std::string VrtOf(const std::string& source) {
  return "<VRTDataset rasterXSize=\"5\" rasterYSize=\"4\"><VRTRasterBand dataType=\"Int16\" "
         "band=\"1\"><SimpleSource><SourceFilename relativeToVRT=\"1\">" +
         source +
         "</SourceFilename><SourceBand>1</SourceBand></SimpleSource></VRTRasterBand>"
         "</VRTDataset>";
}

void WriteText(const std::filesystem::path& path, const std::string& text) {
  testing::WriteFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// Every file GDAL reads for a raster, however deep: a VRT of a VRT lists
// the inner one's source; VRTs that name each other end.
TEST(GdalInput, DatasetFilesReachThroughNestedVrts) {
  ScratchFolder folder;
  WriteRaster(folder / "utm.tif", "GTiff", UtmInt16());
  WriteText(folder / "inner.vrt", VrtOf("utm.tif"));
  WriteText(folder / "outer.vrt", VrtOf("inner.vrt"));
  WriteText(folder / "a.vrt", VrtOf("b.vrt"));
  WriteText(folder / "b.vrt", VrtOf("a.vrt"));
  const auto names = [](const std::vector<std::filesystem::path>& files) {
    std::set<std::string> out;
    for (const auto& f : files) out.insert(f.filename().string());
    return out;
  };
  EXPECT_EQ(names(GdalDatasetFiles(folder / "outer.vrt")),
            (std::set<std::string>{"outer.vrt", "inner.vrt", "utm.tif"}));
  EXPECT_EQ(names(GdalDatasetFiles(folder / "a.vrt")), (std::set<std::string>{"a.vrt", "b.vrt"}));
}

// A DEFLATE GeoTIFF of 128 x 128 float samples, tiled 16 x 16 or in strips
// of 8 rows, whose block `damaged` starts past the end of the file.
void WriteDamagedGeoTiff(const std::filesystem::path& path, bool tiled, int damaged) {
  GDALAllRegister();
  constexpr int kSide = 128;
  GDALDatasetH memory =
      GDALCreate(GDALGetDriverByName("MEM"), "", kSide, kSide, 1, GDT_Float32, nullptr);
  ASSERT_NE(memory, nullptr);
  std::vector<float> samples(kSide * kSide);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 100.0f + static_cast<float>(i % 97);
  ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(memory, 1), GF_Write, 0, 0, kSide, kSide, samples.data(),
                         kSide, kSide, GDT_Float32, 0, 0),
            CE_None);
  const char* options[] = {"COMPRESS=DEFLATE", tiled ? "TILED=YES" : "BLOCKYSIZE=8",
                           "BLOCKXSIZE=16", "BLOCKYSIZE=16", nullptr};
  char** list = const_cast<char**>(options);
  if (!tiled) list[2] = nullptr;
  GDALDatasetH copy = GDALCreateCopy(GDALGetDriverByName("GTiff"), path.c_str(), memory, FALSE,
                                     list, nullptr, nullptr);
  ASSERT_NE(copy, nullptr);
  GDALClose(copy);
  GDALClose(memory);
  // Classic little-endian TIFF: the first directory's StripOffsets (273) or
  // TileOffsets (324), an array of 32-bit offsets.
  std::vector<uint8_t> bytes = testing::ReadFile(path);
  const auto u16 = [&](size_t at) { return static_cast<uint32_t>(bytes[at] | bytes[at + 1] << 8); };
  const auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  const uint32_t directory = u32(4);
  bool patched = false;
  for (uint32_t k = 0; k < u16(directory); ++k) {
    const size_t entry = directory + 2 + 12 * k;
    if (u16(entry) != (tiled ? 324u : 273u)) continue;
    const uint32_t past = static_cast<uint32_t>(bytes.size()) + 5000;
    const size_t at = u32(entry + 8) + 4 * static_cast<size_t>(damaged);
    for (int b = 0; b < 4; ++b) bytes[at + b] = static_cast<uint8_t>(past >> (8 * b));
    patched = true;
  }
  ASSERT_TRUE(patched);
  testing::WriteFile(path, bytes);
}

// A block past the end of the file fails the read with GDAL's reason,
// whether GDAL decodes on one thread or on several, where it posts the
// reason on its own threads.
TEST(GdalInput, DamagedBlocksFailWithTheirReason) {
  ScratchFolder folder;
  for (const bool tiled : {false, true}) {
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(std::string(tiled ? "tiled, " : "strips, ") + std::to_string(threads));
      WriteDamagedGeoTiff(folder / "damaged.tif", tiled, 3);
      InputOptions options;
      options.loop = testing::ThreadLoop(threads);
      try {
        LoadHeightField(folder / "damaged.tif", options);
        ADD_FAILURE() << "no error";
      } catch (const InputError& e) {
        // GDAL's reason, e.g. "Cannot read 219 bytes at offset 19219".
        const std::string message = e.what();
        const std::string lead = "reading the samples failed (";
        const size_t from = message.find(lead) + lead.size();
        ASSERT_NE(from, std::string::npos + lead.size()) << message;
        const std::string reason = message.substr(from, message.find("); check") - from);
        EXPECT_NE(reason, "no reason given") << message;
        EXPECT_NE(reason.find("ead"), std::string::npos) << message;
      }
    }
  }
}

TEST(GdalInput, RefusalsSayWhatToDo) {
  ScratchFolder folder;
  RasterFixture rotated = UtmInt16();
  rotated.geotransform = {400000.0, 30.0, 5.0, 5100000.0, 5.0, -30.0};
  WriteRaster(folder / "rotated.tif", "GTiff", rotated);
  WriteRaster(folder / "utm.tif", "GTiff", UtmInt16());
  RasterFixture empty = UtmInt16();
  for (double& s : empty.samples) s = -32768;
  WriteRaster(folder / "empty.tif", "GTiff", empty);
  testing::WriteFile(folder / "broken.tif", std::vector<uint8_t>{'I', 'I', 42, 0, 8, 0, 0, 0});
  // An SRTM tile under a name GDAL does not take: read as plain samples,
  // with a warning, and refused where GDAL is needed.
  testing::WriteFile(folder / "alps.hgt", std::vector<uint8_t>(size_t{1201} * 1201 * 2, 1));
  const HeightField renamed = LoadHeightField(folder / "alps.hgt", {});
  EXPECT_FALSE(renamed.georeference);
  ASSERT_EQ(renamed.warnings.size(), 1u);
  EXPECT_NE(renamed.warnings[0].find("rename it so for cells in metres"), std::string::npos)
      << renamed.warnings[0];
  InputOptions window;
  window.window = Window{0, 0, 4, 4};

  struct Case {
    const char* file;
    InputOptions options;
    const char* expected;
  };
  InputOptions outside;
  outside.window = Window{3, 0, 3, 1};
  // Windows whose X + W or Z + D would overflow 64 bits, or that start
  // before the raster.
  std::vector<InputOptions> beyond(4);
  beyond[0].window = Window{INT64_MAX, 0, INT64_MAX, 1};
  beyond[1].window = Window{1, 0, INT64_MAX, 1};
  beyond[2].window = Window{0, INT64_MAX - 2, 1, 4};
  beyond[3].window = Window{-1, 0, 2, 1};
  InputOptions huge;
  huge.resample = GridSize{46341, 46341};
  InputOptions finer;
  finer.resample = GridSize{6, 4};
  const std::vector<Case> cases = {
      {"rotated.tif", {}, "gdalwarp"},
      {"utm.tif", outside, "reaches beyond the raster of 5 x 4"},
      {"utm.tif", beyond[0], "reaches beyond the raster of 5 x 4"},
      {"utm.tif", beyond[1], "reaches beyond the raster of 5 x 4"},
      {"utm.tif", beyond[2], "reaches beyond the raster of 5 x 4"},
      {"utm.tif", beyond[3], "reaches beyond the raster of 5 x 4"},
      {"utm.tif", huge, "--window X,Z,W,D"},
      {"utm.tif", finer, "asks for more points than the 5 x 4 it reads"},
      {"empty.tif", {}, "every sample is nodata"},
      {"broken.tif", {}, "GDAL cannot read it"},
      {"alps.hgt", window, "only by its name (e.g. N46E008.hgt), and --window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    try {
      LoadHeightField(folder / c.file, c.options);
      ADD_FAILURE() << "no error";
    } catch (const InputError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("no reason given"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace gridmesh::terrain
