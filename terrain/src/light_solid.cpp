// The closed solid under a light mesh: walls down from its rim and a floor
// that the simplifier triangulates on a flat grid of the same kept area.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gridmesh/terrain/simplify.h"
#include "gridmesh/terrain/solid.h"
#include "gridmesh/terrain/tile_mesh.h"
#include "solid_walls.h"

namespace gridmesh::terrain {

namespace {

[[noreturn]] void Fault(const char* what) {
  throw std::runtime_error(std::string("the light solid's ") + what + "; please report this");
}

uint64_t EdgeKey(int32_t from, int32_t to) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(from)) << 32) | static_cast<uint32_t>(to);
}

// Grid lines and quads of a width x depth grid.
struct Grid {
  int32_t width = 0, depth = 0;
  std::span<const uint8_t> quadMask;

  int32_t X(int32_t p) const { return p % width; }
  int32_t Z(int32_t p) const { return p / width; }
  int32_t Index(int32_t x, int32_t z) const { return z * width + x; }
  bool Kept(int32_t x, int32_t z) const {
    if (x < 0 || z < 0 || x >= width - 1 || z >= depth - 1) return false;
    return quadMask.empty() ||
           quadMask[static_cast<size_t>(x) + static_cast<size_t>(z) * (width - 1)] != 0;
  }
  // The direction from a to b along a grid line: 0 +x, 1 -x, 2 +z, 3 -z;
  // -1 when they share no grid line.
  int Direction(int32_t a, int32_t b) const {
    if (Z(a) == Z(b) && a != b) return X(b) > X(a) ? 0 : 1;
    if (X(a) == X(b) && a != b) return Z(b) > Z(a) ? 2 : 3;
    return -1;
  }
  // Where two kept quads touch only at grid point p, the quad whose floor
  // corner at p moves inwards, as the dense base moves it: (x, z) of the
  // falling pair, (x - 1, z) of the rising one.
  std::optional<std::pair<int32_t, int32_t>> MovedQuad(int32_t p) const {
    const int32_t x = X(p), z = Z(p);
    if (Kept(x - 1, z - 1) && Kept(x, z) && !Kept(x, z - 1) && !Kept(x - 1, z)) {
      return std::pair{x, z};
    }
    if (Kept(x, z - 1) && Kept(x - 1, z) && !Kept(x - 1, z - 1) && !Kept(x, z)) {
      return std::pair{x - 1, z};
    }
    return std::nullopt;
  }
};

constexpr int32_t kStep[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};

// Splits triangle t (grid points, wound as the job's) so that each edge
// t[k] -> t[k + 1] also passes through the points of lists[k], in order,
// and appends the pieces: the points of an edge are fanned to the opposite
// corner, which lies off that edge's line.
void SplitAlongEdges(const std::array<int32_t, 3>& t,
                     const std::array<std::vector<int32_t>, 3>& lists, std::vector<int32_t>& out) {
  int k = 0;
  while (k < 3 && lists[static_cast<size_t>(k)].empty()) ++k;
  if (k == 3) {
    out.insert(out.end(), t.begin(), t.end());
    return;
  }
  const auto at = [&](int i) { return static_cast<size_t>((k + i) % 3); };
  const int32_t a = t[at(0)], b = t[at(1)], c = t[at(2)];
  std::vector<int32_t> chain = {a};
  chain.insert(chain.end(), lists[at(0)].begin(), lists[at(0)].end());
  chain.push_back(b);
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    std::array<std::vector<int32_t>, 3> rest;
    if (i + 2 == chain.size()) rest[1] = lists[at(1)];
    if (i == 0) rest[2] = lists[at(2)];
    SplitAlongEdges({chain[i], chain[i + 1], c}, rest, out);
  }
}

}  // namespace

