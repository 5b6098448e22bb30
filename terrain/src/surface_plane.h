// The light meshes' exact surface arithmetic, shared by the tile mesher, the
// side polylines and the check of the bound: integer orientation on the grid
// lattice, the one height formula of a triangle, and the rasteriser that
// visits every grid point a triangle holds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <type_traits>

#include "gridmesh/terrain/simplify.h"

namespace gridmesh::terrain {

// Twice the signed area of (a, b, p) in the x-z plane; positive when p lies
// to the left of a -> b with x right and z up.
inline int64_t Orient(int64_t ax, int64_t az, int64_t bx, int64_t bz, int64_t px, int64_t pz) {
  return (bx - ax) * (pz - az) - (bz - az) * (px - ax);
}

// Height at step s of the n lattice steps from a point of height ha to one of height hb.
// Symmetric: (hb, ha, n - s) gives the same bits.
inline double EdgeHeight(double ha, double hb, int64_t s, int64_t n) {
  return (ha * static_cast<double>(n - s) + hb * static_cast<double>(s)) / static_cast<double>(n);
}

// A triangle's corners in grid index order (z first, then x), with what the
// height formula needs; coordinates may be local to a tile, since only
// differences enter.
struct Plane {
  int32_t x[3], z[3];
  double h[3];
  int64_t area;      // Orient(c0, c1, c2), nonzero
  int64_t steps[3];  // lattice steps of the edge opposite corner i

  // Weight of corner i at p: Orient(c[i+1], c[i+2], p).
  int64_t Weight(int i, int64_t px, int64_t pz) const {
    const int j = (i + 1) % 3, k = (i + 2) % 3;
    return Orient(x[j], z[j], x[k], z[k], px, pz);
  }

  double gx, gz;  // slope of the plane along x and z

  // Inside: the plane through corner 0 with its slopes, as
  // (h0 + gz * (pz - z0)) + gx * (px - x0); `row` is the first sum for pz.
  double RowBase(int64_t pz) const { return h[0] + gz * static_cast<double>(pz - z[0]); }
  double Inside(double row, int64_t px) const { return row + gx * static_cast<double>(px - x[0]); }

  double At(int64_t px, int64_t pz, int64_t w0, int64_t w1, int64_t w2) const {
    if (w0 != 0 && w1 != 0 && w2 != 0) return Inside(RowBase(pz), px);
    return OnEdge(px, pz, w0, w1, w2);
  }

