// The tile mesher: greedy insertion into a Delaunay triangulation of one
// tile (or block of a tile), against a border whose points are given.
#pragma once

#include <cstdint>
#include <queue>
#include <vector>

#include "gridmesh/terrain/simplify.h"
#include "surface_plane.h"

namespace gridmesh::terrain {

// Starts from the tile's two corner triangles and the given side points,
// then inserts, worst first, the interior point farthest from the surface
// until every point is within the bound; then, with `removeVertices`, tries
// twice to take out each inserted point again, newest first, keeping its removal
// where the hole retriangulated still holds the bound (greedy insertion
// leaves points that later ones made needless). Coordinates are local to the tile;
// triangles are counter-clockwise with x right and z up (Orient > 0). One
// mesher serves many tiles in turn, keeping its buffers.
class TileMesher {
 public:
  TileMesher(const SurfaceGrid& grid, double maxError, bool removeVertices)
      : grid_(grid), maxError_(maxError), removeVertices_(removeVertices) {}

  // `sides[k]`: kept offsets along the bottom (z = z0), right (x = x1), top
  // (z = z1) and left (x = x0) sides, from the lower coordinate up, each
  // starting at 0 and ending at the side's length. Appends the triangles as
  // grid indices, wound as the job's.
  void Run(const TileWindow& w, const std::vector<int32_t>* sides[4], std::vector<int32_t>& out);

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

  // The triangle holding (px, pz), walking from `t`.
  int32_t Locate(int32_t px, int32_t pz, int32_t t) const;
  // Adds point (px, pz), which triangle t holds, and restores the Delaunay property.
  void Insert(int32_t px, int32_t pz, int32_t t);
  // d strictly inside the circle through the counter-clockwise a, b, c.
  bool InCircle(int32_t a, int32_t b, int32_t c, int32_t d) const;
  // Restores the Delaunay property across edge 1 of t = (p, a, b), p new.
  void Legalize(int32_t first);
  // Finds the worst interior point of t and queues t when it is over the bound.
  void Scan(int32_t t);
  // Takes out the points inserted inside the tile, newest first, in two
  // sweeps, where the bound allows; dead triangles get v[0] = -1, removed
  // vertices vertexTri_ -1.
  void RemoveVertices(int32_t firstInserted);
  // Removes vertex p (inside the tile) when its star's polygon, ear-clipped,
  // keeps every grid point within the bound.
  bool TryRemove(int32_t p);
  // Every interior grid point of the tile that triangle (a, b, c) holds is
  // within the bound; with `only` >= 0, the point of that vertex alone.
  bool HoldsBound(int32_t a, int32_t b, int32_t c, int32_t only) const;

  const SurfaceGrid& grid_;
  double maxError_;
  bool removeVertices_;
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
  std::vector<int32_t> vertexTri_;  // a live triangle of each vertex
  // TryRemove's buffers: the star's triangles, ring and outer neighbours,
  // and the polygon being clipped.
  std::vector<int32_t> star_, ring_, outer_, polygon_;
  std::vector<Tri> made_;
};

}  // namespace gridmesh::terrain
