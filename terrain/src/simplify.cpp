#include "gridmesh/terrain/simplify.h"

#include <meshoptimizer.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <numeric>
#include <queue>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace gridmesh::terrain {

namespace {

// Twice the signed area of (a, b, p) in the x-z plane; positive when p lies
// to the left of a -> b with x right and z up.
int64_t Orient(int64_t ax, int64_t az, int64_t bx, int64_t bz, int64_t px, int64_t pz) {
  return (bx - ax) * (pz - az) - (bz - az) * (px - ax);
}

// Height at step s of the n lattice steps from a point of height ha to one of height hb.
// Symmetric: (hb, ha, n - s) gives the same bits.
double EdgeHeight(double ha, double hb, int64_t s, int64_t n) {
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

Plane MakePlane(CornerIn a, CornerIn b, CornerIn c) {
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
int64_t FloorDiv(int64_t a, int64_t b) {
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}
int64_t CeilDiv(int64_t a, int64_t b) {
  return a >= 0 ? (a + b - 1) / b : -(-a / b);
}

// Calls f(px, pz, height) for every lattice point of the closed triangle,
// with `height` the plane's height there, limited to px in [xlo, xhi] and pz
// in [zlo, zhi].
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
      f(static_cast<int32_t>(px), pz, h);
      for (int i = 0; i < 3; ++i) v[i] += stepX[i];
    }
  }
}

double GridHeight(const SurfaceGrid& grid, int32_t x, int32_t z) {
  return grid.heights[static_cast<size_t>(x) + static_cast<size_t>(z) * grid.width];
}

CornerIn Corner(const SurfaceGrid& grid, int32_t index) {
  const int32_t x = index % grid.width, z = index / grid.width;
  return {x, z, GridHeight(grid, x, z)};
}

enum class TileKind : uint8_t { kEmpty, kFull, kMixed };

TileKind ClassifyTile(const SurfaceGrid& grid, const TileWindow& w) {
  if (grid.quadMask.empty()) return TileKind::kFull;
  int64_t kept = 0;
  for (int32_t z = w.z0; z < w.z1; ++z) {
    for (int32_t x = w.x0; x < w.x1; ++x) kept += grid.QuadKept(x, z) ? 1 : 0;
  }
  if (kept == 0) return TileKind::kEmpty;
  return kept == int64_t{w.x1 - w.x0} * (w.z1 - w.z0) ? TileKind::kFull : TileKind::kMixed;
}

void AppendDenseQuads(const SurfaceGrid& grid, const TileWindow& w, std::vector<int32_t>& out) {
  for (int32_t z = w.z0; z < w.z1; ++z) {
    for (int32_t x = w.x0; x < w.x1; ++x) {
      if (!grid.QuadKept(x, z)) continue;
      const int32_t a = x + z * grid.width, b = a + 1, c = a + grid.width, d = c + 1;
      out.insert(out.end(), {a, d, b, a, c, d});
    }
  }
}

// Kept offsets 0 ... length along a polyline of heights h(0 ... length):
// Douglas-Peucker on the vertical error, splitting at the worst point until
// every point is within maxError of its chord.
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
      if (e > worst) {
        worst = e;
        at = i;
      }
    }
    if (at >= 0 && worst > maxError) {
      kept.push_back(at);
      stack.push_back({a, at});
      stack.push_back({at, b});
    }
  }
  kept.push_back(length);
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

// Greedy insertion into a Delaunay triangulation of one tile, with the points
// of its sides given. Coordinates are local to the tile; triangles are
// counter-clockwise with x right and z up (Orient > 0).
class TileMesher {
 public:
  TileMesher(const SurfaceGrid& grid, double maxError) : grid_(grid), maxError_(maxError) {}

