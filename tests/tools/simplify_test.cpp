/*
 * Runs the simplifier, its tile cutting, its search by count and the merging of tiles over small
 * made-up surfaces. Build turns a Surface, given as functions, into a SurfaceGrid, from which
 * SimplifyGrid or DenseTiles makes tiles of triangles. Their corners are grid point numbers, x + z
 * * width, so the triangles of several tiles can be joined without renumbering. Cover and vertical
 * error are checked apart, as a mesh can pass one and fail the other, and a brute force check
 * backs up the measured error. Several tests pick surfaces by their place in the list, so its
 * order matters.
 */
#include "gridmesh/terrain/simplify.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "gridmesh/terrain/tile_mesh.h"
#include "test_support.h"

namespace gridmesh::terrain {
namespace {

using testing::ThreadLoop;

// A test surface as functions: width and depth count points, so there are (width - 1) x (depth -
// 1) quads, and quadKept is asked by a quad's lowest x and z.
struct Surface {
  std::string name;
  int32_t width;
  int32_t depth;
  std::function<float(int, int)> height;
  std::function<bool(int, int)> quadKept;  // empty: all kept
};

// Keeps the heights and the mask together with the grid made from them, so that they live as long
// as it does.
struct Built {
  std::vector<float> heights;
  std::vector<uint8_t> mask;
  SurfaceGrid grid;
};

Built Build(const Surface& s) {
  Built b;
  // Row by row with x running fastest, which puts point (x, z) at x + z * width, the numbering
  // that the triangles use.
  for (int z = 0; z < s.depth; ++z) {
    for (int x = 0; x < s.width; ++x) b.heights.push_back(s.height(x, z));
  }
  // One byte per quad, not per point, in rows of width - 1. The mask stays empty when the surface
  // keeps all its quads.
  if (s.quadKept) {
    for (int z = 0; z + 1 < s.depth; ++z) {
      for (int x = 0; x + 1 < s.width; ++x) b.mask.push_back(s.quadKept(x, z) ? 1 : 0);
    }
  }
  b.grid = {s.width, s.depth, b.heights, b.mask};
  return b;
}

// Integer hash noise in [0, amplitude).
float Noise(int x, int z, float amplitude) {
  // Unsigned arithmetic wraps on overflow, so the noise is well defined and the same on each run;
  // signed products of this size would overflow.
  uint32_t h = static_cast<uint32_t>(x) * 374761393u + static_cast<uint32_t>(z) * 668265263u;
  h = (h ^ (h >> 13)) * 1274126177u;
  // The low 16 bits over 65536 stay below 1: at most 65535 / 65536 of the amplitude.
  return static_cast<float>((h ^ (h >> 16)) & 0xffff) / 65536.0f * amplitude;
}

// Tests index this list: 0 and 1 are planes, 2 noise, 3 hills, 6 holed, 7 wholly dropped, 8 and 9
// without quads, 10 a single quad. Add new surfaces at the end, or those tests run on other ground
// than they mean to.
std::vector<Surface> Surfaces() {
  return {
      {"flat", 23, 17, [](int, int) { return 7.0f; }, {}},
      {"ramp", 21, 19, [](int x, int z) { return 0.5f * x + 0.25f * z; }, {}},
      {"noise", 26, 21, [](int x, int z) { return Noise(x, z, 3.0f); }, {}},
      {"hills",
       40,
       33,
       [](int x, int z) { return 10.0f * std::sin(0.3f * x) * std::cos(0.2f * z) + 0.01f * x * z; },
       {}},
      {"cliff", 24, 20, [](int x, int) { return x < 11 ? 0.0f : 50.0f; }, {}},
      {"diagonal cliff", 24, 20, [](int x, int z) { return x + z < 20 ? 1.0f : 30.0f; }, {}},
      {"masked holes", 30, 25, [](int x, int z) { return Noise(x, z, 1.0f) + 0.2f * x; },
       [](int x, int z) {
         // Drops a block of 5 x 4 quads, diagonal lines of single quads that touch only at
         // corners, and the strip at the right edge from x = 25 on.
         return !((x >= 4 && x < 9 && z >= 3 && z < 7) || (x + z) % 11 == 0 || x > 24);
       }},
      {"all dropped", 9, 8, [](int x, int) { return float(x); }, [](int, int) { return false; }},
      {"one row", 17, 1, [](int x, int) { return float(x % 3); }, {}},
      {"one column", 1, 9, [](int, int z) { return float(z); }, {}},
      {"two points", 2, 2, [](int x, int z) { return float(x * z); }, {}},
  };
}

// Joins the tiles' triangles in tile order. Points on shared sides have the same number in both
// tiles, so the result can be checked as one mesh.
std::vector<int32_t> AllTriangles(const std::vector<TileTriangles>& tiles) {
  std::vector<int32_t> all;
  for (const TileTriangles& t : tiles)
    all.insert(all.end(), t.triangles.begin(), t.triangles.end());
  return all;
}

// Every kept-area point against every triangle that holds it, by brute force.
double BruteForceMaxError(const SurfaceGrid& grid, const std::vector<int32_t>& triangles,
                          int64_t& unheld) {
  // The worst distance is taken over each triangle that holds a point, and unheld counts the kept
  // points that no triangle holds. The work is points times triangles, so this suits small grids
  // only.
  double worst = 0.0;
  unheld = 0;
  for (int32_t z = 0; z < grid.depth; ++z) {
    for (int32_t x = 0; x < grid.width; ++x) {
      bool kept = false;
      // A point touches up to four quads, those at x - 1 or x and z - 1 or z, and counts as kept
      // when one of them is. Point (0, 0) has only quad (0, 0); the range test discards the other
      // three.
      for (int dz = -1; dz <= 0; ++dz) {
        for (int dx = -1; dx <= 0; ++dx) {
          const int qx = x + dx, qz = z + dz;
          if (qx >= 0 && qz >= 0 && qx + 1 < grid.width && qz + 1 < grid.depth &&
              grid.QuadKept(qx, qz)) {
            kept = true;
          }
        }
      }
      if (!kept) continue;
      bool held = false;
      for (size_t k = 0; k + 2 < triangles.size(); k += 3) {
        int64_t px[3], pz[3];
        for (int i = 0; i < 3; ++i) {
          px[i] = triangles[k + i] % grid.width;
          pz[i] = triangles[k + i] / grid.width;
        }
        // A cross product of zero, for a point on an edge, leaves this true, so a point on a
        // shared edge is measured against the triangles on both sides.
        bool inside = true;
        for (int i = 0; i < 3; ++i) {
          const int j = (i + 1) % 3;
          // The job's winding is clockwise in x-z: the inside is to the right.
          if ((px[j] - px[i]) * (z - pz[i]) - (pz[j] - pz[i]) * (x - px[i]) > 0) inside = false;
        }
        if (!inside) continue;
        held = true;
        const double h =
            SurfaceHeight(grid, triangles[k], triangles[k + 1], triangles[k + 2], x, z);
        worst =
            std::max(worst, std::fabs(grid.heights[x + static_cast<size_t>(z) * grid.width] - h));
      }
      // Without this count a hole in the mesh would pass as no error at all, since worst only sees
      // points that are held.
      if (!held) ++unheld;
    }
  }
  return worst;
}

// A rolling 257 x 193 surface with noise (a real DEM's mix of smooth and
// rough) and, in the second case, a hole.
std::vector<Surface> CountSurfaces() {
  const auto height = [](int x, int z) {
    return 30.0f * std::sin(0.05f * x) * std::cos(0.07f * z) + 0.02f * x * z / 10.0f +
           Noise(x, z, 0.05f);
  };
  // The first has 256 x 192 quads, so 98304 dense triangles; the second loses a hole of 50 x 40
  // quads, which leaves 94304.
  return {{"rolling", 257, 193, height, {}}, {"rolling, holed", 257, 193, height, [](int x, int z) {
                                                return !(x >= 40 && x < 90 && z >= 30 && z < 70);
                                              }}};
}

// Each surface is tried from tiles of a single quad up to 256, which is wider than all of them and
// so gives one tile at most. A bound of 0 demands that every kept point is met exactly.
TEST(Simplify, HoldsTheBoundAndCoversTheKeptQuadsExactly) {
  for (const Surface& surface : Surfaces()) {
    const Built b = Build(surface);
    for (const double maxError : {0.0, 0.05, 0.5, 4.0}) {
      for (const int32_t tileQuads : {1, 4, 7, 256}) {
        SCOPED_TRACE(surface.name + ", E " + std::to_string(maxError) + ", tiles of " +
                     std::to_string(tileQuads));
        const auto tiles = SimplifyGrid(b.grid, {maxError, tileQuads, ThreadLoop(3)});
        const auto all = AllTriangles(tiles);
        // An empty string from CheckCover means that it found no fault; otherwise the text shows
        // up in the failure message.
        EXPECT_EQ(CheckCover(b.grid, all), "");
        const ErrorReport report = MeasureVerticalError(b.grid, tiles, ThreadLoop(2));
        EXPECT_LE(report.maxError, maxError);
        EXPECT_EQ(report.uncoveredPoints, 0);
        int64_t unheld = 0;
        // The same bound again by brute force, so that a mistake shared by the simplifier and
        // MeasureVerticalError still shows.
        EXPECT_LE(BruteForceMaxError(b.grid, all, unheld), maxError);
        EXPECT_EQ(unheld, 0);
        EXPECT_LE(CountTriangles(tiles), CountTriangles(DenseTiles(b.grid, tileQuads)));
      }
    }
  }
}

// Taking inserted points out again keeps the bound and the exact cover, and
// never needs more triangles than plain greedy insertion; on smooth ground
// clearly fewer.
TEST(Simplify, VertexRemovalKeepsTheBoundWithFewerTriangles) {
  std::vector<Surface> surfaces = Surfaces();
  surfaces.push_back(CountSurfaces()[0]);
  surfaces.push_back(CountSurfaces()[1]);
  for (const Surface& surface : surfaces) {
    const Built b = Build(surface);
    for (const double maxError : {0.05, 0.5, 4.0}) {
      for (const int32_t tileQuads : {7, 64, 256}) {
        SCOPED_TRACE(surface.name + ", E " + std::to_string(maxError) + ", tiles of " +
                     std::to_string(tileQuads));
        // The last option turns the removal of points off here and on in the next call; all else
        // is equal, so the two counts can be compared.
        const auto greedy = SimplifyGrid(b.grid, {maxError, tileQuads, ThreadLoop(2), false});
        const auto removed = SimplifyGrid(b.grid, {maxError, tileQuads, ThreadLoop(2), true});
        const ErrorReport greedyReport = MeasureVerticalError(b.grid, greedy);
        EXPECT_LE(greedyReport.maxError, maxError);
        EXPECT_EQ(CheckCover(b.grid, AllTriangles(removed)), "");
        const ErrorReport report = MeasureVerticalError(b.grid, removed);
        EXPECT_LE(report.maxError, maxError);
        EXPECT_EQ(report.uncoveredPoints, 0);
        // The rolling surfaces have 257 x 193 = 49601 points, too many to try against every
        // triangle for each combination of bound and tile size.
        if (surface.width < 100) {
          int64_t unheld = 0;
          EXPECT_LE(BruteForceMaxError(b.grid, AllTriangles(removed), unheld), maxError);
          EXPECT_EQ(unheld, 0);
        }
        EXPECT_LE(CountTriangles(removed), CountTriangles(greedy));
        // Where tiles are large enough to hold many points.
        if (surface.name == "rolling" && tileQuads >= 64 && maxError == 0.5) {
          // At least about 5 % fewer: 1000 greedy triangles call for fewer than 950.
          EXPECT_LT(CountTriangles(removed), CountTriangles(greedy) * 95 / 100);
        }
      }
    }
  }
}

// Heights in steps of 0.5 and 0.25 are exact in float, so both surfaces are true planes and no
// inner point is needed. The flat one has 22 x 16 quads, cut by 8 into 3 x 2 tiles: 12 triangles.
TEST(Simplify, PlanesNeedTwoTrianglesPerTile) {
  for (const Surface& surface : {Surfaces()[0], Surfaces()[1]}) {
    SCOPED_TRACE(surface.name);
    const Built b = Build(surface);
    const auto tiles = SimplifyGrid(b.grid, {1e-9, 8, ThreadLoop(2)});
    EXPECT_EQ(CountTriangles(tiles), 2 * static_cast<int64_t>(tiles.size()));
  }
}

// With no error allowed on noise, each point has to be a vertex. The ordered mesh lists a point
// once even where tiles share it, so its size can be held against the 26 x 21 = 546 heights.
TEST(Simplify, ZeroErrorOnNoiseKeepsEveryPoint) {
  const Built b = Build(Surfaces()[2]);
  const auto tiles = SimplifyGrid(b.grid, {0.0, 5, ThreadLoop(2)});
  const IndexedMesh mesh = OrderForGpu(b.grid, tiles, ThreadLoop(2));
  EXPECT_EQ(mesh.points.size(), b.heights.size());
}

TEST(Simplify, SameTrianglesOnAnyNumberOfThreads) {
  const Built b = Build(Surfaces()[3]);
  const auto serial = SimplifyGrid(b.grid, {0.3, 6, ThreadLoop(1)});
  for (const int threads : {2, 5, 16}) {
    const auto parallel = SimplifyGrid(b.grid, {0.3, 6, ThreadLoop(threads)});
    // Checked first, because the loop below reads both lists by the same index.
    ASSERT_EQ(parallel.size(), serial.size());
    // Triangles must match in order as well as in content, so work shared out among threads may
    // not change the result in any way.
    for (size_t i = 0; i < serial.size(); ++i)
      EXPECT_EQ(parallel[i].triangles, serial[i].triangles);
  }
}

// Tiles are simplified apart, so if two of them kept different points on their common side, the
// mesh would have a crack there.
TEST(Simplify, NeighbouringTilesKeepTheSamePointsOnTheirSharedSide) {
  Surface holed = Surfaces()[3];
  holed.quadKept = [](int x, int z) { return !(x >= 8 && x < 20 && z >= 9 && z < 14); };
  for (const Surface& surface : {Surfaces()[3], holed}) {
    SCOPED_TRACE(surface.name);
    const Built b = Build(surface);
    const auto tiles = SimplifyGrid(b.grid, {0.2, 6, ThreadLoop(4)});
    // Tiles run row by row, so the last one is in the last column, and tile i + columns lies one
    // row on from tile i. With 39 x 32 quads and tiles of 6 there are 7 columns and 6 rows.
    const int32_t columns = tiles.back().window.column + 1;
    // The points a tile uses on one of its sides.
    const auto onSide = [&](const TileTriangles& t, bool vertical, int32_t at) {
      // A set, because a side's point is a corner of several triangles and the two tiles meet it
      // in different orders.
      std::set<int32_t> points;
      for (const int32_t p : t.triangles) {
        if ((vertical ? p % b.grid.width : p / b.grid.width) == at) points.insert(p);
      }
      return points;
    };
    // A tile that drops quads keeps only its kept quads' corners on its sides.
    const auto full = [&](size_t i) {
      const TileWindow& w = tiles[i].window;
      // The window's ends are exclusive for quads but inclusive for points: x1 and z1 are the
      // lines shared with the next tiles, as used in the comparisons below.
      for (int32_t z = w.z0; z < w.z1; ++z) {
        for (int32_t x = w.x0; x < w.x1; ++x) {
          if (!b.grid.QuadKept(x, z)) return false;
        }
      }
      return true;
    };
    int sides = 0;
    for (size_t i = 0; i < tiles.size(); ++i) {
      const TileWindow& w = tiles[i].window;
      if (!full(i)) continue;
      // The column test comes first: at the end of a row, tile i + 1 is the first of the next row
      // and shares no vertical side.
      if (w.column + 1 < columns && full(i + 1)) {
        EXPECT_EQ(onSide(tiles[i], true, w.x1), onSide(tiles[i + 1], true, w.x1));
        ++sides;
      }
      if (i + columns < tiles.size() && full(i + columns)) {
        EXPECT_EQ(onSide(tiles[i], false, w.z1), onSide(tiles[i + columns], false, w.z1));
        ++sides;
      }
    }
    // Skipping tiles that drop quads must not leave the test with next to nothing to compare.
    EXPECT_GE(sides, 5);
  }
}

// A cap on the count: never over it; on typical counts within 2 % under it
// in a handful of passes; below the least count, the least mesh.
TEST(SimplifyToCount, KeepsToTheCountInAFewPasses) {
  for (const Surface& surface : CountSurfaces()) {
    const Built b = Build(surface);
    // Two triangles for each kept quad, whatever the tile size, so one count serves both sizes
    // below.
    const int64_t dense = CountTriangles(DenseTiles(b.grid, 64));
    for (const int32_t tileQuads : {64, 256}) {
      // A bound of 1e9 is far above the relief, so only the points that the tiles cannot do
      // without remain. This is the floor for any N at this tile size.
      const int64_t least = CountTriangles(SimplifyGrid(b.grid, {1e9, tileQuads, {}}));
      // N, and whether the search should end within 2 % of it in a handful
      // of passes (not on the staircase just above the least count, nor
      // near the dense count, where the count no longer follows the bound).
      const std::vector<std::pair<int64_t, bool>> cases = {
          {1, false},   {least, true}, {least + 1, false}, {100, true},        {1000, true},
          {5000, true}, {20000, true}, {80000, false},     {dense - 1, false}, {dense, true}};
      for (const auto& [n, typical] : cases) {
        SCOPED_TRACE(surface.name + ", tiles of " + std::to_string(tileQuads) + ", N " +
                     std::to_string(n));
        const CountSearch search = SimplifyToCount(b.grid, n, tileQuads, ThreadLoop(4));
        const int64_t count = CountTriangles(search.tiles);
        const ErrorReport report = MeasureVerticalError(b.grid, search.tiles);
        // The bound returned has to be one that the returned tiles hold, not that of some other
        // pass of the search.
        EXPECT_LE(report.maxError, search.bound);
        EXPECT_EQ(report.uncoveredPoints, 0);
        EXPECT_EQ(CheckCover(b.grid, AllTriangles(search.tiles)), "");
        // No bound can get below the floor, so the first pass settles it and the count is allowed
        // to exceed N.
        if (n < least) {
          EXPECT_EQ(count, least);
          EXPECT_EQ(search.passes, 1);
          continue;
        }
        EXPECT_LE(count, n);
        EXPECT_LE(search.passes, 10);
        if (typical) {
          EXPECT_LE(search.passes, 8);
          // 2 % of N, but no less than 8 triangles: N = 1000 allows 980, while N = 100 allows 92,
          // since 2 % would be just 2.
          EXPECT_GE(count, n - std::max<int64_t>(n / 50, 8));
        }
        // With room for the dense mesh there is nothing to search for: one pass at bound 0.
        if (n >= dense) {
          EXPECT_EQ(search.bound, 0.0);
          EXPECT_EQ(search.passes, 1);
        }
      }
    }
  }
}

TEST(SimplifyToCount, SameMeshOnAnyNumberOfThreads) {
  const Built b = Build(CountSurfaces()[0]);
  const CountSearch serial = SimplifyToCount(b.grid, 3000, 64, ThreadLoop(1));
  for (const int threads : {3, 16}) {
    const CountSearch parallel = SimplifyToCount(b.grid, 3000, 64, ThreadLoop(threads));
    // Compared as bits, which is stricter than ==, for which 0.0 and -0.0 are equal.
    EXPECT_EQ(std::bit_cast<uint64_t>(parallel.bound), std::bit_cast<uint64_t>(serial.bound));
    EXPECT_EQ(parallel.passes, serial.passes);
    EXPECT_EQ(AllTriangles(parallel.tiles), AllTriangles(serial.tiles));
  }
}

// One mesh simplifies on 64-quad tiles while they hold 64 triangles or
// more, else on 256-quad tiles (or one tile of the grid).
TEST(SimplifyToCount, SingleMeshTilesGrowWhereTrianglesAreFew) {
  // Width and depth are in points, side in quads: 4097 points make 4096 quads, or 64 x 64 = 4096
  // tiles of 64.
  struct Case {
    int32_t width, depth;
    int64_t triangles;
    int32_t side;
  };
  // The switch is exact: 262144 / 4096 is 64 triangles a tile and stays at 64, one triangle less
  // goes to 256. The larger side is cut to the grid's longer side, 199 quads for 200 x 150 points,
  // but the result does not fall below 64, as the 2 x 2 grid shows.
  for (const Case& c : std::vector<Case>{
           {4097, 4097, 520594, 64},  // 127 a 64-quad tile
           {4097, 4097, 262144, 64},  // 64 a tile: the last at 64
           {4097, 4097, 262143, 256},
           {4097, 4097, 2, 256},
           {300, 200, 1, 256},
           {200, 150, 1, 199},  // the whole grid, no larger
           {20, 200, 30, 199},
           {2, 2, 1, 64},
       }) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.depth) + ", " +
                 std::to_string(c.triangles));
    EXPECT_EQ(SingleMeshTileQuads(c.width, c.depth, c.triangles), c.side);
  }
}

