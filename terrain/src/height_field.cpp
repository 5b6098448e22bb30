/*
 * Checks and edits height grids in memory: size limits, mirroring, dropped quads, filled voids,
 * height range and scale limits. Heights lie row by row, width * depth of them. The quad mask is
 * either empty, meaning every quad is kept, or holds (width-1) * (depth-1) flags where 0 is a
 * dropped quad. Code that drops quads therefore creates the mask first, and code that moves
 * samples moves the flags with them.
 */
#include "gridmesh/terrain/height_field.h"

#include "gridmesh/gridmesh.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace gridmesh::terrain {

// Grids one point wide or deep pass here although they have no quads. The source text only leads
// the error message.
void CheckGridSize(int64_t width, int64_t depth, const std::string& source) {
  const std::string size = std::to_string(width) + " x " + std::to_string(depth);
  if (width < 1 || depth < 1) {
    throw InputError(source + ": grid of " + size + " points; width and depth must be at least 1");
  }
  if (!GridMeshGridFits(width, depth)) {
    throw InputError(source + ": grid of " + size +
                     " points is too large (width*depth and 6*(width-1)*(depth-1) must stay "
                     "below 2^31); read a part with --window X,Z,W,D or a smaller grid with "
                     "--resample WxD or --step K (formats GDAL reads; convert others with "
                     "gdal_translate)");
  }
}

// Mirrors the grid in place by swapping rows from both ends towards the middle. With depth 5, rows
// 0 and 4 swap, then 1 and 3, and row 2 stays.
void FlipRows(HeightField& field) {
  const auto w = static_cast<size_t>(field.width);
  for (int32_t z = 0, last = field.depth - 1; z < last; ++z, --last) {
    std::swap_ranges(field.heights.begin() + static_cast<ptrdiff_t>(z * w),
                     field.heights.begin() + static_cast<ptrdiff_t>((z + 1) * w),
                     field.heights.begin() + static_cast<ptrdiff_t>(last * w));
  }
  if (!field.quadMask.empty()) {
    const auto qw = static_cast<size_t>(field.width - 1);
    // There is one quad row fewer than sample rows, so the last is depth - 2. With depth 5, quad
    // rows 0 and 3 swap, then 1 and 2, which keeps each flag between the same two sample rows.
    for (int32_t z = 0, last = field.depth - 2; z < last; ++z, --last) {
      std::swap_ranges(field.quadMask.begin() + static_cast<ptrdiff_t>(z * qw),
                       field.quadMask.begin() + static_cast<ptrdiff_t>((z + 1) * qw),
                       field.quadMask.begin() + static_cast<ptrdiff_t>(last * qw));
    }
  }
}

void FlipColumns(HeightField& field) {
  const auto w = static_cast<ptrdiff_t>(field.width);
  for (ptrdiff_t z = 0; z < field.depth; ++z) {
    std::reverse(field.heights.begin() + z * w, field.heights.begin() + (z + 1) * w);
  }
  if (!field.quadMask.empty()) {
    for (ptrdiff_t z = 0; z + 1 < field.depth; ++z) {
      // Quad rows are w - 1 long, so their stride differs from that of the heights.
      std::reverse(field.quadMask.begin() + z * (w - 1),
                   field.quadMask.begin() + (z + 1) * (w - 1));
    }
  }
}

namespace {

// Does nothing when a mask exists, so earlier drops survive, or when the grid has no quads.
void EnsureMask(HeightField& field) {
  if (field.quadMask.empty() && field.width > 1 && field.depth > 1) {
    field.quadMask.assign(static_cast<size_t>(field.width - 1) * (field.depth - 1), 1);
  }
}

}  // namespace