  // `sides[k]`: kept offsets along the bottom (z = z0), right (x = x1), top
  // (z = z1) and left (x = x0) sides, from the lower coordinate up.
  void Run(const TileWindow& w, const std::vector<int32_t>* sides[4], std::vector<int32_t>& out) {
    w_ = w;
    tw_ = w.x1 - w.x0;
    th_ = w.z1 - w.z0;
    tris_.clear();
    vx_.clear();
    vz_.clear();
    heap_ = {};
    const int32_t a = AddVertex(0, 0), b = AddVertex(tw_, 0), c = AddVertex(tw_, th_),
                  d = AddVertex(0, th_);
    tris_.push_back({{a, b, c}, {-1, -1, 1}});
    tris_.push_back({{a, c, d}, {0, -1, -1}});
    for (int k = 0; k < 4; ++k) {
      const std::vector<int32_t>& kept = *sides[k];
      for (size_t i = 1; i + 1 < kept.size(); ++i) {
        const int32_t o = kept[i];
        const int32_t px = k == 0 ? o : k == 1 ? tw_ : k == 2 ? o : 0;
        const int32_t pz = k == 0 ? 0 : k == 1 ? o : k == 2 ? th_ : o;
        Insert(px, pz, Locate(px, pz, static_cast<int32_t>(tris_.size()) - 1));
      }
    }
    stamp_.assign(tris_.size(), 0);
    candError_.assign(tris_.size(), 0.0);
    candPoint_.assign(tris_.size(), 0);
    for (int32_t t = 0; t < static_cast<int32_t>(tris_.size()); ++t) Scan(t);
    while (!heap_.empty()) {
      const Entry e = heap_.top();
      heap_.pop();
      if (e.stamp != stamp_[static_cast<size_t>(e.tri)]) continue;
      const int32_t p = candPoint_[static_cast<size_t>(e.tri)];
      dirty_.clear();
      Insert(p % (tw_ + 1), p / (tw_ + 1), e.tri);
      stamp_.resize(tris_.size(), 0);
      candError_.resize(tris_.size(), 0.0);
      candPoint_.resize(tris_.size(), 0);
      std::sort(dirty_.begin(), dirty_.end());
      dirty_.erase(std::unique(dirty_.begin(), dirty_.end()), dirty_.end());
      for (const int32_t t : dirty_) Scan(t);
    }
    for (const Tri& t : tris_) {
      // Clockwise in x-z, as the job's quads: counter-clockwise seen from above.
      out.insert(out.end(), {GridIndex(t.v[0]), GridIndex(t.v[2]), GridIndex(t.v[1])});
    }
  }

 private:
  struct Tri {
    int32_t v[3];
    int32_t n[3];  // neighbour across edge (v[i], v[i+1]); -1 on the tile's side
  };
  struct Entry {
    double error;
    int32_t tri;
    uint32_t stamp;
    bool operator<(const Entry& o) const { return error < o.error; }
  };

  int32_t AddVertex(int32_t x, int32_t z) {
    vx_.push_back(x);
    vz_.push_back(z);
    return static_cast<int32_t>(vx_.size()) - 1;
  }
  int32_t GridIndex(int32_t v) const {
    return (w_.x0 + vx_[static_cast<size_t>(v)]) +
           (w_.z0 + vz_[static_cast<size_t>(v)]) * grid_.width;
  }
  double Height(int32_t lx, int32_t lz) const { return GridHeight(grid_, w_.x0 + lx, w_.z0 + lz); }
  int64_t OrientV(int32_t a, int32_t b, int32_t px, int32_t pz) const {
    return Orient(vx_[static_cast<size_t>(a)], vz_[static_cast<size_t>(a)],
                  vx_[static_cast<size_t>(b)], vz_[static_cast<size_t>(b)], px, pz);
  }

  // The triangle holding (px, pz), walking from `t`.
  int32_t Locate(int32_t px, int32_t pz, int32_t t) const {
    for (size_t guard = 0; guard < 4 * tris_.size() + 16; ++guard) {
      const Tri& tri = tris_[static_cast<size_t>(t)];
      int next = -1;
      for (int i = 0; i < 3; ++i) {
        if (OrientV(tri.v[i], tri.v[(i + 1) % 3], px, pz) < 0) {
          next = i;
          break;
        }
      }
      if (next < 0) return t;
      if (tri.n[next] < 0) break;  // outside the tile: not for a point of it
      t = tri.n[next];
    }
    // Not reached on a Delaunay triangulation; search every triangle instead.
    for (int32_t u = 0; u < static_cast<int32_t>(tris_.size()); ++u) {
      const Tri& tri = tris_[static_cast<size_t>(u)];
      if (OrientV(tri.v[0], tri.v[1], px, pz) >= 0 && OrientV(tri.v[1], tri.v[2], px, pz) >= 0 &&
          OrientV(tri.v[2], tri.v[0], px, pz) >= 0) {
        return u;
      }
    }
    return 0;
  }