// A single line of points has no quads, so there are no tiles at all, rather than tiles without
// triangles.
TEST(Simplify, OneRowOrColumnHasNoTriangles) {
  for (const Surface& surface : {Surfaces()[8], Surfaces()[9]}) {
    const Built b = Build(surface);
    EXPECT_TRUE(SimplifyGrid(b.grid, {0.1, 4, ThreadLoop(2)}).empty());
    EXPECT_TRUE(CutTiles(surface.width, surface.depth, 4).empty());
  }
}

TEST(Simplify, CutTilesShareEdgesAndCoverTheGrid) {
  const auto tiles = CutTiles(11, 6, 4);  // 10 x 5 quads: columns 4, 4, 2; rows 4, 1
  // Three columns by two rows, numbered row by row: tile 3 opens the second row and tile 5 is the
  // short one in the far corner, 2 x 1 quads.
  ASSERT_EQ(tiles.size(), 6u);
  EXPECT_EQ(tiles[0].x1, 4);
  EXPECT_EQ(tiles[1].x0, 4);
  EXPECT_EQ(tiles[2].x1, 10);
  EXPECT_EQ(tiles[3].z0, 4);
  EXPECT_EQ(tiles[5].z1, 5);
  EXPECT_EQ(tiles[5].column, 2);
  EXPECT_EQ(tiles[5].row, 1);
}

