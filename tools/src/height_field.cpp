/*
 * Guards the size of a height grid and edits its points and quad mask in place. The mask has one
 * byte per quad, (width-1) x (depth-1) in row order, and an empty mask means that every quad is
 * drawn; the functions below share that convention.
 */
#include "gridmesh_tools/height_field.h"

#include <algorithm>
#include <string>

namespace gridmesh::tools {

// Both sides must be below 2^31, so that the first product fits 64 bits; the second is reached
// only once the first is small. The largest square grid that passes is 18919 x 18919, as 6 *
// 18918^2 is just under 2^31.
bool GridFitsIndexLimits(int64_t width, int64_t depth) {
  constexpr int64_t kLimit = int64_t{1} << 31;
  return width * depth < kLimit && 6 * (width - 1) * (depth - 1) < kLimit;
}

void CheckGridSize(int64_t width, int64_t depth, const std::string& source) {
  const std::string size = std::to_string(width) + " x " + std::to_string(depth);
  if (width < 1 || depth < 1) {
    throw InputError(source + ": grid of " + size + " points; width and depth must be at least 1");
  }
  // Checked in two steps so that the products cannot overflow 64 bits.
  constexpr int64_t kLimit = int64_t{1} << 31;
  if (width >= kLimit || depth >= kLimit || !GridFitsIndexLimits(width, depth)) {
    throw InputError(source + ": grid of " + size +
                     " points is too large (width*depth and 6*(width-1)*(depth-1) must stay "
                     "below 2^31); split the heightmap into tiles or downsample it");
  }
}

void FlipRows(HeightField& field) {
  const auto w = static_cast<size_t>(field.width);
  for (int32_t z = 0, last = field.depth - 1; z < last; ++z, --last) {
    std::swap_ranges(field.heights.begin() + static_cast<ptrdiff_t>(z * w),
                     field.heights.begin() + static_cast<ptrdiff_t>((z + 1) * w),
                     field.heights.begin() + static_cast<ptrdiff_t>(last * w));
  }
  if (!field.quadMask.empty()) {
    const auto qw = static_cast<size_t>(field.width - 1);
    // Quad rows number one fewer than point rows, hence depth - 2: with 4 point rows, quad rows 0
    // and 2 trade places and row 1 stays.
    for (int32_t z = 0, last = field.depth - 2; z < last; ++z, --last) {
      std::swap_ranges(field.quadMask.begin() + static_cast<ptrdiff_t>(z * qw),
                       field.quadMask.begin() + static_cast<ptrdiff_t>((z + 1) * qw),
                       field.quadMask.begin() + static_cast<ptrdiff_t>(last * qw));
    }
  }
}

namespace {

// Makes an implicit "all drawn" explicit so that single quads can be cleared. A grid one point
// wide or deep has no quads and keeps its empty mask.
void EnsureMask(HeightField& field) {
  if (field.quadMask.empty() && field.width > 1 && field.depth > 1) {
    field.quadMask.assign(static_cast<size_t>(field.width - 1) * (field.depth - 1), 1);
  }
}

}  // namespace

void DropQuadsBelow(HeightField& field, float level) {
  EnsureMask(field);
  const int64_t w = field.width;
  for (int64_t z = 0; z + 1 < field.depth; ++z) {
    for (int64_t x = 0; x + 1 < w; ++x) {
      const int64_t a = x + z * w;
      const auto& h = field.heights;
      // A corner exactly at `level`, or one that is NaN, keeps the quad. Quads cleared earlier
      // stay cleared.
      if (h[a] < level && h[a + 1] < level && h[a + w] < level && h[a + w + 1] < level) {
        field.quadMask[x + z * (w - 1)] = 0;
      }
    }
  }
}

int64_t CountDrawnQuads(const HeightField& field) {
  if (field.quadMask.empty()) {
    return int64_t{field.width - 1} * (field.depth - 1);
  }
  return std::count_if(field.quadMask.begin(), field.quadMask.end(),
                       [](uint8_t m) { return m != 0; });
}

}  // namespace gridmesh::tools