// The floor: the kept area triangulated by the simplifier on a flat grid,
// which keeps only the points it must (tile corners, the sides of tiles
// with holes, block corners) - each one a point of the light mesh's rim too,
// as the light mesh is cut into the same tiles and blocks. Its rim edges
// are then split at the light mesh's rim points between their ends, so that
// they meet the walls' bottom edges one for one.
SolidBase MakeLightSolidBase(const HeightField& field, const TileMesh& surface,
                             const LightBaseOptions& options) {
  const Grid grid{field.width, field.depth, field.quadMask};
  const std::vector<int32_t>& points = surface.points;
  const MeshPart top{surface.vertices, surface.uvs, surface.normals, {}};

  // The surface's vertex at each grid point it uses; -1 elsewhere.
  std::vector<int32_t> vertexAt(static_cast<size_t>(grid.width) * grid.depth, -1);
  for (size_t i = 0; i < points.size(); ++i) {
    vertexAt[static_cast<size_t>(points[i])] = static_cast<int32_t>(i);
  }

  // The flat floor, in grid points, and its directed edges.
  const std::vector<float> flat(field.heights.size(), 0.0f);
  const SurfaceGrid floorGrid{field.width, field.depth, flat, field.quadMask};
  std::vector<int32_t> plain;
  for (const TileTriangles& tile :
       SimplifyGrid(floorGrid, {0.0, options.tileQuads, options.loop})) {
    plain.insert(plain.end(), tile.triangles.begin(), tile.triangles.end());
  }
  std::vector<uint64_t> floorEdges;
  floorEdges.reserve(plain.size());
  for (size_t i = 0; i + 2 < plain.size(); i += 3) {
    for (size_t k = 0; k < 3; ++k) {
      floorEdges.push_back(EdgeKey(plain[i + k], plain[i + (k + 1) % 3]));
    }
  }
  std::sort(floorEdges.begin(), floorEdges.end());
  // The surface's open edges, (u, v) as its vertex numbers. The floor and
  // the surface cover the same kept area, so the floor's open edges run
  // along the surface's rim, the same way round; the surface's points on
  // such an edge are its rim points, each two in a row an open edge.
  std::vector<std::pair<int32_t, int32_t>> open;
  // The surface's points strictly between a and b, on a rim edge of the
  // floor; none on an edge inside it.
  const auto between = [&](int32_t a, int32_t b) {
    std::vector<int32_t> chain;
    if (std::binary_search(floorEdges.begin(), floorEdges.end(), EdgeKey(b, a))) return chain;
    const int direction = grid.Direction(a, b);
    if (direction < 0) Fault("floor's rim leaves the grid lines");
    if (vertexAt[static_cast<size_t>(a)] < 0 || vertexAt[static_cast<size_t>(b)] < 0) {
      Fault("floor has a corner that the light mesh does not");
    }
    const int32_t step = kStep[direction][0] + kStep[direction][1] * grid.width;
    int32_t from = a;
    for (int32_t p = a + step; p != b; p += step) {
      if (vertexAt[static_cast<size_t>(p)] < 0) continue;
      chain.push_back(p);
      open.emplace_back(vertexAt[static_cast<size_t>(from)], vertexAt[static_cast<size_t>(p)]);
      from = p;
    }
    open.emplace_back(vertexAt[static_cast<size_t>(from)], vertexAt[static_cast<size_t>(b)]);
    return chain;
  };
  std::vector<int32_t> floor;
  floor.reserve(plain.size());
  for (size_t i = 0; i + 2 < plain.size(); i += 3) {
    const int32_t a = plain[i], b = plain[i + 1], c = plain[i + 2];
    SplitAlongEdges({a, b, c}, {between(a, b), between(b, c), between(c, a)}, floor);
  }

  const auto floorPoint = [&](int32_t p) {
    GridMeshFloat3 position = GridPosition(grid.X(p), grid.Z(p), 0.0f, options.scale);
    position.y = options.floorY;
    return position;
  };
  // The floor corner at p of quad (qx, qz): moved a sixteenth of the quad's
  // diagonal inwards where p pinches and the quad is the one that moves.
  const auto moves = [&](int32_t p, int32_t qx, int32_t qz) {
    const auto quad = grid.MovedQuad(p);
    return quad && quad->first == qx && quad->second == qz;
  };
  const auto movedPoint = [&](int32_t p) {
    const int32_t x = grid.X(p), z = grid.Z(p);
    const GridMeshFloat3 from = floorPoint(p);
    const GridMeshFloat3 to =
        floorPoint(grid.Index(grid.MovedQuad(p)->first == x ? x + 1 : x - 1, z + 1));
    return GridMeshFloat3{from.x + (to.x - from.x) * 0.0625f, options.floorY,
                          from.z + (to.z - from.z) * 0.0625f};
  };

  SolidBase base;
  // Walls in the order of the floor's rim edges. The quad beside u -> v at either
  // end lies on its left (the inside): offset by the edge's direction d and
  // its normal n = (dz, -dx).
  for (const auto& [u, v] : open) {
    const int32_t gu = points[static_cast<size_t>(u)], gv = points[static_cast<size_t>(v)];
    const int32_t* d = kStep[grid.Direction(gu, gv)];
    const int32_t nx = d[1], nz = -d[0];
    const bool movesU =
        moves(gu, grid.X(gu) + std::min(0, d[0] + nx), grid.Z(gu) + std::min(0, d[1] + nz));
    const bool movesV =
        moves(gv, grid.X(gv) + std::min(0, nx - d[0]), grid.Z(gv) + std::min(0, nz - d[1]));
    AddWall(base, top, u, v, movesU ? movedPoint(gu) : floorPoint(gu),
            movesV ? movedPoint(gv) : floorPoint(gv));
  }

  // The floor's vertices: its grid points in grid order, then the moved
  // corners; its triangles reversed, facing down.
  std::vector<int32_t> used(floor);
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  const auto offset = static_cast<int32_t>(base.vertices.size());
  const auto addVertex = [&](const GridMeshFloat3& position, int32_t p) {
    base.vertices.push_back(position);
    base.uvs.push_back(GridUv(grid.X(p), grid.Z(p), grid.width, grid.depth));
    base.normals.push_back({0.0f, -1.0f, 0.0f});
  };
  for (const int32_t p : used) addVertex(floorPoint(p), p);
  std::map<int32_t, int32_t> moved;  // grid point -> its moved corner's vertex
  const auto corner = [&](int32_t p, int32_t q, int32_t r) {
    // The quad that holds the triangle's corner at p: towards its other two.
    const int32_t sx = grid.X(q) + grid.X(r) - 2 * grid.X(p);
    const int32_t sz = grid.Z(q) + grid.Z(r) - 2 * grid.Z(p);
    if (moves(p, grid.X(p) - (sx > 0 ? 0 : 1), grid.Z(p) - (sz > 0 ? 0 : 1))) {
      const auto [at, added] = moved.try_emplace(p, static_cast<int32_t>(base.vertices.size()));
      if (added) addVertex(movedPoint(p), p);
      return at->second;
    }
    return offset +
           static_cast<int32_t>(std::lower_bound(used.begin(), used.end(), p) - used.begin());
  };
  base.triangles.reserve(base.triangles.size() + floor.size());
  for (size_t i = 0; i + 2 < floor.size(); i += 3) {
    const int32_t a = floor[i], b = floor[i + 1], c = floor[i + 2];
    base.triangles.insert(base.triangles.end(),
                          {corner(a, b, c), corner(c, a, b), corner(b, c, a)});
  }
  return base;
}

}  // namespace gridmesh::terrain
