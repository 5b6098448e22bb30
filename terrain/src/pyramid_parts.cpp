// A DEM's quantized-mesh pyramid written as a folder, whole or in parts:
// each part's scan and build, the levels above the cut, and the folder.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "gridmesh/terrain/tile_folder.h"
#include "quantized_pyramid.h"

namespace gridmesh::terrain {

namespace {

namespace fs = std::filesystem;
using qmesh::LevelHeightStats;
using qmesh::Pyramid;
using qmesh::SampleWindow;

// The entry points that read the extent from the source pass through here, so a DEM without a
// geotransform is refused before a Pyramid is set up. The WritePyramid that takes an extent from
// its caller does not.
GeographicExtent ExtentOf(const HeightField& header) {
  if (!header.georeference || !header.georeference->geoTransform) {
    throw InputError(
        "a quantized-mesh pyramid needs a DEM in longitude and latitude with a geotransform; "
        "give a georeferenced DEM, or use --pyramid 3dtiles");
  }
  return ExtentOfGeoTransform(header.georeference->geoTransform->data(), header.width,
                              header.depth);
}

int64_t MemoryOf(const PyramidOptions& options) {
  return options.memoryBytes > 0 ? options.memoryBytes : kPyramidMemory;
}

// Builds or scans part `part`: its finest window sampled from `source`.
std::vector<LevelReport> RunPart(gridmesh::runtime::Runtime& runtime, DemSource& source,
                                 const Pyramid& p, int32_t cut, int64_t part,
                                 const LevelStarted& started, const PyramidTileDone& done,
                                 bool mesh, LevelGrid& cutGrid) {
  // The cut must be checked first: PartAt indexes the blocks by the cut and only then checks the
  // part number.
  p.CheckCut(cut);
  const auto [column, row] = p.PartAt(cut, part);
  const auto sample = [&](LevelWindow& window) {
    SampleWindow(source, p.extent, p.profile, p.q, p.options.loop, window);
  };
  // Scanning and building share this path. A scan passes mesh as false and an empty `done`, so
  // both see the same sampled heights.
  return BuildPart(runtime, p.blocks, cut, column, row, p.levels, sample, started, done, mesh,
                   cutGrid);
}

// Measures one part without writing tiles. Entry 0 of both lists is level `cut`: with cut 3 and
// finest 7 there are five entries, and level 5 goes to index 2.
PartScan Scan(gridmesh::runtime::Runtime& runtime, DemSource& source, const Pyramid& p, int32_t cut,
              int64_t part) {
  PartScan scan;
  scan.ranges.assign(static_cast<size_t>(p.finest - cut) + 1, 0.0);
  scan.magnitudes = scan.ranges;
  const auto started = [&](const PyramidLevel& level) {
    const auto [range, magnitude] = LevelHeightStats(level.grid, p.options.loop);
    scan.ranges[static_cast<size_t>(level.grid.level - cut)] = range;
    scan.magnitudes[static_cast<size_t>(level.grid.level - cut)] = magnitude;
  };
  LevelGrid cutGrid;
  RunPart(runtime, source, p, cut, part, started, {}, false, cutGrid);
  return scan;
}

// Writes one part's tiles from level `cut` to the finest. The steps must come from the scans of
// all parts; steps taken from one part alone would put its border heights on a different lattice
// from its neighbour's.
PartResult Build(gridmesh::runtime::Runtime& runtime, DemSource& source, const Pyramid& p,
                 int32_t cut, int64_t part, std::span<const double> steps, OutputFolder& out) {
  if (steps.size() != static_cast<size_t>(p.finest - cut) + 1) {
    throw std::invalid_argument("BuildPyramidPart: one height step per level cut ... finest");
  }
  PartResult result;
  result.part = part;
  // Atomic because tiles may be finished by several workers at once.
  std::atomic<int64_t> bytes{0};
  // The level's folders are made when the level starts, before its tiles are written into them.
  const auto started = [&](const PyramidLevel& level) { p.MakeFolders(level.grid, out); };
  const auto done = [&](const PyramidLevel& level, PyramidTile& tile, int) {
    bytes += p.Write(level.grid, tile, steps[static_cast<size_t>(level.grid.level - cut)], out);
  };
  LevelGrid cutGrid;
  result.reports = RunPart(runtime, source, p, cut, part, started, done, true, cutGrid);
  result.bytes = bytes.load();
  // The heights at the cut are handed on because Finish averages the levels above from them.
  result.cutHeights = std::move(cutGrid.heights);
  return result;
}

// Joins the parts and builds what lies above the cut. Results may come in any order since they are
// placed by part number; if one number occurs twice the later result is used, and a missing one
// throws. The folder is not committed here.
PyramidSummary Finish(gridmesh::runtime::Runtime& runtime, const Pyramid& p, int32_t cut,
                      std::span<const PartResult> results, OutputFolder& out) {
  const LevelGrid& block = p.blocks[static_cast<size_t>(cut)];
  const int64_t parts = static_cast<int64_t>(block.columns) * block.rows;
  std::vector<const PartResult*> byPart(static_cast<size_t>(parts), nullptr);
  for (const PartResult& r : results) {
    const size_t side = static_cast<size_t>(p.q) + 1;
    // A part at the cut is one tile of q + 1 points a side, so q = 64 needs 65 * 65 = 4225
    // heights, and it needs one report per level from the cut to the finest.
    if (r.part < 0 || r.part >= parts || r.cutHeights.size() != side * side ||
        r.reports.size() != static_cast<size_t>(p.finest - cut) + 1) {
      throw std::invalid_argument("FinishPyramid: a part's result does not belong to this cut");
    }
    byPart[static_cast<size_t>(r.part)] = &r;
  }
  // The reports of levels cut ... finest over every part, and the cut's grid.
  std::vector<LevelReport> reports(static_cast<size_t>(p.finest) + 1);
  LevelGrid grid = block;
  grid.heights.assign(static_cast<size_t>(grid.width()) * grid.depth(), 0.0f);
  int64_t bytes = 0;
  for (int64_t k = 0; k < parts; ++k) {
    const PartResult* r = byPart[static_cast<size_t>(k)];
    if (r == nullptr) {
      throw std::invalid_argument("FinishPyramid: part " + std::to_string(k) + " is missing");
    }
    bytes += r->bytes;
    AddPartReports(reports, r->reports);
    const auto [column, row] = p.PartAt(cut, k);
    PlaceTile(grid, column, row, r->cutHeights);
  }
  // Cut 0 is allowed only when the pyramid has a single level, and then nothing is left to build.
  if (cut > 0) {
    std::atomic<int64_t> top{0};
    // The parts have already written the cut level's own tiles, so the upper levels start from a
    // grid averaged one level down.
    LevelGrid coarse =
        AverageDown(grid, p.profile.rootColumns(), p.profile.rootRows(), p.options.loop);
    const std::vector<LevelReport> above = p.WriteLevels(runtime, std::move(coarse), out, top);
    for (int32_t l = 0; l < cut; ++l)
      reports[static_cast<size_t>(l)] = above[static_cast<size_t>(l)];
    bytes += top.load();
  }
  const std::string layer = QuantizedLayerJson(
      p.profile, {p.extent.west, p.extent.south, p.extent.east, p.extent.north}, p.available);
  out.Write("layer.json", {reinterpret_cast<const uint8_t*>(layer.data()), layer.size()});
  return SummaryOf(reports, bytes);
}

// The coarsest cut at which one part fits the memory allowed, less a
// quarter for the reader's cache.
int32_t ChooseCut(const Pyramid& p) {
  return CutForMemory(p.blocks, PartMemory(MemoryOf(p.options)));
}

// The whole pyramid: in one piece when its finest level fits the memory
// allowed, else part by part, the source read a window at a time.
PyramidSummary WriteSource(gridmesh::runtime::Runtime& runtime, DemSource& source,
                           const GeographicExtent& extent, const PyramidOptions& options,
                           const fs::path& folder) {
  const Pyramid p(source.header(), extent, options);
  // The Pyramid's constructor has checked the DEM and options by now, so bad input is refused
  // before the output folder is opened.
  CheckTileFolder(folder);
  OutputFolder out(folder);
  if (BuildsWhole(p.blocks.back(), MemoryOf(options))) {
    LevelWindow window;
    window.level = p.finest;
    window.rect = BlockPoints(p.blocks.back());
    SampleWindow(source, extent, p.profile, p.q, options.loop, window);
    LevelGrid finest = GridOfWindow(window, p.blocks.back());
    // Lets go of what the window still holds before the levels are built, so it does not add to
    // their memory.
    window = {};
    std::atomic<int64_t> bytes{0};
    // No scan is needed here: WriteLevels holds each level whole and takes its step from that
    // grid.
    const std::vector<LevelReport> reports = p.WriteLevels(runtime, std::move(finest), out, bytes);
    out.Write("layer.json", [&](std::ostream& o) {
      o << QuantizedLayerJson(p.profile, {extent.west, extent.south, extent.east, extent.north},
                              p.available);
    });
    out.Commit();
    return SummaryOf(reports, bytes.load());
  }
  const int32_t cut = ChooseCut(p);
  const LevelGrid& block = p.blocks[static_cast<size_t>(cut)];
  const int64_t parts = static_cast<int64_t>(block.columns) * block.rows;
  // Example: 1000 tiles give a scan share of 250 and a total of 1250; four parts then report 62,
  // 125, 187 and 250 as they are scanned.
  const int64_t scanShare = p.total / 4;
  p.progressTotal = p.total + scanShare;
  source.LimitCache(CacheMemory(MemoryOf(options)));
  std::vector<PartScan> scans;
  // All scans must end before the first build, because a step depends on the largest range and
  // magnitude over all parts.
  for (int64_t k = 0; k < parts; ++k) {
    scans.push_back(Scan(runtime, source, p, cut, k));
    if (options.progress) options.progress(scanShare * (k + 1) / parts, p.progressTotal);
  }
  // Tile counting goes on from the end of the scans, so progress does not fall back to zero.
  p.written = scanShare;
  const std::vector<double> steps = PartHeightSteps(scans);
  std::vector<PartResult> results;
  for (int64_t k = 0; k < parts; ++k)
    results.push_back(Build(runtime, source, p, cut, k, steps, out));
  const PyramidSummary summary = Finish(runtime, p, cut, results, out);
  // Reached only when all the parts and upper levels are written; an exception on the way leaves
  // without committing.
  out.Commit();
  return summary;
}

}  // namespace

// Works from the header alone. A negative cut asks for the one that suits the memory allowed; a
// given cut outside the pyramid's range throws.
PyramidPlan PlanPyramid(const DemSource& source, const PyramidOptions& options, int32_t cut) {
  const Pyramid p(source.header(), ExtentOf(source.header()), options);
  PyramidPlan plan;
  plan.finestLevel = p.finest;
  plan.tiles = p.total;
  if (cut < 0) cut = ChooseCut(p);
  p.CheckCut(cut);
  plan.cut = cut;
  const LevelGrid& block = p.blocks[static_cast<size_t>(cut)];
  plan.parts = static_cast<int64_t>(block.columns) * block.rows;
  plan.partBytes = PartBytes(p.blocks, cut);
  plan.partPoints = plan.partBytes / kPartBytesPerPoint;
  return plan;
}

// The Pyramid is made anew on each call, so the scan, build and finish calls of one pyramid must
// be given the same DEM, options and cut for their parts and levels to match.
PartScan ScanPyramidPart(gridmesh::runtime::Runtime& runtime, DemSource& source,
                         const PyramidOptions& options, int32_t cut, int64_t part) {
  const Pyramid p(source.header(), ExtentOf(source.header()), options);
  return Scan(runtime, source, p, cut, part);
}

// Takes the largest range and magnitude per level, each on its own. Parts with ranges 40 and 100
// and magnitudes 900 and 500 give HeightStep(100, 900) = 1/256. No scans give no steps, which
// Build refuses.
std::vector<double> PartHeightSteps(std::span<const PartScan> scans) {
  std::vector<double> ranges, magnitudes;
  for (const PartScan& scan : scans) {
    // The lists grow to the longest scan, and levels a shorter scan lacks count as zero.
    ranges.resize(std::max(ranges.size(), scan.ranges.size()), 0.0);
    magnitudes.resize(ranges.size(), 0.0);
    for (size_t l = 0; l < scan.ranges.size(); ++l) {
      ranges[l] = std::max(ranges[l], scan.ranges[l]);
      magnitudes[l] = std::max(magnitudes[l], scan.magnitudes[l]);
    }
  }
  std::vector<double> steps(ranges.size());
  for (size_t l = 0; l < steps.size(); ++l) steps[l] = HeightStep(ranges[l], magnitudes[l]);
  return steps;
}

PartResult BuildPyramidPart(gridmesh::runtime::Runtime& runtime, DemSource& source,
                            const PyramidOptions& options, int32_t cut, int64_t part,
                            std::span<const double> steps, OutputFolder& out) {
  // Progress starts from zero in this call, while its total is still the whole pyramid's tile
  // count.
  const Pyramid p(source.header(), ExtentOf(source.header()), options);
  return Build(runtime, source, p, cut, part, steps, out);
}

PyramidSummary FinishPyramid(gridmesh::runtime::Runtime& runtime, const DemSource& source,
                             const PyramidOptions& options, int32_t cut,
                             std::span<const PartResult> results, OutputFolder& out) {
  const Pyramid p(source.header(), ExtentOf(source.header()), options);
  // Finish indexes the blocks by the cut without a check of its own, so it is checked here.
  p.CheckCut(cut);
  return Finish(runtime, p, cut, results, out);
}

PyramidSummary WritePyramid(gridmesh::runtime::Runtime& runtime, const HeightField& field,
                            const GeographicExtent& extent, const PyramidOptions& options,
                            const fs::path& folder) {
  // The source must stay alive until WriteSource returns, since windows are sampled from it
  // throughout.
  const std::unique_ptr<DemSource> source = HeldDem(field);
  return WriteSource(runtime, *source, extent, options, folder);
}

PyramidSummary WritePyramid(gridmesh::runtime::Runtime& runtime, DemSource& source,
                            const PyramidOptions& options, const fs::path& folder) {
  return WriteSource(runtime, source, ExtentOf(source.header()), options, folder);
}

}  // namespace gridmesh::terrain