// Triangles on either side of an edge list its ends in different orders. Heights along it must
// still agree to the last bit, or the error measured at a point would depend on which triangle is
// asked.
TEST(Simplify, SurfaceHeightIsTheSameInAnyVertexOrder) {
  const Built b = Build(Surfaces()[2]);
  const int32_t w = b.grid.width;
  // Points (1, 2), (9, 3) and (4, 12). The loops run over their bounding box, so places outside
  // the triangle are compared too.
  const int32_t a = 1 + 2 * w, c = 9 + 3 * w, d = 4 + 12 * w;
  for (int32_t z = 2; z <= 12; ++z) {
    for (int32_t x = 1; x <= 9; ++x) {
      const double h = SurfaceHeight(b.grid, a, c, d, x, z);
      for (const auto& [p, q, r] :
           {std::tuple{c, d, a}, {d, a, c}, {a, d, c}, {c, a, d}, {d, c, a}}) {
        EXPECT_EQ(std::bit_cast<uint64_t>(SurfaceHeight(b.grid, p, q, r, x, z)),
                  std::bit_cast<uint64_t>(h));
      }
    }
  }
  // At a corner, the corner's own height; halfway along an edge, the mean.
  EXPECT_EQ(SurfaceHeight(b.grid, a, c, d, 1, 2), b.heights[a]);
  // Points (5, 2) and, as e + 4, (9, 2). The edge from (1, 2) to (9, 2) is 8 long with (5, 2) in
  // its middle, so both ends weigh 4 / 8.
  const int32_t e = 5 + 2 * w;
  EXPECT_EQ(SurfaceHeight(b.grid, a, e + 4, d, 5, 2),
            (double(b.heights[a]) * 4 + double(b.heights[e + 4]) * 4) / 8);
}