// Drops a quad only when all four corners lie strictly below the level. One corner at or above it,
// or a NaN corner, keeps the quad. Heights are left unchanged.
void DropQuadsBelow(HeightField& field, float level) {
  EnsureMask(field);
  const int64_t w = field.width;
  for (int64_t z = 0; z + 1 < field.depth; ++z) {
    for (int64_t x = 0; x + 1 < w; ++x) {
      const int64_t a = x + z * w;
      const auto& h = field.heights;
      if (h[a] < level && h[a + 1] < level && h[a + w] < level && h[a + w + 1] < level) {
        field.quadMask[x + z * (w - 1)] = 0;
      }
    }
  }
}

// Drops every quad that touches a void, then gives the voids heights spread inwards from the data
// around them. `voids` holds one flag per sample, nonzero for a void, and the heights stored at
// voids are never read before they are filled.
void DropAndFillVoids(HeightField& field, const std::vector<uint8_t>& voids,
                      const std::string& source) {
  const int64_t w = field.width;
  const int64_t d = field.depth;
  std::vector<int64_t> layer;
  for (int64_t i = 0; i < w * d; ++i) {
    if (voids[static_cast<size_t>(i)]) layer.push_back(i);
  }
  if (layer.empty()) return;
  // Without a single known sample no void would have a known neighbour, and the fill below would
  // never start.
  if (static_cast<int64_t>(layer.size()) == w * d) {
    throw InputError(source +
                     ": every sample is nodata (or NaN); check the file, its nodata "
                     "value and --window");
  }
  // Reached only when there are voids, so a complete grid keeps its empty mask.
  EnsureMask(field);
  for (int64_t z = 0; z + 1 < d; ++z) {
    for (int64_t x = 0; x + 1 < w; ++x) {
      const auto a = static_cast<size_t>(x + z * w);
      const auto s = static_cast<size_t>(w);
      if (voids[a] | voids[a + 1] | voids[a + s] | voids[a + s + 1]) {
        field.quadMask[static_cast<size_t>(x + z * (w - 1))] = 0;
      }
    }
  }
  // Layer by layer: the voids with a known neighbour take the mean of the
  // known ones, and become known for the next layer, which is their unknown
  // neighbours. Each void is visited a bounded number of times.
  std::vector<uint8_t> unknown(voids.begin(), voids.end());
  // Marks voids already put in a layer, so one reached from several neighbours is not listed
  // twice.
  std::vector<uint8_t> queued(voids.size(), 0);
  // Calls f for up to eight neighbours, diagonals included; a corner of a larger grid has three.
  auto forNeighbours = [&](int64_t i, auto&& f) {
    const int64_t x = i % w, z = i / w;
    for (int64_t dz = -1; dz <= 1; ++dz) {
      for (int64_t dx = -1; dx <= 1; ++dx) {
        const int64_t nx = x + dx, nz = z + dz;
        if ((dx == 0 && dz == 0) || nx < 0 || nz < 0 || nx >= w || nz >= d) continue;
        f(static_cast<size_t>(nx + nz * w));
      }
    }
  };
  std::vector<int64_t> frontier;
  // The first frontier is the voids that touch original data.
  for (const int64_t i : layer) {
    bool besideData = false;
    forNeighbours(i, [&](size_t n) { besideData = besideData || !unknown[n]; });
    if (besideData) {
      frontier.push_back(i);
      queued[static_cast<size_t>(i)] = 1;
    }
  }
  std::vector<float> values;
  std::vector<int64_t> next;
  while (!frontier.empty()) {
    // All means of a layer are computed before any is stored, so the result does not depend on the
    // order within the layer. In a single row 10, void, void, void, 40 the outer voids become 10
    // and 40, and the middle one then becomes 25.
    values.clear();
    for (const int64_t i : frontier) {
      double sum = 0.0;
      int count = 0;
      forNeighbours(i, [&](size_t n) {
        if (!unknown[n]) {
          sum += field.heights[n];
          ++count;
        }
      });
      // count is at least 1: a first-layer void touches data, and a later one was queued by a
      // neighbour that has just been filled.
      values.push_back(static_cast<float>(sum / count));
    }
    next.clear();
    for (size_t k = 0; k < frontier.size(); ++k) {
      const auto i = static_cast<size_t>(frontier[k]);
      field.heights[i] = values[k];
      unknown[i] = 0;
    }
    for (const int64_t i : frontier) {
      forNeighbours(i, [&](size_t n) {
        if (unknown[n] && !queued[n]) {
          queued[n] = 1;
          next.push_back(static_cast<int64_t>(n));
        }
      });
    }
    frontier.swap(next);
  }
}