  void Replace(int32_t t, int32_t from, int32_t to) {
    if (t < 0) return;
    for (int32_t& n : tris_[static_cast<size_t>(t)].n) {
      if (n == from) n = to;
    }
  }

  int32_t NewTri() {
    tris_.push_back({});
    return static_cast<int32_t>(tris_.size()) - 1;
  }

  void Set(int32_t t, int32_t v0, int32_t v1, int32_t v2, int32_t n0, int32_t n1, int32_t n2) {
    tris_[static_cast<size_t>(t)] = {{v0, v1, v2}, {n0, n1, n2}};
    dirty_.push_back(t);
  }

  void Insert(int32_t px, int32_t pz, int32_t t) {
    const int32_t p = AddVertex(px, pz);
    const Tri old = tris_[static_cast<size_t>(t)];
    int onEdge = -1;
    for (int i = 0; i < 3; ++i) {
      if (OrientV(old.v[i], old.v[(i + 1) % 3], px, pz) == 0) onEdge = i;
    }
    if (onEdge < 0) {
      const int32_t a = old.v[0], b = old.v[1], c = old.v[2];
      const int32_t t1 = NewTri(), t2 = NewTri();
      Set(t, p, a, b, t2, old.n[0], t1);
      Set(t1, p, b, c, t, old.n[1], t2);
      Set(t2, p, c, a, t1, old.n[2], t);
      Replace(old.n[1], t, t1);
      Replace(old.n[2], t, t2);
      Legalize(t);
      Legalize(t1);
      Legalize(t2);
      return;
    }
    const int i = onEdge;
    const int32_t a = old.v[i], b = old.v[(i + 1) % 3], c = old.v[(i + 2) % 3];
    const int32_t na = old.n[i], nb = old.n[(i + 1) % 3], nc = old.n[(i + 2) % 3];
    const int32_t t1 = NewTri();
    const int32_t u = na;
    if (u < 0) {
      Set(t, p, b, c, -1, nb, t1);
      Set(t1, p, c, a, t, nc, -1);
      Replace(nc, t, t1);
      Legalize(t);
      Legalize(t1);
      return;
    }
    const Tri uo = tris_[static_cast<size_t>(u)];
    int j = 0;
    while (!(uo.v[j] == b && uo.v[(j + 1) % 3] == a)) ++j;
    const int32_t dv = uo.v[(j + 2) % 3];
    const int32_t nu1 = uo.n[(j + 1) % 3], nu2 = uo.n[(j + 2) % 3];
    const int32_t u1 = NewTri();
    Set(t, p, b, c, u1, nb, t1);
    Set(t1, p, c, a, t, nc, u);
    Set(u, p, a, dv, t1, nu1, u1);
    Set(u1, p, dv, b, u, nu2, t);
    Replace(nc, t, t1);
    Replace(nu2, u, u1);
    Legalize(t);
    Legalize(t1);
    Legalize(u);
    Legalize(u1);
  }

  // d strictly inside the circle through the counter-clockwise a, b, c. Exact in
  // 64 bits: coordinate differences up to kMaxTileQuads keep |det| below 12 * 2^56.
  bool InCircle(int32_t a, int32_t b, int32_t c, int32_t d) const {
    const auto X = [&](int32_t v) {
      return int64_t{vx_[static_cast<size_t>(v)]} - vx_[static_cast<size_t>(d)];
    };
    const auto Z = [&](int32_t v) {
      return int64_t{vz_[static_cast<size_t>(v)]} - vz_[static_cast<size_t>(d)];
    };
    const int64_t ax = X(a), az = Z(a), bx = X(b), bz = Z(b), cx = X(c), cz = Z(c);
    const int64_t det = (ax * ax + az * az) * (bx * cz - cx * bz) +
                        (bx * bx + bz * bz) * (cx * az - ax * cz) +
                        (cx * cx + cz * cz) * (ax * bz - bx * az);
    return det > 0;
  }

