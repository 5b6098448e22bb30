// Pyramids built in parts from windows of the DEM: every cut writes the
// whole build's bytes, the DEM is never read whole, and GDAL's windows hold
// the whole read's heights.
#include <gdal.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "gridmesh/terrain/dem_source.h"
#include "gridmesh/terrain/inputs.h"
#include "gridmesh/terrain/pyramid.h"
#include "test_support.h"

namespace gridmesh::terrain {
namespace {

namespace fs = std::filesystem;
using testing::FolderBytes;
using testing::RasterFixture;
using testing::ScratchFolder;
using testing::WriteRaster;

// The runtime, with its plugin, is loaded on the first call and then shared by the tests, since a
// function-local static is made once per process.
runtime::Runtime& TestRuntime() {
  static runtime::Runtime rt(runtime::Plugin::Load(GRIDMESH_PLUGIN_PATH));
  return rt;
}

// Hills over 0.7 x 0.5 degrees across the prime meridian, on 129 x 97
// points, with the geotransform a reader gives.
HeightField Hills() {
  HeightField field(129, 97);
  // Rows are appended from the north, x running fastest, so a height lies at x + z * width.
  for (int32_t z = 0; z < field.depth; ++z) {
    for (int32_t x = 0; x < field.width; ++x) {
      field.heights.push_back(
          static_cast<float>(900.0 + 400.0 * std::sin(x * 0.09) * std::cos(z * 0.07) + 3.0 * x));
    }
  }
  Georeference g;
  g.crs = "WGS 84 (EPSG:4326)";
  g.geographic = true;
  g.placed = true;
  // Points span the extent from end to end, so 129 points make 128 steps and 97 make 96.
  const double cx = 0.7 / 128, cz = 0.5 / 96;
  // A geotransform gives the outer corner of the first cell, half a step west and north of its
  // centre. Taking that half step off here puts point (0, 0) at exactly -0.3, 45.3 and the last
  // point at 0.4, 44.8.
  g.geoTransform = std::array<double, 6>{-0.3 - 0.5 * cx, cx, 0.0, 45.3 + 0.5 * cz, 0.0, -cz};
  field.georeference = g;
  return field;
}

// A source that remembers the largest window read.
class CountingSource : public DemSource {
 public:
  // The header is copied from the wrapped source, so a plan made from this one sees the same grid
  // as a plan made from the held DEM.
  explicit CountingSource(const HeightField& field) : held_(HeldDem(field)) {
    header_ = held_->header();
  }
  std::vector<float> Read(int32_t x0, int32_t z0, int32_t width, int32_t depth) override {
    // Widened before multiplying, so the count of points is formed in 64 bits.
    largest = std::max<int64_t>(largest, int64_t{width} * depth);
    ++reads;
    return held_->Read(x0, z0, width, depth);
  }
  int64_t largest = 0, reads = 0;

