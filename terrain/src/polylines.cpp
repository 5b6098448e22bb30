// Tile sides simplified first, as polylines within the bound, so that the
// tiles on both sides of one use the same points and meet vertex for vertex.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "light_stages.h"
#include "surface_plane.h"

namespace gridmesh::terrain {

// Returns the offsets to keep in rising order, 0 and length included. A span is split at its worst
// point until none lies more than maxError off the edge between the span's ends. For heights 0, 1,
// 2, 1, 0 and a maxError of 0.5, the middle is off by 2 and splits the span; both halves then fit,
// giving 0, 2, 4.
std::vector<int32_t> SimplifyPolyline(int32_t length, const std::function<double(int32_t)>& h,
                                      double maxError) {
  std::vector<int32_t> kept = {0};
  std::vector<std::pair<int32_t, int32_t>> stack = {{0, length}};
  std::vector<int32_t> splits;
  while (!stack.empty()) {
    const auto [a, b] = stack.back();
    stack.pop_back();
    const double ha = h(a), hb = h(b);
    double worst = -1.0;
    int32_t at = -1;
    for (int32_t i = a + 1; i < b; ++i) {
      const double e = std::fabs(h(i) - EdgeHeight(ha, hb, i - a, b - a));
      // The strict comparison takes the first of equally bad points, so equal input gives equal
      // splits.
      if (e > worst) {
        worst = e;
        at = i;
      }
    }
    // A span of length 1 has no inner point, so `at` stays -1 and the splitting ends there.
    if (at >= 0 && worst > maxError) {
      kept.push_back(at);
      stack.push_back({a, at});
      stack.push_back({at, b});
    }
  }
  kept.push_back(length);
  // Points were added in the order of the splits, not along the side.
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

// The last window gives the tile counts, so `windows` must not be empty and must run row by row,
// as must `kinds`. Each side is worked out once, even where two tiles share it.
TileSides::TileSides(const SurfaceGrid& grid, std::span<const TileWindow> windows,
                     std::span<const TileKind> kinds, double maxError, const ParallelLoop& loop)
    : columns_(windows.back().column + 1), rows_(windows.back().row + 1) {
  const int32_t columns = columns_, rows = rows_;
  const auto kindAt = [&](int32_t c, int32_t r) {
    // Beyond the border counts as empty, so an outer side depends on its one tile alone.
    if (c < 0 || r < 0 || c >= columns || r >= rows) return TileKind::kEmpty;
    return kinds[static_cast<size_t>(c + r * columns)];
  };
  // Horizontal sides: (rows + 1) x columns, side (c, k) at z = top of row k;
  // vertical sides: (columns + 1) x rows, side (k, r) at x = left of column k.
  const auto zAt = [&](int32_t k) {
    return k < rows ? windows[static_cast<size_t>(k * columns)].z0 : grid.depth - 1;
  };
  const auto xAt = [&](int32_t k) {
    return k < columns ? windows[static_cast<size_t>(k)].x0 : grid.width - 1;
  };
  // Horizontal sides come first in sides_: 3 columns and 2 rows give 9 of them at 0 to 8, then 8
  // vertical ones at 9 to 16.
  horizontal_ = int64_t{rows + 1} * columns;
  const int64_t horizontal = horizontal_;
  const int64_t vertical = int64_t{columns + 1} * rows;
  sides_.resize(static_cast<size_t>(horizontal + vertical));
  // Each index writes just its own element of the presized sides_, so the workers need no lock.
  loop(horizontal + vertical, [&](int64_t s, int) {
    const bool isHorizontal = s < horizontal;
    const int64_t i = isHorizontal ? s : s - horizontal;
    int32_t x0, z0, length;
    TileKind first, second;
    if (isHorizontal) {
      const auto c = static_cast<int32_t>(i % columns), k = static_cast<int32_t>(i / columns);
      x0 = xAt(c);
      z0 = zAt(k);
      length = xAt(c + 1) - x0;
      first = kindAt(c, k - 1);
      second = kindAt(c, k);
    } else {
      const auto r = static_cast<int32_t>(i % rows), k = static_cast<int32_t>(i / rows);
      x0 = xAt(k);
      z0 = zAt(r);
      length = zAt(r + 1) - z0;
      first = kindAt(k - 1, r);
      second = kindAt(k, r);
    }
    std::vector<int32_t>& kept = sides_[static_cast<size_t>(s)];
    // One mixed tile is enough to keep every grid point of the side, even if its neighbour is
    // full. Between two empty tiles the list stays empty.
    if (first == TileKind::kMixed || second == TileKind::kMixed) {
      kept.resize(static_cast<size_t>(length) + 1);
      std::iota(kept.begin(), kept.end(), 0);
    } else if (first == TileKind::kFull || second == TileKind::kFull) {
      kept = SimplifyPolyline(
          length,
          [&](int32_t o) {
            return isHorizontal ? GridHeight(grid, x0 + o, z0) : GridHeight(grid, x0, z0 + o);
          },
          maxError);
    }
  });
}

// Fills in the sides at low z, high x, high z and low x, in that order. In a grid of 3 columns and
// 2 rows, the tile at column 1, row 0 gets elements 1, 13, 4 and 11. The pointers lead into
// sides_, and offsets rise with x or z on all four, so none is reversed to run round the tile.
void TileSides::Of(const TileWindow& w, const std::vector<int32_t>* sides[4]) const {
  const auto hSide = [&](int32_t c, int32_t k) {
    return &sides_[static_cast<size_t>(c + int64_t{k} * columns_)];
  };
  const auto vSide = [&](int32_t k, int32_t r) {
    return &sides_[static_cast<size_t>(horizontal_ + r + int64_t{k} * rows_)];
  };
  sides[0] = hSide(w.column, w.row);
  sides[1] = vSide(w.column + 1, w.row);
  sides[2] = hSide(w.column, w.row + 1);
  sides[3] = vSide(w.column, w.row);
}

}  // namespace gridmesh::terrain