  // On an edge (a weight is zero): the edge's own interpolation, which the
  // side polylines use too.
  double OnEdge(int64_t px, int64_t pz, int64_t w0, int64_t w1, int64_t w2) const {
    const int64_t w[3] = {w0, w1, w2};
    for (int i = 0; i < 3; ++i) {
      if (w[i] != 0) continue;
      // On the edge from corner j to corner k.
      const int j = (i + 1) % 3, k = (i + 2) % 3;
      const int64_t dx = x[k] - x[j], dz = z[k] - z[j];
      const int64_t n = steps[i];
      const int64_t s = dx != 0 ? std::llabs(px - x[j]) * n / std::llabs(dx)
                                : std::llabs(pz - z[j]) * n / std::llabs(dz);
      return EdgeHeight(h[j], h[k], s, n);
    }
    return 0.0;  // not reached: a weight is zero
  }
};

struct CornerIn {
  int32_t x, z;
  double h;
};

inline Plane MakePlane(CornerIn a, CornerIn b, CornerIn c) {
  CornerIn s[3] = {a, b, c};
  std::sort(s, s + 3, [](const CornerIn& p, const CornerIn& q) {
    return p.z != q.z ? p.z < q.z : p.x < q.x;
  });
  Plane plane{};
  for (int i = 0; i < 3; ++i) {
    plane.x[i] = s[i].x;
    plane.z[i] = s[i].z;
    plane.h[i] = s[i].h;
  }
  plane.area = Orient(s[0].x, s[0].z, s[1].x, s[1].z, s[2].x, s[2].z);
  const double d1x = s[1].x - s[0].x, d1z = s[1].z - s[0].z;
  const double d2x = s[2].x - s[0].x, d2z = s[2].z - s[0].z;
  const double dh1 = s[1].h - s[0].h, dh2 = s[2].h - s[0].h;
  const double area = static_cast<double>(plane.area);
  plane.gx = (dh1 * d2z - dh2 * d1z) / area;
  plane.gz = (dh2 * d1x - dh1 * d2x) / area;
  for (int i = 0; i < 3; ++i) {
    const int j = (i + 1) % 3, k = (i + 2) % 3;
    plane.steps[i] =
        std::gcd(std::llabs(int64_t{s[k].x} - s[j].x), std::llabs(int64_t{s[k].z} - s[j].z));
  }
  return plane;
}

// Floor and ceiling of a / b for b > 0.
inline int64_t FloorDiv(int64_t a, int64_t b) {
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}
inline int64_t CeilDiv(int64_t a, int64_t b) {
  return a >= 0 ? (a + b - 1) / b : -(-a / b);
}

// Calls f(px, pz, height) for every lattice point of the closed triangle,
// with `height` the plane's height there, limited to px in [xlo, xhi] and pz
// in [zlo, zhi]; an f that returns bool stops the walk by returning false.
template <typename F>
void RasterisePlane(const Plane& plane, int32_t xlo, int32_t xhi, int32_t zlo, int32_t zhi, F&& f) {
  const int64_t sign = plane.area > 0 ? 1 : -1;
  const int32_t xmin = std::max(xlo, std::min({plane.x[0], plane.x[1], plane.x[2]}));
  const int32_t xmax = std::min(xhi, std::max({plane.x[0], plane.x[1], plane.x[2]}));
  const int32_t zmin = std::max(zlo, std::min({plane.z[0], plane.z[1], plane.z[2]}));
  const int32_t zmax = std::min(zhi, std::max({plane.z[0], plane.z[1], plane.z[2]}));
  // Weight i grows by stepX[i] per column.
  int64_t stepX[3];
  for (int i = 0; i < 3; ++i) {
    const int j = (i + 1) % 3, k = (i + 2) % 3;
    stepX[i] = -(int64_t{plane.z[k]} - plane.z[j]);
  }
  for (int32_t pz = zmin; pz <= zmax; ++pz) {
    int64_t w[3];
    int64_t from = xmin, to = xmax;
    for (int i = 0; i < 3; ++i) {
      w[i] = plane.Weight(i, xmin, pz) * sign;
      const int64_t step = stepX[i] * sign;
      // Need w[i] + (px - xmin) * step >= 0.
      if (step == 0) {
        if (w[i] < 0) from = to + 1;
      } else if (step > 0) {
        from = std::max(from, xmin + CeilDiv(-w[i], step));
      } else {
        to = std::min(to, xmin + FloorDiv(w[i], -step));
      }
    }
    if (from > to) continue;
    int64_t v[3];
    for (int i = 0; i < 3; ++i) v[i] = (w[i] + (from - xmin) * stepX[i] * sign) * sign;
    const double row = plane.RowBase(pz);
    for (int64_t px = from; px <= to; ++px) {
      const double h = v[0] != 0 && v[1] != 0 && v[2] != 0 ? plane.Inside(row, px)
                                                           : plane.OnEdge(px, pz, v[0], v[1], v[2]);
      if constexpr (std::is_same_v<decltype(f(int32_t{}, int32_t{}, 0.0)), bool>) {
        if (!f(static_cast<int32_t>(px), pz, h)) return;
      } else {
        f(static_cast<int32_t>(px), pz, h);
      }
      for (int i = 0; i < 3; ++i) v[i] += stepX[i];
    }
  }
}

inline double GridHeight(const SurfaceGrid& grid, int32_t x, int32_t z) {
  return grid.heights[static_cast<size_t>(x) + static_cast<size_t>(z) * grid.width];
}

inline CornerIn Corner(const SurfaceGrid& grid, int32_t index) {
  const int32_t x = index % grid.width, z = index / grid.width;
  return {x, z, GridHeight(grid, x, z)};
}

}  // namespace gridmesh::terrain