TEST(Simplify, CheckCoverFindsEachFault) {
  // 3 x 2 quads with the last one dropped: 5 kept quads, 10 triangles, 30 indices. Indices 0 to 17
  // are row 0 and 18 to 29 are row 1, which the slices below rely on.
  const Built b = Build(
      {"", 4, 3, [](int, int) { return 0.0f; }, [](int x, int z) { return !(x == 2 && z == 1); }});
  const int32_t w = 4;
  const auto dense = AllTriangles(DenseTiles(b.grid, 8));
  // The unharmed mesh must pass first, or the failures below would prove nothing.
  ASSERT_EQ(CheckCover(b.grid, dense), "");
  std::vector<int32_t> missing(dense.begin() + 3, dense.end());
  std::vector<int32_t> flipped = dense;
  // Swapping two corners keeps the area covered but turns the winding round.
  std::swap(flipped[1], flipped[2]);
  std::vector<int32_t> overHole = dense;
  overHole.insert(overHole.end(), {2 + w, 3 + 2 * w, 3 + w});  // half of the dropped quad
  // Quads (0, 0) and (1, 0) as one triangle pair, against the dense quads of row 1: a T-junction
  // at point (1, 1).
  std::vector<int32_t> tJunction = {0, 2 + w, 2, 0, w, 2 + w};
  // Row 1, then the third quad of row 0, complete the cover. The area is then right, and only the
  // long edge from (0, 1) to (2, 1), which skips a point that row 1 uses, is at fault.
  tJunction.insert(tJunction.end(), dense.begin() + 18, dense.end());
  tJunction.insert(tJunction.end(), dense.begin() + 12, dense.begin() + 18);
  for (const auto& [name, triangles] : {std::pair{"missing", missing},
                                        {"flipped", flipped},
                                        {"over the hole", overHole},
                                        {"T-junction", tJunction}}) {
    EXPECT_NE(CheckCover(b.grid, triangles), "") << name;
  }
}