 private:
  std::unique_ptr<DemSource> held_;
};

// The pyramid written part by part through the calls another process
// would make, in the order a scheduler might take them.
PyramidSummary WriteInParts(DemSource& source, const PyramidOptions& options, int32_t cut,
                            const fs::path& folder) {
  // Planned only for the number of parts; each call below is given the cut again and takes nothing
  // else from this plan.
  const PyramidPlan plan = PlanPyramid(source, options, cut);
  OutputFolder out(folder);
  std::vector<PartScan> scans;
  // Scanned from last to first, so the height steps must not depend on the order in which scans
  // arrive.
  for (int64_t k = plan.parts - 1; k >= 0; --k) {
    scans.push_back(ScanPyramidPart(TestRuntime(), source, options, cut, k));
  }
  // The steps come from the scans of all parts together, so no part can be built until the last
  // scan is in.
  const std::vector<double> steps = PartHeightSteps(scans);
  std::vector<PartResult> results;
  // A second handle on the same hidden folder, as a separate worker would hold. The parts are
  // written through it, while finishing and committing go through the first.
  OutputFolder attached(folder, out.hidden());
  for (int64_t k = 0; k < plan.parts; ++k) {
    results.push_back(BuildPyramidPart(TestRuntime(), source, options, cut, k, steps, attached));
  }
  // Handed over backwards, so finishing must not rely on the order of results either.
  std::reverse(results.begin(), results.end());
  const PyramidSummary summary = FinishPyramid(TestRuntime(), source, options, cut, results, out);
  out.Commit();
  return summary;
}

TEST(PyramidParts, EveryCutWritesTheWholeBuildsBytes) {
  const HeightField field = Hills();
  for (const TmsProfileKind kind : {TmsProfileKind::kGeographic, TmsProfileKind::kWebMercator}) {
    ScratchFolder scratch;
    PyramidOptions options;
    options.profile = kind;
    // The whole build and the parts share these options, loop included, which leaves the cut as
    // the only difference between them.
    options.loop = ParallelLoop::OnRuntime(TestRuntime(), 3);
    const std::unique_ptr<DemSource> held = HeldDem(field);
    const PyramidSummary whole = WritePyramid(TestRuntime(), *held, options, scratch / "whole");
    const auto expected = FolderBytes(scratch / "whole");
    // Only finestLevel is used from this plan; it bounds the cuts tried below.
    const PyramidPlan any = PlanPyramid(*held, options, -1);
    ASSERT_GE(any.finestLevel, 10);
    for (int32_t cut = 1; cut <= any.finestLevel; ++cut) {
      SCOPED_TRACE("cut at level " + std::to_string(cut));
      CountingSource source(field);
      const fs::path folder = scratch / ("cut" + std::to_string(cut));
      const PyramidSummary parts = WriteInParts(source, options, cut, folder);
      // Compared inside EXPECT_TRUE so that a failure does not print the contents of both folders.
      EXPECT_TRUE(FolderBytes(folder) == expected);
      EXPECT_EQ(parts.tiles, whole.tiles);
      EXPECT_EQ(parts.bytes, whole.bytes);
      EXPECT_EQ(parts.measuredErrors, whole.measuredErrors);
      const PyramidPlan plan = PlanPyramid(source, options, cut);
      EXPECT_EQ(plan.tiles, whole.tiles);
      // Two levels above the finest, a part holds 4 x 4 of the DEM's 5 x 4
      // finest tiles, so it reads less than the DEM.
      if (cut >= any.finestLevel - 2) {
        EXPECT_LT(source.largest, int64_t{field.width} * field.depth);
      }
    }
  }
}

TEST(PyramidParts, TooLittleMemoryGoesInPartsWithTheSameBytes) {
  const HeightField field = Hills();
  ScratchFolder scratch;
  PyramidOptions options;
  const std::unique_ptr<DemSource> held = HeldDem(field);
  WritePyramid(TestRuntime(), *held, options, scratch / "whole");
  // Set after the whole build, so only the plan and the second build work under this limit of
  // 524288 bytes.
  options.memoryBytes = 512 << 10;
  const PyramidPlan plan = PlanPyramid(*held, options);
  EXPECT_GT(plan.cut, 1);
  EXPECT_LE(plan.partBytes, options.memoryBytes);
  CountingSource source(field);
  WritePyramid(TestRuntime(), source, options, scratch / "parts");
  EXPECT_TRUE(FolderBytes(scratch / "parts") == FolderBytes(scratch / "whole"));
  // The plan came from the held source, so this also requires that WritePyramid choose the same
  // cut by itself and that neither planning nor finishing read any heights.
  EXPECT_EQ(source.reads, 2 * plan.parts);  // a scan and a build of each part
  // The DEM has 129 * 97 = 12513 points, so no window may exceed 6256.
  EXPECT_LT(source.largest * 2, int64_t{field.width} * field.depth);
}

TEST(PyramidParts, FinishRefusesMissingOrForeignParts) {
  const HeightField field = Hills();
  ScratchFolder scratch;
  PyramidOptions options;
  const std::unique_ptr<DemSource> source = HeldDem(field);
  const int32_t cut = 9;
  const PyramidPlan plan = PlanPyramid(*source, options, cut);
  // With a single part, leaving out the last would leave no results at all, not an incomplete set.
  ASSERT_GT(plan.parts, 1);
  OutputFolder out(scratch / "pyramid");
  std::vector<PartScan> scans;
  for (int64_t k = 0; k < plan.parts; ++k) {
    scans.push_back(ScanPyramidPart(TestRuntime(), *source, options, cut, k));
  }
  const std::vector<double> steps = PartHeightSteps(scans);
  std::vector<PartResult> results;
  // Stops one short, so the last part is missing from the results.
  for (int64_t k = 0; k < plan.parts - 1; ++k) {
    results.push_back(BuildPyramidPart(TestRuntime(), *source, options, cut, k, steps, out));
  }
  EXPECT_THROW(FinishPyramid(TestRuntime(), *source, options, cut, results, out),
               std::invalid_argument);
  // The same results offered under another cut, whose parts they are not.
  EXPECT_THROW(FinishPyramid(TestRuntime(), *source, options, cut + 1, results, out),
               std::invalid_argument);
  // Parts count from 0, so plan.parts is one past the last.
  EXPECT_THROW(BuildPyramidPart(TestRuntime(), *source, options, cut, plan.parts, steps, out),
               std::out_of_range);
  // An explicit cut must lie from 1 to finestLevel; both neighbours of that range are tried.
  EXPECT_THROW(PlanPyramid(*source, options, plan.finestLevel + 1), std::out_of_range);
  EXPECT_THROW(PlanPyramid(*source, options, 0), std::out_of_range);
}

// A south-up, west-running float raster with small voids: every window of
// it read alone holds the whole read's heights at its points.
TEST(DemSource, GdalWindowsHoldTheWholeReadsHeights) {
  ScratchFolder folder;
  for (const bool flipped : {false, true}) {
    RasterFixture r;
    r.width = 150;
    r.depth = 110;
    for (int z = 0; z < r.depth; ++z) {
      for (int x = 0; x < r.width; ++x) {
        // A void of 6 x 3 cells inside the raster and a single one at the end of its first row.
        const bool hole = (x >= 40 && x < 46 && z >= 30 && z < 33) || (x == 149 && z == 0);
        r.samples.push_back(hole ? -9999.0 : 100.0 + 7.0 * std::sin(x * 0.3) + 0.25 * z * x);
      }
    }
    r.type = GDT_Float32;
    // Both layouts cover 46.0 to 46.11 north, but the flipped file starts at its south-east
    // corner. Its grid still begins in the north-west, so a window at x0 = 140, 10 wide, comes
    // from file columns 0 to 9.
    r.geotransform = flipped ? std::vector<double>{8.5, -0.001, 0.0, 46.0, 0.0, 0.001}
                             : std::vector<double>{8.4, 0.001, 0.0, 46.11, 0.0, -0.001};
    r.epsg = 4326;
    r.nodata = -9999.0;
    const fs::path path = folder / (flipped ? "flipped.tif" : "plain.tif");
    WriteRaster(path, "GTiff", r);
    const HeightField whole = LoadHeightField(path, {});
    const std::unique_ptr<DemSource> source = OpenDem(path, {});
    // Asserted, since the windows below index the whole read by these sizes.
    ASSERT_EQ(source->header().width, whole.width);
    ASSERT_EQ(source->header().depth, whole.depth);
    ASSERT_TRUE(source->header().georeference);
    EXPECT_EQ(source->header().georeference->geoTransform, whole.georeference->geoTransform);
    struct Window {
      int32_t x0, z0, width, depth;
    };
    // In the plain file the second window holds the inner void with two points around it, and the
    // third holds the corner void. Flipped, the corner void moves to point (0, 109), inside the
    // fourth.
    for (const Window w : {Window{0, 0, 150, 110}, Window{38, 28, 10, 7}, Window{140, 0, 10, 5},
                           Window{0, 100, 150, 10}, Window{75, 50, 1, 1}}) {
      SCOPED_TRACE(std::to_string(w.x0) + ", " + std::to_string(w.z0));
      const std::vector<float> got = source->Read(w.x0, w.z0, w.width, w.depth);
      ASSERT_EQ(got.size(), static_cast<size_t>(w.width) * w.depth);
      // Gathered into one flag, so a bad window fails once, not once per point.
      bool same = true;
      for (int32_t z = 0; z < w.depth; ++z) {
        for (int32_t x = 0; x < w.width; ++x) {
          const float expected =
              whole.heights[static_cast<size_t>(w.x0 + x) + static_cast<size_t>(w.z0 + z) * whole.width];
          same = same && testing::SameBits(got[static_cast<size_t>(x + z * w.width)], expected);
        }
      }
      EXPECT_TRUE(same);
    }
  }
}

}  // namespace
}  // namespace gridmesh::terrain