  // Restores the Delaunay property across edge 1 of t = (p, a, b), p new.
  void Legalize(int32_t first) {
    legalize_.push_back(first);
    while (!legalize_.empty()) {
      const int32_t t = legalize_.back();
      legalize_.pop_back();
      const Tri tt = tris_[static_cast<size_t>(t)];
      const int32_t u = tt.n[1];
      if (u < 0) continue;
      const int32_t p = tt.v[0], a = tt.v[1], b = tt.v[2];
      const Tri uo = tris_[static_cast<size_t>(u)];
      int j = 0;
      while (!(uo.v[j] == b && uo.v[(j + 1) % 3] == a)) ++j;
      const int32_t d = uo.v[(j + 2) % 3];
      if (!InCircle(p, a, b, d)) continue;
      const int32_t ua = uo.n[(j + 1) % 3], ub = uo.n[(j + 2) % 3];
      Set(t, p, a, d, tt.n[0], ua, u);
      Set(u, p, d, b, t, ub, tt.n[2]);
      Replace(ua, u, t);
      Replace(tt.n[2], t, u);
      legalize_.push_back(t);
      legalize_.push_back(u);
    }
  }

  // Finds the worst interior point of t and queues t when it is over the bound.
  void Scan(int32_t t) {
    const Tri& tri = tris_[static_cast<size_t>(t)];
    CornerIn c[3];
    for (int i = 0; i < 3; ++i) {
      const int32_t v = tri.v[i];
      c[i] = {vx_[static_cast<size_t>(v)], vz_[static_cast<size_t>(v)],
              Height(vx_[static_cast<size_t>(v)], vz_[static_cast<size_t>(v)])};
    }
    const Plane plane = MakePlane(c[0], c[1], c[2]);
    double worst = -1.0;
    int32_t at = -1;
    const float* row0 = grid_.heights.data() + w_.x0 + static_cast<size_t>(w_.z0) * grid_.width;
    // Points on the tile's sides are settled by the side polylines.
    RasterisePlane(plane, 1, tw_ - 1, 1, th_ - 1, [&](int32_t px, int32_t pz, double h) {
      const double e =
          std::fabs(static_cast<double>(row0[px + static_cast<size_t>(pz) * grid_.width]) - h);
      if (e > worst) {
        worst = e;
        at = px + pz * (tw_ + 1);
      }
    });
    ++stamp_[static_cast<size_t>(t)];
    candError_[static_cast<size_t>(t)] = worst;
    candPoint_[static_cast<size_t>(t)] = at;
    if (at >= 0 && worst > maxError_) heap_.push({worst, t, stamp_[static_cast<size_t>(t)]});
  }

  const SurfaceGrid& grid_;
  double maxError_;
  TileWindow w_;
  int32_t tw_ = 0, th_ = 0;
  std::vector<Tri> tris_;
  std::vector<int32_t> vx_, vz_;
  std::vector<uint32_t> stamp_;
  std::vector<double> candError_;
  std::vector<int32_t> candPoint_;
  std::priority_queue<Entry> heap_;
  std::vector<int32_t> dirty_;
  std::vector<int32_t> legalize_;
};

