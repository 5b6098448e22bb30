// --max-triangles: the smallest bound whose mesh keeps to a triangle count,
// found in a few passes by interpolating the count against the bound on
// logarithmic scales.
#include <algorithm>
#include <cmath>

#include "gridmesh/terrain/simplify.h"

namespace gridmesh::terrain {

namespace {

int64_t KeptQuads(const SurfaceGrid& grid) {
  if (grid.width < 2 || grid.depth < 2) return 0;
  const int64_t all = int64_t{grid.width - 1} * (grid.depth - 1);
  if (grid.quadMask.empty()) return all;
  return static_cast<int64_t>(std::count_if(grid.quadMask.begin(), grid.quadMask.end(),
                                            [](uint8_t kept) { return kept != 0; }));
}

}  // namespace

int32_t SingleMeshTileQuads(int32_t width, int32_t depth, int64_t triangles) {
  // On the benchmark DEM, tiles of 64 quads need the fewest triangles while
  // they hold 64 or more; sparser, their forced sides and corners cost more:
  // at 2 % of the height range, 64-quad tiles need 1.39 times the triangles
  // of 256-quad ones, 1024-quad tiles 0.94 times for three times the time
  // and too few tiles to keep the workers busy.
  constexpr int32_t kSmall = 64, kLarge = 256;
  const double quads = static_cast<double>(std::max(width - 1, 1)) * std::max(depth - 1, 1);
  const double perSmallTile = static_cast<double>(triangles) / quads * kSmall * kSmall;
  if (perSmallTile >= 64.0) return kSmall;
  return std::min(kLarge, std::max({width - 1, depth - 1, kSmall}));
}

CountSearch SimplifyToCount(const SurfaceGrid& grid, int64_t maxTriangles, int32_t tileQuads,
                            const ParallelLoop& loop) {
  CountSearch search;
  const auto pass = [&](double bound) {
    ++search.passes;
    return SimplifyGrid(grid, {bound, tileQuads, loop});
  };
  // Near the dense count the count no longer follows the bound: try 0 first.
  const int64_t dense = KeptQuads(grid) * 2;
  if (dense <= 2 * maxTriangles) {
    search.tiles = pass(0.0);
    if (CountTriangles(search.tiles) <= maxTriangles) return search;
  }
  double range = 0.0;
  if (!grid.heights.empty()) {
    const auto [lo, hi] = std::minmax_element(grid.heights.begin(), grid.heights.end());
    range = static_cast<double>(*hi) - static_cast<double>(*lo);
  }
  // At the height range every tile is at its least: when that is over the
  // count, nothing is under it.
  search.tiles = pass(range);
  search.bound = range;
  int64_t count = CountTriangles(search.tiles);
  // A pass within 1 % (or 8 triangles) under N ends the search.
  const int64_t slack = std::max<int64_t>(maxTriangles / 100, 8);
  const int64_t enough = maxTriangles - slack;
  if (count > maxTriangles || count >= enough || range <= 0.0) return search;

  // The count falls about as 1 / bound on smooth ground: f(x) = log count -
  // log aim against x = log bound is near a line. Aim inside the window
  // [N - slack, N], starting at 1 % of the height range; once the aim is
  // bracketed, regula falsi between the bracket's ends (Illinois: the end
  // kept twice in a row counts half), kept 2 % of the way from either end.
  const double logAim =
      std::log(static_cast<double>(maxTriangles) - 0.5 * static_cast<double>(slack));
  const auto f = [&](int64_t c) {
    return std::log(std::max(static_cast<double>(c), 1.0)) - logAim;
  };
  double fitX = std::log(range), fitF = f(count);  // the best within N
  double overX = 0.0, overF = 0.0;                 // the nearest over N
  bool bracketed = false;
  double lastX = fitX, lastF = fitF;
  bool sloped = false;  // the last pass was not the least count's
  int sameEnd = 0;
  bool lastFit = true;
  double x = std::log(range / 100.0);
  constexpr int kMostPasses = 10;
  while (search.passes < kMostPasses) {
    const double bound = std::exp(x);
    std::vector<TileTriangles> tiles = pass(bound);
    count = CountTriangles(tiles);
    const double fx = f(count);
    const bool fit = count <= maxTriangles;
    sameEnd = fit == lastFit ? sameEnd + 1 : 1;
    lastFit = fit;
    double next;
    if (fit) {
      const bool stuck = fx == fitF;
      search.tiles = std::move(tiles);
      search.bound = bound;
      fitX = x;
      fitF = fx;
      if (count >= enough) break;
      if (sameEnd >= 2 && bracketed) overF *= 0.5;
      // Not yet over N: down along the slope of the last two passes (the
      // first pass, at the least count, does not count), else as 1 / bound;
      // at least by half, and by four where the count stands still.
      const double slope = sloped && !stuck ? (fx - lastF) / (x - lastX) : 0.0;
      next = x + std::min(slope < -0.25 ? -fx / slope : fx, std::log(stuck ? 0.25 : 0.5));
    } else {
      overX = x;
      overF = fx;
      bracketed = true;
      if (sameEnd >= 2) fitF *= 0.5;
      next = x;
    }
    if (bracketed) {
      if (fitX - overX < 0.01) break;  // the bound to a percent
      const double t = std::clamp(fitF / (fitF - overF), 0.02, 0.98);
      next = fitX - t * (fitX - overX);
    }
    lastX = x;
    lastF = fx;
    sloped = true;
    x = next;
  }
  return search;
}

}  // namespace gridmesh::terrain
