// The one height formula of a triangle, and the checks of a light mesh:
// every kept grid point rasterised against the triangle that holds it, and
// the triangles an exact cover of the kept quads.
#include <cmath>
#include <map>
#include <unordered_map>
#include <utility>

#include "gridmesh/terrain/simplify.h"
#include "surface_plane.h"

namespace gridmesh::terrain {

double SurfaceHeight(const SurfaceGrid& grid, int32_t a, int32_t b, int32_t c, int32_t px,
                     int32_t pz) {
  const Plane plane = MakePlane(Corner(grid, a), Corner(grid, b), Corner(grid, c));
  return plane.At(px, pz, plane.Weight(0, px, pz), plane.Weight(1, px, pz),
                  plane.Weight(2, px, pz));
}

ErrorReport MeasureVerticalError(const SurfaceGrid& grid, std::span<const TileTriangles> tiles,
                                 const ParallelLoop& loop) {
  std::vector<ErrorReport> reports(tiles.size());
  loop(static_cast<int64_t>(tiles.size()), [&](int64_t i, int) {
    const TileTriangles& tile = tiles[static_cast<size_t>(i)];
    const TileWindow& w = tile.window;
    const int32_t tw = w.x1 - w.x0 + 1;
    std::vector<uint8_t> covered(static_cast<size_t>(tw) * (w.z1 - w.z0 + 1), 0);
    ErrorReport& report = reports[static_cast<size_t>(i)];
    for (size_t k = 0; k + 2 < tile.triangles.size(); k += 3) {
      const Plane plane =
          MakePlane(Corner(grid, tile.triangles[k]), Corner(grid, tile.triangles[k + 1]),
                    Corner(grid, tile.triangles[k + 2]));
      // A local maximum, kept in a register: the stores to `covered` may alias anything.
      double worst = report.maxError;
      RasterisePlane(plane, w.x0, w.x1, w.z0, w.z1, [&](int32_t px, int32_t pz, double h) {
        worst = std::max(worst, std::fabs(GridHeight(grid, px, pz) - h));
        covered[static_cast<size_t>(px - w.x0) + static_cast<size_t>(pz - w.z0) * tw] = 1;
      });
      report.maxError = worst;
    }
    // Every corner of a kept quad of the tile must be held by one of its triangles.
    for (int32_t z = w.z0; z < w.z1; ++z) {
      for (int32_t x = w.x0; x < w.x1; ++x) {
        if (!grid.QuadKept(x, z)) continue;
        for (const auto& [dx, dz] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}}) {
          uint8_t& c =
              covered[static_cast<size_t>(x + dx - w.x0) + static_cast<size_t>(z + dz - w.z0) * tw];
          if (c == 0) {
            ++report.uncoveredPoints;
            c = 2;  // counted once
          }
        }
      }
    }
  });
  ErrorReport total;
  for (const ErrorReport& r : reports) {
    total.maxError = std::max(total.maxError, r.maxError);
    total.uncoveredPoints += r.uncoveredPoints;
  }
  return total;
}

std::string CheckCover(const SurfaceGrid& grid, std::span<const int32_t> triangles) {
  const int64_t points = int64_t{grid.width} * grid.depth;
  const auto key = [](int64_t a, int64_t b) { return (a << 32) | b; };
  std::unordered_map<int64_t, int> edges;  // directed edge -> count
  for (size_t k = 0; k + 2 < triangles.size(); k += 3) {
    int32_t v[3];
    for (int i = 0; i < 3; ++i) {
      v[i] = triangles[k + static_cast<size_t>(i)];
      if (v[i] < 0 || v[i] >= points)
        return "triangle " + std::to_string(k / 3) + " has an index outside the grid";
    }
    const CornerIn a = Corner(grid, v[0]), b = Corner(grid, v[1]), c = Corner(grid, v[2]);
    if (Orient(a.x, a.z, b.x, b.z, c.x, c.z) >= 0) {
      return "triangle " + std::to_string(k / 3) + " is degenerate or wound the wrong way";
    }
    for (int i = 0; i < 3; ++i) {
      if (++edges[key(v[i], v[(i + 1) % 3])] > 1) {
        return "an edge is used twice in the same direction (overlapping triangles)";
      }
    }
  }
  // Open edges, cut into unit steps, must be exactly the rim of the kept quads.
  std::map<std::pair<int64_t, int64_t>, int> open;
  for (const auto& [k, count] : edges) {
    const int64_t a = k >> 32, b = k & 0xffffffff;
    if (edges.count(key(b, a))) continue;
    const int64_t ax = a % grid.width, az = a / grid.width, bx = b % grid.width,
                  bz = b / grid.width;
    if (ax != bx && az != bz) return "an open edge runs across the grid (a crack or a T-junction)";
    const int64_t n = std::max(std::llabs(bx - ax), std::llabs(bz - az));
    const int64_t sx = (bx - ax) / n, sz = (bz - az) / n;
    for (int64_t s = 0; s < n; ++s) {
      const int64_t p = (ax + s * sx) + (az + s * sz) * grid.width;
      ++open[{p, p + sx + sz * grid.width}];
    }
  }
  // The rim: the edges of kept quads, wound as the job's triangles, that no
  // other kept quad shares.
  std::map<std::pair<int64_t, int64_t>, int> rim;
  for (int32_t z = 0; z + 1 < grid.depth; ++z) {
    for (int32_t x = 0; x + 1 < grid.width; ++x) {
      if (!grid.QuadKept(x, z)) continue;
      const int64_t a = x + int64_t{z} * grid.width, b = a + 1, c = a + grid.width, d = c + 1;
      // (a, d, b) and (a, c, d) walk the quad's outline a -> c -> d -> b -> a.
      const bool below = z > 0 && grid.QuadKept(x, z - 1);
      const bool above = z + 2 < grid.depth && grid.QuadKept(x, z + 1);
      const bool left = x > 0 && grid.QuadKept(x - 1, z);
      const bool right = x + 2 < grid.width && grid.QuadKept(x + 1, z);
      if (!left) ++rim[{a, c}];
      if (!above) ++rim[{c, d}];
      if (!right) ++rim[{d, b}];
      if (!below) ++rim[{b, a}];
    }
  }
  if (open != rim)
    return "the open edges are not the rim of the kept quads (a crack, a T-junction or a covered "
           "hole)";
  return "";
}

}  // namespace gridmesh::terrain