// Finds the lowest and highest height in parallel slices, then joins the slices' results. An empty
// grid gives 0 and 0.
std::pair<float, float> HeightRange(const HeightField& field, const ParallelLoop& loop) {
  if (field.heights.empty()) return {0.0f, 0.0f};
  constexpr size_t kSlice = size_t{1} << 19;
  const size_t count = field.heights.size();
  // Rounded up so that a partial last slice counts: 1000000 samples make 2 slices of at most
  // 524288.
  const auto slices = static_cast<int64_t>((count + kSlice - 1) / kSlice);
  std::vector<std::pair<float, float>> ranges(static_cast<size_t>(slices));
  loop(slices, [&](int64_t slice, int) {
    const auto first = field.heights.begin() + slice * static_cast<int64_t>(kSlice);
    const auto last =
        field.heights.begin() + std::min(count, static_cast<size_t>(slice + 1) * kSlice);
    const auto [lo, hi] = std::minmax_element(first, last);
    ranges[static_cast<size_t>(slice)] = {*lo, *hi};
  });
  // In slice order, as minmax_element keeps the first lowest and the last highest.
  std::pair<float, float> range = ranges[0];
  for (const auto& [lo, hi] : ranges) {
    if (lo < range.first) range.first = lo;
    // Equal values take the later slice's, which matters for -0.0 and 0.0, as they compare equal
    // but differ in sign.
    if (!(hi < range.second)) range.second = hi;
  }
  return range;
}

// Refuses scales whose positions or normals would leave float's range. It computes in double, so
// products beyond float's range can still be compared. sx and sz are divisors below and must be
// positive.
void CheckScaleFits(const HeightField& field, std::pair<float, float> range, double sx, double sy,
                    double sz, double extraDepth) {
  const auto [lo, hi] = range;
  // For heights -100 to 50 and sy = 2, top is 200 and span is 300.
  const double top = std::max(std::fabs(double{lo}), std::fabs(double{hi})) * std::fabs(sy);
  const double span = (double{hi} - double{lo}) * std::fabs(sy);
  constexpr double kFloatMax = 3.4028234663852886e38;
  // Positions, with a factor of 2 to spare; the Sobel sums add eight samples.
  const double positions = std::max({static_cast<double>(field.width - 1) * sx,
                                     static_cast<double>(field.depth - 1) * sz, top + extraDepth});
  // |tx| <= 4 * span, plus the rounding of sums of samples up to 8 * top.
  const double sum = 4.0 * span + 16.0 * top * 0x1p-23;
  // Dividing by the smaller cell side gives the larger slope, so tiny cells can fail even with
  // modest heights.
  const double normal = sum / std::min(sx, sz);
  // The square of the normal has to fit too, which limits the normal itself to about 9.2e18.
  const bool fits =
      positions < kFloatMax / 2 && 8.0 * top < kFloatMax / 2 && normal * normal < kFloatMax / 4;
  if (!fits) {
    char text[160];
    std::snprintf(text, sizeof text, "%g,%g,%g", sx, sy, sz);
    throw InputError(std::string("the scale ") + text +
                     " gives positions or normals beyond float's range for these heights; use "
                     "a smaller --scale or --exaggerate");
  }
}

// Without a mask every quad counts: a 5 x 4 grid has 12. The product is taken in 64 bits.
int64_t CountDrawnQuads(const HeightField& field) {
  if (field.quadMask.empty()) {
    return int64_t{field.width - 1} * (field.depth - 1);
  }
  return std::count_if(field.quadMask.begin(), field.quadMask.end(),
                       [](uint8_t m) { return m != 0; });
}

}  // namespace gridmesh::terrain