// A tile that keeps some of its quads: cut into blocks (halving each way)
// until every block keeps all or none of its quads; the kept blocks are
// triangulated like tiles. A block side is cut at every block corner on it,
// and each piece is simplified on its own, so both blocks along a piece keep
// the same points; the tile's own sides stay dense.
void MeshMixedTile(const SurfaceGrid& grid, const TileWindow& tile, double maxError,
                   std::vector<int32_t>& out) {
  const int32_t tw = tile.x1 - tile.x0, th = tile.z1 - tile.z0;
  // kept[(x) + (z) * (tw + 1)]: kept quads of the tile left of x and above z.
  std::vector<int32_t> kept(static_cast<size_t>(tw + 1) * (th + 1), 0);
  const auto K = [&](int32_t x, int32_t z) -> int32_t& {
    return kept[static_cast<size_t>(x) + static_cast<size_t>(z) * (tw + 1)];
  };
  for (int32_t z = 1; z <= th; ++z) {
    for (int32_t x = 1; x <= tw; ++x) {
      K(x, z) = K(x - 1, z) + K(x, z - 1) - K(x - 1, z - 1) +
                (grid.QuadKept(tile.x0 + x - 1, tile.z0 + z - 1) ? 1 : 0);
    }
  }
  struct Block {
    int32_t x0, z0, x1, z1;  // local
  };
  std::vector<Block> full, stack = {{0, 0, tw, th}};
  std::vector<uint8_t> corner(kept.size(), 0);
  const auto mark = [&](int32_t x, int32_t z) {
    corner[static_cast<size_t>(x) + static_cast<size_t>(z) * (tw + 1)] = 1;
  };
  while (!stack.empty()) {
    const Block b = stack.back();
    stack.pop_back();
    const int32_t count = K(b.x1, b.z1) - K(b.x0, b.z1) - K(b.x1, b.z0) + K(b.x0, b.z0);
    const int32_t area = (b.x1 - b.x0) * (b.z1 - b.z0);
    if (count == 0 || count == area) {
      for (const int32_t x : {b.x0, b.x1}) {
        for (const int32_t z : {b.z0, b.z1}) mark(x, z);
      }
      if (count == area) full.push_back(b);
      continue;
    }
    const int32_t xm = b.x1 - b.x0 > 1 ? (b.x0 + b.x1) / 2 : b.x1;
    const int32_t zm = b.z1 - b.z0 > 1 ? (b.z0 + b.z1) / 2 : b.z1;
    stack.push_back({b.x0, b.z0, xm, zm});
    if (xm < b.x1) stack.push_back({xm, b.z0, b.x1, zm});
    if (zm < b.z1) stack.push_back({b.x0, zm, xm, b.z1});
    if (xm < b.x1 && zm < b.z1) stack.push_back({xm, zm, b.x1, b.z1});
  }
  TileMesher mesher(grid, maxError);
  std::vector<int32_t> sides[4];
  for (const Block& b : full) {
    // Bottom, right, top, left, each from its lower coordinate up.
    for (int k = 0; k < 4; ++k) {
      const bool horizontal = k == 0 || k == 2;
      const int32_t fixed = k == 0 ? b.z0 : k == 1 ? b.x1 : k == 2 ? b.z1 : b.x0;
      const int32_t from = horizontal ? b.x0 : b.z0, to = horizontal ? b.x1 : b.z1;
      const bool outer = horizontal ? (fixed == 0 || fixed == th) : (fixed == 0 || fixed == tw);
      std::vector<int32_t>& side = sides[k];
      side.clear();
      const auto point = [&](int32_t o) {  // local (x, z) of offset o along the side
        return horizontal ? std::pair{from + o, fixed} : std::pair{fixed, from + o};
      };
      int32_t start = 0;
      for (int32_t o = 1; o <= to - from; ++o) {
        const auto [px, pz] = point(o);
        if (!outer && o < to - from &&
            corner[static_cast<size_t>(px) + static_cast<size_t>(pz) * (tw + 1)] == 0) {
          continue;
        }
        // The piece start ... o.
        const std::vector<int32_t> piece = SimplifyPolyline(
            o - start,
            [&](int32_t i) {
              const auto [qx, qz] = point(start + i);
              return GridHeight(grid, tile.x0 + qx, tile.z0 + qz);
            },
            maxError);
        for (size_t i = side.empty() ? 0 : 1; i < piece.size(); ++i)
          side.push_back(start + piece[i]);
        start = o;
      }
    }
    const TileWindow window{tile.column,    tile.row,       tile.x0 + b.x0,
                            tile.z0 + b.z0, tile.x0 + b.x1, tile.z0 + b.z1};
    const std::vector<int32_t>* blockSides[4] = {&sides[0], &sides[1], &sides[2], &sides[3]};
    mesher.Run(window, blockSides, out);
  }
}

}  // namespace

