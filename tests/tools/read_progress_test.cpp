// Readers report the share of the file read as they go: rising, one call at
// a time, ending at 1, on one thread or several.
#include <gdal.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "gridmesh/terrain/inputs.h"
#include "test_support.h"

namespace gridmesh::terrain {
namespace {

using testing::RasterFixture;
using testing::ScratchFolder;

TEST(ReadProgress, RisesToOneWhileReading) {
  ScratchFolder folder;
  // A striped GeoTIFF of 300 rows with nodata, so the samples and the mask
  // are each read in many strips.
  RasterFixture tif;
  tif.width = 200;
  tif.depth = 300;
  for (int i = 0; i < tif.width * tif.depth; ++i) tif.samples.push_back(i % 1000);
  tif.samples[5] = -32768;
  tif.type = GDT_Int16;
  tif.geotransform = {400000.0, 30.0, 0.0, 5100000.0, 0.0, -30.0};
  tif.epsg = 32633;
  tif.nodata = -32768;
  testing::WriteRaster(folder / "dem.tif", "GTiff", tif);
  // Headerless grids of five slices of 2^19 samples and a bit more.
  const size_t side = 1700;
  testing::WriteFile(folder / "dem.f32", std::vector<uint8_t>(side * side * 4, 0x40));
  testing::WriteFile(folder / "dem.r16", std::vector<uint8_t>(side * side * 2, 0x40));

  struct Case {
    const char* file;
    int threads;
    // Averaged by GDAL, which is asked to report as it goes, though GDAL
    // 3.6's GeoTIFF driver does not: each read then reports its end.
    bool resampled;
    size_t leastCalls;  // with the last
  };
  const Case cases[] = {
      {"dem.tif", 1, false, 4}, {"dem.tif", 4, false, 4}, {"dem.tif", 1, true, 3},
      {"dem.f32", 1, false, 6}, {"dem.f32", 4, false, 6}, {"dem.r16", 4, false, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " on " + std::to_string(c.threads) +
                 (c.resampled ? ", resampled" : ""));
    std::vector<double> fractions;
    std::atomic<int> inside{0};
    bool overlapped = false;
    InputOptions options;
    options.loop = testing::ThreadLoop(c.threads);
    if (c.resampled) options.resample = GridSize{100, 150};
    options.progress = [&](double fraction) {
      overlapped = overlapped || inside.fetch_add(1) != 0;
      fractions.push_back(fraction);
      inside.fetch_sub(1);
    };
    LoadHeightField(folder / c.file, options);
    EXPECT_FALSE(overlapped);
    ASSERT_GE(fractions.size(), c.leastCalls);
    EXPECT_GT(fractions.front(), 0.0);
    EXPECT_LE(fractions.front(), 0.5);
    for (size_t i = 1; i < fractions.size(); ++i) EXPECT_LE(fractions[i - 1], fractions[i]) << i;
    EXPECT_EQ(fractions.back(), 1.0);
  }
}

}  // namespace
}  // namespace gridmesh::terrain