TEST(Simplify, MeasureVerticalErrorSeesAPointOffThePlane) {
  // One quad, bent: point (1, 1) of a 3 x 3 grid is 2 above the plane of the corners.
  const Built b =
      Build({"", 3, 3, [](int x, int z) { return x == 1 && z == 1 ? 2.0f : 0.0f; }, {}});
  // Two triangles over the whole 3 x 3 grid, split along the diagonal from point 0 to point 8.
  // Point 4 lies on it, where the plane is at 0 and the grid at 2.
  std::vector<TileTriangles> tiles = {{{0, 0, 0, 0, 2, 2}, {0, 8, 2, 0, 6, 8}}};
  const ErrorReport report = MeasureVerticalError(b.grid, tiles, ThreadLoop(1));
  EXPECT_EQ(report.maxError, 2.0);
  EXPECT_EQ(report.uncoveredPoints, 0);
  // Only triangle 0, 8, 2 is left. It still holds the diagonal, so point (1, 1) is not among those
  // uncovered.
  tiles[0].triangles.resize(3);
  EXPECT_EQ(MeasureVerticalError(b.grid, tiles, ThreadLoop(1)).uncoveredPoints,
            3);  // (0, 1), (0, 2), (1, 2)
}

TEST(Simplify, OrderForGpuKeepsTheTrianglesAndNumbersPointsByFirstUse) {
  const Built b = Build(Surfaces()[6]);
  const auto tiles = SimplifyGrid(b.grid, {0.1, 7, ThreadLoop(2)});
  const IndexedMesh mesh = OrderForGpu(b.grid, tiles, ThreadLoop(2));
  // Multisets, as a triangle given twice has to come out twice; plain sets would hide a lost or
  // doubled one.
  std::multiset<std::vector<int32_t>> before, after;
  // The order may start a triangle at another corner, so both sides are brought to one form: (5,
  // 2, 9) becomes (2, 9, 5). Sorting the corners instead would hide a flipped triangle.
  const auto canonical = [](int32_t a, int32_t c, int32_t d) {
    // Rotated to start at the smallest index; the winding stays.
    if (a < c && a < d) return std::vector<int32_t>{a, c, d};
    if (c < d) return std::vector<int32_t>{c, d, a};
    return std::vector<int32_t>{d, a, c};
  };
  const auto all = AllTriangles(tiles);
  for (size_t k = 0; k < all.size(); k += 3)
    before.insert(canonical(all[k], all[k + 1], all[k + 2]));
  // The next number not yet used. An index may repeat an old number or be exactly this one: 0, 1,
  // 2, 2, 1, 3 passes, but 0, 2 fails at the 2.
  uint32_t next = 0;
  for (size_t k = 0; k < mesh.indices.size(); ++k) {
    ASSERT_LE(mesh.indices[k], next);
    if (mesh.indices[k] == next) ++next;
  }
  // Also rules out points in the list that no triangle uses.
  EXPECT_EQ(next, mesh.points.size());
  for (size_t k = 0; k < mesh.indices.size(); k += 3) {
    after.insert(canonical(mesh.points[mesh.indices[k]], mesh.points[mesh.indices[k + 1]],
                           mesh.points[mesh.indices[k + 2]]));
  }
  EXPECT_EQ(before, after);
  // Cache misses per triangle: 3 would mean that no corner is ever reused, and about 0.5 is the
  // limit for a large closed grid, with half as many points as triangles.
  const double acmr = AverageCacheMissRatio(mesh);
  EXPECT_GT(acmr, 0.5);
  EXPECT_LT(acmr, 3.0);
}