std::vector<TileWindow> CutTiles(int32_t width, int32_t depth, int32_t tileQuads) {
  std::vector<TileWindow> tiles;
  if (width < 2 || depth < 2 || tileQuads < 1) return tiles;
  const int32_t columns = (width - 1 + tileQuads - 1) / tileQuads;
  const int32_t rows = (depth - 1 + tileQuads - 1) / tileQuads;
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t c = 0; c < columns; ++c) {
      const int32_t x0 = c * tileQuads, z0 = r * tileQuads;
      tiles.push_back(
          {c, r, x0, z0, std::min(x0 + tileQuads, width - 1), std::min(z0 + tileQuads, depth - 1)});
    }
  }
  return tiles;
}

double SurfaceHeight(const SurfaceGrid& grid, int32_t a, int32_t b, int32_t c, int32_t px,
                     int32_t pz) {
  const Plane plane = MakePlane(Corner(grid, a), Corner(grid, b), Corner(grid, c));
  return plane.At(px, pz, plane.Weight(0, px, pz), plane.Weight(1, px, pz),
                  plane.Weight(2, px, pz));
}

std::vector<TileTriangles> DenseTiles(const SurfaceGrid& grid, int32_t tileQuads) {
  std::vector<TileTriangles> tiles;
  for (const TileWindow& w : CutTiles(grid.width, grid.depth, tileQuads)) {
    tiles.push_back({w, {}});
    AppendDenseQuads(grid, w, tiles.back().triangles);
  }
  return tiles;
}

std::vector<TileTriangles> SimplifyGrid(const SurfaceGrid& grid, const SimplifyOptions& options,
                                        const TileDone& onTile) {
  const ParallelLoop& loop = options.loop;
  const std::vector<TileWindow> windows = CutTiles(grid.width, grid.depth, options.tileQuads);
  std::vector<TileTriangles> tiles(windows.size());
  if (windows.empty()) return tiles;
  if (options.tileQuads > kMaxTileQuads)
    throw std::invalid_argument("tiles of more than 16384 quads a side");
  const int32_t columns = windows.back().column + 1, rows = windows.back().row + 1;
  std::vector<TileKind> kinds(windows.size());
  loop(static_cast<int64_t>(windows.size()), [&](int64_t i, int) {
    kinds[static_cast<size_t>(i)] = ClassifyTile(grid, windows[static_cast<size_t>(i)]);
  });
  const auto kindAt = [&](int32_t c, int32_t r) {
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
  const int64_t horizontal = int64_t{rows + 1} * columns;
  const int64_t vertical = int64_t{columns + 1} * rows;
  std::vector<std::vector<int32_t>> sides(static_cast<size_t>(horizontal + vertical));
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
    std::vector<int32_t>& kept = sides[static_cast<size_t>(s)];
    if (first == TileKind::kMixed || second == TileKind::kMixed) {
      kept.resize(static_cast<size_t>(length) + 1);
      std::iota(kept.begin(), kept.end(), 0);
    } else if (first == TileKind::kFull || second == TileKind::kFull) {
      kept = SimplifyPolyline(
          length,
          [&](int32_t o) {
            return isHorizontal ? GridHeight(grid, x0 + o, z0) : GridHeight(grid, x0, z0 + o);
          },
          options.maxError);
    }
  });
  const auto hSide = [&](int32_t c, int32_t k) {
    return &sides[static_cast<size_t>(c + int64_t{k} * columns)];
  };
  const auto vSide = [&](int32_t k, int32_t r) {
    return &sides[static_cast<size_t>(horizontal + r + int64_t{k} * rows)];
  };
  loop(static_cast<int64_t>(windows.size()), [&](int64_t i, int worker) {
    const TileWindow& w = windows[static_cast<size_t>(i)];
    TileTriangles& tile = tiles[static_cast<size_t>(i)];
    tile.window = w;
    switch (kinds[static_cast<size_t>(i)]) {
      case TileKind::kEmpty:
        break;
      case TileKind::kMixed:
        MeshMixedTile(grid, w, options.maxError, tile.triangles);
        break;
      case TileKind::kFull: {
        const std::vector<int32_t>* tileSides[4] = {
            hSide(w.column, w.row), vSide(w.column + 1, w.row), hSide(w.column, w.row + 1),
            vSide(w.column, w.row)};
        TileMesher mesher(grid, options.maxError);
        mesher.Run(w, tileSides, tile.triangles);
        break;
      }
    }
    if (onTile) onTile(static_cast<size_t>(i), tile, worker);
  });
  return tiles;
}

