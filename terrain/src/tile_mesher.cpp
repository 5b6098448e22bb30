/*
 * Triangulates one tile window to within a height bound. Run starts from two triangles, inserts
 * the given side points, then keeps inserting the worst interior point from a heap, and may thin
 * out the inserted vertices at the end. Each insertion splits a triangle and flips edges until the
 * mesh is Delaunay again, and every triangle it rewrote is measured anew. Triangles refer to
 * vertices and to each other by index, so both sides of a shared edge have to be updated together.
 * Vertex removal runs last, because it leaves the heap and stamps behind.
 */
#include "tile_mesher.h"

#include <algorithm>
#include <cmath>

namespace gridmesh::terrain {

void TileMesher::Run(const TileWindow& w, const std::vector<int32_t>* sides[4],
                     std::vector<int32_t>& out) {
  w_ = w;
  tw_ = w.x1 - w.x0;
  th_ = w.z1 - w.z0;
  tris_.clear();
  vx_.clear();
  vz_.clear();
  heap_ = {};
  const int32_t a = AddVertex(0, 0), b = AddVertex(tw_, 0), c = AddVertex(tw_, th_),
                d = AddVertex(0, th_);
  // The corners run counter-clockwise from the lower left. The shared diagonal a-c is edge 2 of
  // triangle 0 and edge 0 of triangle 1, hence the two links.
  tris_.push_back({{a, b, c}, {-1, -1, 1}});
  tris_.push_back({{a, c, d}, {0, -1, -1}});
  for (int k = 0; k < 4; ++k) {
    const std::vector<int32_t>& kept = *sides[k];
    // The first and last offsets are corners, which are vertices already; inserting them again
    // would make triangles of zero area.
    for (size_t i = 1; i + 1 < kept.size(); ++i) {
      const int32_t o = kept[i];
      const int32_t px = k == 0 ? o : k == 1 ? tw_ : k == 2 ? o : 0;
      const int32_t pz = k == 0 ? 0 : k == 1 ? o : k == 2 ? th_ : o;
      Insert(px, pz, Locate(px, pz, static_cast<int32_t>(tris_.size()) - 1));
    }
  }
  // Corners and side points have lower indices than this, so removal starting here leaves the
  // border as given.
  const auto firstInserted = static_cast<int32_t>(vx_.size());
  stamp_.assign(tris_.size(), 0);
  candError_.assign(tris_.size(), 0.0);
  candPoint_.assign(tris_.size(), 0);
  for (int32_t t = 0; t < static_cast<int32_t>(tris_.size()); ++t) Scan(t);
  while (!heap_.empty()) {
    const Entry e = heap_.top();
    heap_.pop();
    // The heap cannot drop entries from its middle. A triangle scanned again since this entry was
    // queued has a higher stamp, so the old error and point are skipped.
    if (e.stamp != stamp_[static_cast<size_t>(e.tri)]) continue;
    const int32_t p = candPoint_[static_cast<size_t>(e.tri)];
    dirty_.clear();
    Insert(p % (tw_ + 1), p / (tw_ + 1), e.tri);
    // Insertion may have added triangles, and Scan writes to these arrays by triangle index, so
    // they must grow first.
    stamp_.resize(tris_.size(), 0);
    candError_.resize(tris_.size(), 0.0);
    candPoint_.resize(tris_.size(), 0);
    // Flips can rewrite one triangle several times; it needs a single scan, in its final shape.
    std::sort(dirty_.begin(), dirty_.end());
    dirty_.erase(std::unique(dirty_.begin(), dirty_.end()), dirty_.end());
    for (const int32_t t : dirty_) Scan(t);
  }
  if (removeVertices_) RemoveVertices(firstInserted);
  for (const Tri& t : tris_) {
    // A slot that TryRemove left dead.
    if (t.v[0] < 0) continue;
    // Clockwise in x-z, as the job's quads: counter-clockwise seen from above.
    out.insert(out.end(), {GridIndex(t.v[0]), GridIndex(t.v[2]), GridIndex(t.v[1])});
  }
}

int32_t TileMesher::Locate(int32_t px, int32_t pz, int32_t t) const {
  for (size_t guard = 0; guard < 4 * tris_.size() + 16; ++guard) {
    const Tri& tri = tris_[static_cast<size_t>(t)];
    int next = -1;
    for (int i = 0; i < 3; ++i) {
      // Only a point strictly to the right of an edge moves the walk on, so one lying on an edge
      // or corner counts as held.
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

void TileMesher::Insert(int32_t px, int32_t pz, int32_t t) {
  const int32_t p = AddVertex(px, pz);
  // A copy, since NewTri may reallocate tris_ and Set overwrites slot t while the old corners and
  // links are still needed.
  const Tri old = tris_[static_cast<size_t>(t)];
  int onEdge = -1;
  for (int i = 0; i < 3; ++i) {
    if (OrientV(old.v[i], old.v[(i + 1) % 3], px, pz) == 0) onEdge = i;
  }
  if (onEdge < 0) {
    const int32_t a = old.v[0], b = old.v[1], c = old.v[2];
    const int32_t t1 = NewTri(), t2 = NewTri();
    // One triangle per old edge, with p as corner 0 in each. Edge 1 is then the one opposite p,
    // which is the edge Legalize tests.
    Set(t, p, a, b, t2, old.n[0], t1);
    Set(t1, p, b, c, t, old.n[1], t2);
    Set(t2, p, c, a, t1, old.n[2], t);
    // The neighbour across old edge 0 still borders slot t; the other two now border new slots.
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
  // On the tile's side there is no triangle beyond, so the split gives two triangles, and both
  // halves of the edge keep -1.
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
  // Both triangles run counter-clockwise, so the neighbour u holds the shared edge as b -> a. The
  // corner after that is the far one, and p then joins all four corners of the quadrilateral.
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
bool TileMesher::InCircle(int32_t a, int32_t b, int32_t c, int32_t d) const {
  const auto X = [&](int32_t v) {
    return int64_t{vx_[static_cast<size_t>(v)]} - vx_[static_cast<size_t>(d)];
  };
  const auto Z = [&](int32_t v) {
    return int64_t{vz_[static_cast<size_t>(v)]} - vz_[static_cast<size_t>(d)];
  };
  // Taking coordinates relative to d puts it at the origin, which reduces the test to a 3 by 3
  // determinant.
  const int64_t ax = X(a), az = Z(a), bx = X(b), bz = Z(b), cx = X(c), cz = Z(c);
  const int64_t det = (ax * ax + az * az) * (bx * cz - cx * bz) +
                      (bx * bx + bz * bz) * (cx * az - ax * cz) +
                      (cx * cx + cz * cz) * (ax * bz - bx * az);
  // Strict, so four points on one circle count as legal. For the unit square (0,0), (1,0), (1,1)
  // with d = (0,1) the terms are 1 - 2 + 1 = 0. Accepting zero would let Legalize flip such a
  // diagonal back and forth forever.
  return det > 0;
}

void TileMesher::Legalize(int32_t first) {
  legalize_.push_back(first);
  while (!legalize_.empty()) {
    const int32_t t = legalize_.back();
    legalize_.pop_back();
    // Copied, as the flip overwrites both triangles while still reading their old links.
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
    // The flip replaces diagonal a-b by p-d. Both results keep p as corner 0, so their edges
    // opposite p can be pushed and tested in turn.
    Set(t, p, a, d, tt.n[0], ua, u);
    Set(u, p, d, b, t, ub, tt.n[2]);
    // Only these two outer neighbours change sides: the one across a-d now borders t, the one
    // across b-p now borders u.
    Replace(ua, u, t);
    Replace(tt.n[2], t, u);
    legalize_.push_back(t);
    legalize_.push_back(u);
  }
}

void TileMesher::Scan(int32_t t) {
  const Tri& tri = tris_[static_cast<size_t>(t)];
  CornerIn c[3];
  for (int i = 0; i < 3; ++i) {
    const int32_t v = tri.v[i];
    c[i] = {vx_[static_cast<size_t>(v)], vz_[static_cast<size_t>(v)],
            Height(vx_[static_cast<size_t>(v)], vz_[static_cast<size_t>(v)])};
  }
  const Plane plane = MakePlane(c[0], c[1], c[2]);
  // Below any real error, so even an exact fit sets a point; `at` stays -1 when the triangle holds
  // no interior point.
  double worst = -1.0;
  int32_t at = -1;
  // Start of the tile in the grid, so local px and pz index it directly with the grid's row width.
  const float* row0 = grid_.heights.data() + w_.x0 + static_cast<size_t>(w_.z0) * grid_.width;
  // Points on the tile's sides are settled by the side polylines.
  RasterisePlane(plane, 1, tw_ - 1, 1, th_ - 1, [&](int32_t px, int32_t pz, double h) {
    const double e =
        std::fabs(static_cast<double>(row0[px + static_cast<size_t>(pz) * grid_.width]) - h);
    if (e > worst) {
      worst = e;
      // Packs the local point into one number, which Run unpacks: with tw_ = 4, (3, 2) gives 3 + 2
      // * 5 = 13, and 13 % 5 = 3, 13 / 5 = 2.
      at = px + pz * (tw_ + 1);
    }
  });
  // Raised even when nothing is queued, so that earlier entries for this slot go stale.
  ++stamp_[static_cast<size_t>(t)];
  candError_[static_cast<size_t>(t)] = worst;
  candPoint_[static_cast<size_t>(t)] = at;
  if (at >= 0 && worst > maxError_) heap_.push({worst, t, stamp_[static_cast<size_t>(t)]});
}

bool TileMesher::HoldsBound(int32_t a, int32_t b, int32_t c, int32_t only) const {
  CornerIn corner[3];
  const int32_t v[3] = {a, b, c};
  for (int i = 0; i < 3; ++i) {
    const int32_t x = vx_[static_cast<size_t>(v[i])], z = vz_[static_cast<size_t>(v[i])];
    corner[i] = {x, z, Height(x, z)};
  }
  const Plane plane = MakePlane(corner[0], corner[1], corner[2]);
  bool holds = true;
  const float* row0 = grid_.heights.data() + w_.x0 + static_cast<size_t>(w_.z0) * grid_.width;
  int32_t x0 = 1, x1 = tw_ - 1, z0 = 1, z1 = th_ - 1;
  // Narrows the walk to one point. A triangle that does not hold it visits nothing and passes.
  if (only >= 0) {
    x0 = x1 = vx_[static_cast<size_t>(only)];
    z0 = z1 = vz_[static_cast<size_t>(only)];
  }
  RasterisePlane(plane, x0, x1, z0, z1, [&](int32_t px, int32_t pz, double h) {
    holds = std::fabs(static_cast<double>(row0[px + static_cast<size_t>(pz) * grid_.width]) - h) <=
            maxError_;
    return holds;
  });
  return holds;
}

void TileMesher::RemoveVertices(int32_t firstInserted) {
  // Insertion does not maintain this table, so it is built here. Any live triangle of a vertex
  // will do, since TryRemove walks round the vertex from it.
  vertexTri_.assign(vx_.size(), -1);
  for (int32_t t = 0; t < static_cast<int32_t>(tris_.size()); ++t) {
    const Tri& tri = tris_[static_cast<size_t>(t)];
    if (tri.v[0] < 0) continue;  // dead
    for (const int32_t v : tri.v) vertexTri_[static_cast<size_t>(v)] = t;
  }
  // A second sweep finds about 1.5 % more triangles to take out (points
  // whose neighbours went in the first); further sweeps, about 0.1 %.
  for (int sweep = 0; sweep < 2; ++sweep) {
    for (int32_t p = static_cast<int32_t>(vx_.size()) - 1; p >= firstInserted; --p) {
      const int32_t x = vx_[static_cast<size_t>(p)], z = vz_[static_cast<size_t>(p)];
      // Entries of -1 are vertices the first sweep already removed.
      if (x > 0 && x < tw_ && z > 0 && z < th_ && vertexTri_[static_cast<size_t>(p)] >= 0) {
        TryRemove(p);
      }
    }
  }
}

// tris_ is not written until the hole is filled and the bound checked, so a false return leaves
// the mesh as it was.
bool TileMesher::TryRemove(int32_t p) {
  // The star, counter-clockwise: in triangle t with p at i, the ring edge is
  // (v[i+1], v[i+2]) and the next triangle lies across (v[i+2], p).
  star_.clear();
  ring_.clear();
  outer_.clear();
  const int32_t first = vertexTri_[static_cast<size_t>(p)];
  int32_t t = first;
  do {
    const Tri& tri = tris_[static_cast<size_t>(t)];
    int i = 0;
    while (tri.v[i] != p) ++i;
    star_.push_back(t);
    ring_.push_back(tri.v[(i + 1) % 3]);
    outer_.push_back(tri.n[(i + 1) % 3]);
    t = tri.n[(i + 2) % 3];
    if (t < 0 || star_.size() > 64) return false;  // on the tile's side, or not a star
  } while (t != first);
  const size_t k = ring_.size();
  // Ear clipping: each ear is convex, holds no other polygon point, and of
  // those the first whose circumcircle holds none (a Delaunay ear, where the
  // polygon allows one).
  polygon_.assign(ring_.begin(), ring_.end());
  made_.clear();
  const auto containsNone = [&](size_t a, size_t b, size_t c, bool circle) {
    for (size_t j = 0; j < polygon_.size(); ++j) {
      if (j == a || j == b || j == c) continue;
      const int32_t q = polygon_[j];
      const int32_t qx = vx_[static_cast<size_t>(q)], qz = vz_[static_cast<size_t>(q)];
      if (circle) {
        // The circle test looks at the polygon's remaining points only.
        if (InCircle(polygon_[a], polygon_[b], polygon_[c], q)) return false;
      } else if (OrientV(polygon_[a], polygon_[b], qx, qz) >= 0 &&
                 OrientV(polygon_[b], polygon_[c], qx, qz) >= 0 &&
                 OrientV(polygon_[c], polygon_[a], qx, qz) >= 0) {
        return false;
      }
    }
    return true;
  };
  while (polygon_.size() > 3) {
    const size_t n = polygon_.size();
    size_t ear = n;
    // The first pass takes only Delaunay ears; the second settles for any valid ear, and if there
    // is none the removal is given up.
    for (int pass = 0; pass < 2 && ear == n; ++pass) {
      for (size_t b = 0; b < n; ++b) {
        const size_t a = (b + n - 1) % n, c = (b + 1) % n;
        const int32_t cx = vx_[static_cast<size_t>(polygon_[c])],
                      cz = vz_[static_cast<size_t>(polygon_[c])];
        // Skips reflex and straight corners, whose ear would be inverted or have no area.
        if (OrientV(polygon_[a], polygon_[b], cx, cz) <= 0) continue;
        if (!containsNone(a, b, c, false)) continue;
        if (pass == 0 && !containsNone(a, b, c, true)) continue;
        ear = b;
        break;
      }
    }
    if (ear == n) return false;
    const size_t a = (ear + n - 1) % n, c = (ear + 1) % n;
    made_.push_back({{polygon_[a], polygon_[ear], polygon_[c]}, {-1, -1, -1}});
    // Cutting off the tip makes the diagonal a-c an edge of the remaining polygon.
    polygon_.erase(polygon_.begin() + static_cast<ptrdiff_t>(ear));
  }
  {
    const int32_t cx = vx_[static_cast<size_t>(polygon_[2])],
                  cz = vz_[static_cast<size_t>(polygon_[2])];
    if (OrientV(polygon_[0], polygon_[1], cx, cz) <= 0) return false;
    made_.push_back({{polygon_[0], polygon_[1], polygon_[2]}, {-1, -1, -1}});
  }
  // The removed point first: mostly the worst.
  for (const Tri& m : made_) {
    if (!HoldsBound(m.v[0], m.v[1], m.v[2], p)) return false;
  }
  for (const Tri& m : made_) {
    if (!HoldsBound(m.v[0], m.v[1], m.v[2], -1)) return false;
  }
  // Neighbours: a ring edge keeps its outer neighbour, a diagonal joins the
  // two new triangles along it.
  for (size_t a = 0; a < made_.size(); ++a) {
    for (int e = 0; e < 3; ++e) {
      const int32_t u = made_[a].v[e], v = made_[a].v[(e + 1) % 3];
      int32_t& n = made_[a].n[e];
      for (size_t j = 0; j < k && n < 0; ++j) {
        // -2 marks a ring edge with nothing beyond it; -1 would read as not found and send it on
        // to the diagonal search.
        if (ring_[j] == u && ring_[(j + 1) % k] == v) n = outer_[j] >= 0 ? outer_[j] : -2;
      }
      if (n == -2) {
        n = -1;  // a ring edge on the tile's side
        continue;
      }
      if (n >= 0 && std::find(star_.begin(), star_.end(), n) == star_.end()) continue;
      for (size_t b = 0; b < made_.size(); ++b) {
        if (b == a) continue;
        for (int f = 0; f < 3; ++f) {
          // A diagonal runs the opposite way in its other triangle. The link is star_[b], the slot
          // made_[b] is about to take.
          if (made_[b].v[f] == v && made_[b].v[(f + 1) % 3] == u) n = star_[b];
        }
      }
    }
  }
  // The outer neighbours point at the new triangle along their ring edge.
  for (size_t j = 0; j < k; ++j) {
    const int32_t o = outer_[j];
    if (o < 0) continue;
    const int32_t u = ring_[j], v = ring_[(j + 1) % k];
    for (size_t a = 0; a < made_.size(); ++a) {
      for (int e = 0; e < 3; ++e) {
        if (made_[a].v[e] != u || made_[a].v[(e + 1) % 3] != v) continue;
        Tri& outer = tris_[static_cast<size_t>(o)];
        for (int f = 0; f < 3; ++f) {
          // Matched by vertices, not by old index, because one outer triangle can border the hole
          // along two edges, which may now belong to different triangles.
          if (outer.v[f] == v && outer.v[(f + 1) % 3] == u) outer.n[f] = star_[a];
        }
      }
    }
  }
  for (size_t a = 0; a < made_.size(); ++a) {
    tris_[static_cast<size_t>(star_[a])] = made_[a];
    // Ring vertices may still point at a slot that is about to die or now holds a triangle without
    // them.
    for (const int32_t v : made_[a].v) vertexTri_[static_cast<size_t>(v)] = star_[a];
  }
  // A ring of k points yields k - 2 triangles, so two slots are left over: with k = 6, four are
  // refilled and star_[4] and star_[5] die.
  for (size_t a = made_.size(); a < k; ++a) tris_[static_cast<size_t>(star_[a])].v[0] = -1;
  vertexTri_[static_cast<size_t>(p)] = -1;
  return true;
}

}  // namespace gridmesh::terrain