// Tiles as the light mesh makes them: each ordered on its own, with
// attributes that tell the grid point they belong to.
std::vector<TileMesh> OrderedTiles(const SurfaceGrid& grid, const std::vector<TileTriangles>& tiles,
                                   bool withAttributes) {
  std::vector<TileMesh> meshes;
  for (const TileTriangles& tile : tiles) {
    const IndexedMesh ordered = OrderTileForGpu(grid, tile);
    TileMesh mesh;
    // Indices count within the tile's own points, so they have to go through mesh.points to name
    // grid points again.
    mesh.window = tile.window;
    mesh.points = ordered.points;
    mesh.indices = ordered.indices;
    for (const int32_t p : mesh.points) {
      if (!withAttributes) break;
      const int32_t x = p % grid.width, z = p / grid.width;
      mesh.vertices.push_back(GridPosition(x, z, grid.heights[static_cast<size_t>(p)], {2, 3, 4}));
      // The point's number hides in the normal's z, so that a merge that mixes up attributes
      // shows. Float holds whole numbers exactly up to 2^24, far more than these grids have.
      mesh.normals.push_back({0.0f, 1.0f, static_cast<float>(p)});
      mesh.uvs.push_back(GridUv(x, z, grid.width, grid.depth));
    }
    ComputeBounds(mesh);
    meshes.push_back(std::move(mesh));
  }
  return meshes;
}