int64_t CountTriangles(std::span<const TileTriangles> tiles) {
  int64_t count = 0;
  for (const TileTriangles& t : tiles) count += static_cast<int64_t>(t.triangles.size() / 3);
  return count;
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

IndexedMesh OrderForGpu(const SurfaceGrid& grid, std::span<const TileTriangles> tiles,
                        const ParallelLoop& loop) {
  std::vector<std::vector<int32_t>> ordered(tiles.size());
  loop(static_cast<int64_t>(tiles.size()), [&](int64_t i, int) {
    const std::vector<int32_t>& t = tiles[static_cast<size_t>(i)].triangles;
    if (t.empty()) return;
    // Tile-local vertex numbers for meshoptimizer, over the tile's window.
    const TileWindow& w = tiles[static_cast<size_t>(i)].window;
    const int32_t tw = w.x1 - w.x0 + 1;
    std::vector<int32_t> slot(static_cast<size_t>(tw) * (w.z1 - w.z0 + 1), -1);
    std::vector<int32_t> points;
    std::vector<unsigned int> local(t.size());
    for (size_t k = 0; k < t.size(); ++k) {
      const int32_t p = t[k];
      int32_t& n = slot[static_cast<size_t>(p % grid.width - w.x0) +
                        static_cast<size_t>(p / grid.width - w.z0) * tw];
      if (n < 0) {
        n = static_cast<int32_t>(points.size());
        points.push_back(p);
      }
      local[k] = static_cast<unsigned int>(n);
    }
    std::vector<unsigned int> cached(t.size());
    meshopt_optimizeVertexCache(cached.data(), local.data(), local.size(), points.size());
    std::vector<int32_t>& out = ordered[static_cast<size_t>(i)];
    out.resize(t.size());
    for (size_t k = 0; k < t.size(); ++k) out[k] = points[cached[k]];
  });
  // Numbers by first use; only points on a tile's sides can be shared.
  IndexedMesh mesh;
  std::unordered_map<int32_t, int32_t> shared;
  for (size_t i = 0; i < tiles.size(); ++i) {
    const TileWindow& w = tiles[i].window;
    const int32_t tw = w.x1 - w.x0 + 1;
    std::vector<int32_t> inside(static_cast<size_t>(tw) * (w.z1 - w.z0 + 1), -1);
    for (const int32_t p : ordered[i]) {
      const int32_t x = p % grid.width, z = p / grid.width;
      const bool onSide = x == w.x0 || x == w.x1 || z == w.z0 || z == w.z1;
      const auto next = static_cast<int32_t>(mesh.points.size());
      int32_t& local = inside[static_cast<size_t>(x - w.x0) + static_cast<size_t>(z - w.z0) * tw];
      if (local < 0) local = onSide ? shared.try_emplace(p, next).first->second : next;
      if (local == next) mesh.points.push_back(p);
      mesh.indices.push_back(static_cast<uint32_t>(local));
    }
  }
  return mesh;
}

double AverageCacheMissRatio(const IndexedMesh& mesh) {
  if (mesh.indices.empty()) return 0.0;
  return meshopt_analyzeVertexCache(mesh.indices.data(), mesh.indices.size(), mesh.points.size(),
                                    16, 0, 0)
      .acmr;
}

}  // namespace gridmesh::terrain