TEST(MergeTiles, KeepsEveryTriangleInTileOrderAndEachPointOnce) {
  Surface holed = Surfaces()[3];
  // Besides the hole, quads from x = 35 on are dropped. With tiles of 6 the last column, x = 36 to
  // 38, then has no kept quad, which tries the merge where whole tiles have nothing to give.
  holed.quadKept = [](int x, int z) { return !(x >= 8 && x < 20 && z >= 9 && z < 14) && x < 35; };
  struct Case {
    Surface surface;
    double maxError;  // < 0: the dense tiles
    int32_t tileQuads;
  };
  const std::vector<Case> cases = {
      {Surfaces()[3], 0.2, 6},   {Surfaces()[3], -1.0, 7}, {holed, 0.2, 6},
      {holed, -1.0, 16},         {Surfaces()[6], 0.1, 4},  {Surfaces()[10], 0.0, 1},
      {Surfaces()[2], 0.0, 256}, {Surfaces()[7], 0.1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.surface.name + ", E " + std::to_string(c.maxError) + ", tiles of " +
                 std::to_string(c.tileQuads));
    const Built b = Build(c.surface);
    // A negative bound stands for the dense tiles, in which every point of a kept quad is used.
    const auto tiles = c.maxError < 0 ? DenseTiles(b.grid, c.tileQuads)
                                      : SimplifyGrid(b.grid, {c.maxError, c.tileQuads, {}});
    const std::vector<TileMesh> meshes = OrderedTiles(b.grid, tiles, true);
    const TileMesh merged = MergeTiles(b.grid.width, b.grid.depth, meshes);
    // The tiles' triangles, in order, as grid points.
    std::vector<int32_t> expected, got;
    // Local indices of different tiles cannot be compared, so both sides are turned into grid
    // points. The order counts too: the merge may renumber points but not move triangles.
    for (const TileMesh& m : meshes) {
      for (const uint32_t k : m.indices) expected.push_back(m.points[k]);
    }
    for (const uint32_t k : merged.indices) got.push_back(merged.points[k]);
    EXPECT_EQ(got, expected);
    // Each point once, numbered by first use.
    EXPECT_EQ(std::set<int32_t>(merged.points.begin(), merged.points.end()).size(),
              merged.points.size());
    // The same first-use rule as in the GPU order test, now across tile borders: a point first met
    // in an earlier tile keeps its number in later ones.
    uint32_t next = 0;
    for (const uint32_t k : merged.indices) {
      ASSERT_LE(k, next);
      if (k == next) ++next;
    }
    EXPECT_EQ(next, merged.points.size());
    // Each vertex carries its own point's attributes, and the bounds are the vertices'.
    ASSERT_EQ(merged.vertices.size(), merged.points.size());
    ASSERT_EQ(merged.normals.size(), merged.points.size());
    ASSERT_EQ(merged.uvs.size(), merged.points.size());
    for (size_t v = 0; v < merged.points.size(); ++v) {
      const int32_t p = merged.points[v];
      const int32_t x = p % b.grid.width, z = p / b.grid.width;
      EXPECT_TRUE(
          testing::SameBits(merged.vertices[v],
                            GridPosition(x, z, b.grid.heights[static_cast<size_t>(p)], {2, 3, 4})));
      EXPECT_EQ(merged.normals[v].z, static_cast<float>(p));
      EXPECT_TRUE(testing::SameBits(merged.uvs[v], GridUv(x, z, b.grid.width, b.grid.depth)));
    }
    std::array<float, 3> lo{}, hi{};
    // Starting from the zeros in lo and hi would wrongly pull the box to the origin, so the first
    // tile with triangles sets it. When every quad is dropped no tile does, and the merged bounds
    // are expected to be zero.
    bool first = true;
    for (const TileMesh& m : meshes) {
      // A tile without triangles has no vertices to bound, so its box must not count.
      if (m.indices.empty()) continue;
      for (int k = 0; k < 3; ++k) {
        lo[k] = first ? m.minimum[k] : std::min(lo[k], m.minimum[k]);
        hi[k] = first ? m.maximum[k] : std::max(hi[k], m.maximum[k]);
      }
      first = false;
    }
    EXPECT_EQ(merged.minimum, lo);
    EXPECT_EQ(merged.maximum, hi);
    // The GPU order of the whole set is this numbering.
    const IndexedMesh whole = OrderForGpu(b.grid, tiles, ThreadLoop(3));
    EXPECT_EQ(whole.points, merged.points);
    EXPECT_EQ(whole.indices, merged.indices);
  }
}

TEST(MergeTiles, WithoutAttributesOnAnyTileGivesPointsAndIndicesAlone) {
  const Built b = Build(Surfaces()[3]);
  const auto tiles = SimplifyGrid(b.grid, {0.3, 8, {}});
  std::vector<TileMesh> meshes = OrderedTiles(b.grid, tiles, true);
  // Only one tile loses only its positions, while its normals and texture coordinates stay. The
  // merge must still leave out all three lists, as partly filled ones would no longer match the
  // points.
  meshes[1].vertices.clear();
  const TileMesh merged = MergeTiles(b.grid.width, b.grid.depth, meshes);
  // Points are merged as before, because they do not depend on the attributes.
  EXPECT_EQ(merged.points, OrderForGpu(b.grid, tiles).points);
  EXPECT_TRUE(merged.vertices.empty());
  EXPECT_TRUE(merged.normals.empty());
  EXPECT_TRUE(merged.uvs.empty());
  // No tiles at all give an empty mesh.
  EXPECT_TRUE(MergeTiles(b.grid.width, b.grid.depth, {}).points.empty());
}

}  // namespace
}  // namespace gridmesh::terrain
