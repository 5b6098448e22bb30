#include "gridmesh/terrain/solid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "solid_walls.h"

namespace gridmesh::terrain {

void AddWall(SolidBase& base, const MeshPart& surface, int32_t u, int32_t v,
             const GridMeshFloat3& bottomU, const GridMeshFloat3& bottomV) {
  const GridMeshFloat3 pu = surface.vertices[static_cast<size_t>(u)];
  const GridMeshFloat3 pv = surface.vertices[static_cast<size_t>(v)];
  // The interior lies to the left of u -> v seen from above; outward is
  // the edge direction turned a quarter to the right, (-dz, dx). In double,
  // as float's squares overflow on edges longer than 1e19.
  const double dx = double{pv.x} - pu.x, dz = double{pv.z} - pu.z;
  const double length = std::sqrt(dx * dx + dz * dz);
  const GridMeshFloat3 outward = length > 0.0
                                     ? GridMeshFloat3{static_cast<float>((0.0 - dz) / length), 0.0f,
                                                      static_cast<float>(dx / length)}
                                     : GridMeshFloat3{0.0f, 0.0f, 0.0f};
  const auto first = static_cast<int32_t>(base.vertices.size());
  base.vertices.insert(base.vertices.end(), {pu, pv, bottomU, bottomV});
  const GridMeshFloat2 uu = surface.uvs[static_cast<size_t>(u)];
  const GridMeshFloat2 uv = surface.uvs[static_cast<size_t>(v)];
  base.uvs.insert(base.uvs.end(), {uu, uv, uu, uv});
  base.normals.insert(base.normals.end(), 4, outward);
  const int32_t tu = first, tv = first + 1, bu = first + 2, bv = first + 3;
  // (v, u, u') and (v, u', v'): run the shared top edge as v -> u, the
  // bottom edge as u' -> v'.
  base.triangles.insert(base.triangles.end(), {tv, tu, bu, tv, bu, bv});
}

namespace {

GridMeshFloat3 Floor(const MeshPart& surface, int32_t i, float floorY) {
  const GridMeshFloat3& p = surface.vertices[static_cast<size_t>(i)];
  return {p.x, floorY, p.z};
}

// The bottom's vertices: the surface's at floorY, facing down.
void AddFloorVertices(SolidBase& base, const MeshPart& surface, float floorY) {
  base.vertices.reserve(base.vertices.size() + surface.vertices.size());
  base.uvs.reserve(base.uvs.size() + surface.vertices.size());
  base.normals.reserve(base.normals.size() + surface.vertices.size());
  for (size_t i = 0; i < surface.vertices.size(); ++i) {
    base.vertices.push_back(Floor(surface, static_cast<int32_t>(i), floorY));
    base.uvs.push_back(surface.uvs[i]);
    base.normals.push_back({0.0f, -1.0f, 0.0f});
  }
}

// Any triangle mesh: the open edges found by sorting the directed edges.
SolidBase MakeSolidBaseOfAnyMesh(const MeshPart& surface, float floorY) {
  SolidBase base;
  const std::span<const int32_t> t = surface.triangles;
  // Directed edges of the kept triangles, as (from << 32 | to), sorted.
  std::vector<uint64_t> edges;
  edges.reserve(static_cast<size_t>(CountKeptTriangles(t)) * 3);
  auto key = [](int32_t from, int32_t to) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(from)) << 32) | static_cast<uint32_t>(to);
  };
  for (size_t i = 0; i + 2 < t.size(); i += 3) {
    if (IsDegenerate(t[i], t[i + 1], t[i + 2])) continue;
    edges.insert(edges.end(), {key(t[i], t[i + 1]), key(t[i + 1], t[i + 2]), key(t[i + 2], t[i])});
  }
  std::sort(edges.begin(), edges.end());
  for (const uint64_t e : edges) {
    const auto u = static_cast<int32_t>(e >> 32);
    const auto v = static_cast<int32_t>(e & 0xffffffffu);
    if (std::binary_search(edges.begin(), edges.end(), key(v, u))) continue;
    AddWall(base, surface, u, v, Floor(surface, u, floorY), Floor(surface, v, floorY));
  }
  const auto offset = static_cast<int32_t>(base.vertices.size());
  base.triangles.reserve(base.triangles.size() + edges.size());
  AddFloorVertices(base, surface, floorY);
  for (size_t i = 0; i + 2 < t.size(); i += 3) {
    if (IsDegenerate(t[i], t[i + 1], t[i + 2])) continue;
    base.triangles.insert(base.triangles.end(),
                          {t[i] + offset, t[i + 2] + offset, t[i + 1] + offset});
  }
  return base;
}

// The job's grid: width * depth vertices and six indices per quad, the kept
// quad (x, z) as (a, d, b, a, c, d) with a = z * width + x, b = a + 1,
// c = a + width, d = c + 1, and a dropped one as six equal indices.
std::optional<int32_t> GridWidth(const MeshPart& surface) {
  const std::span<const int32_t> t = surface.triangles;
  if (t.empty() || t.size() % 6 != 0) return std::nullopt;
  size_t first = 0;
  while (first < t.size() && IsDegenerate(t[first], t[first + 1], t[first + 2])) first += 6;
  if (first == t.size()) return std::nullopt;
  const int64_t width = int64_t{t[first + 1]} - t[first] - 1;
  if (width < 2 || surface.vertices.size() % static_cast<uint64_t>(width) != 0) return std::nullopt;
  const int64_t depth = static_cast<int64_t>(surface.vertices.size()) / width;
  if (depth < 2 || t.size() != 6 * static_cast<uint64_t>((width - 1) * (depth - 1))) {
    return std::nullopt;
  }
  for (int64_t q = 0; q < (width - 1) * (depth - 1); ++q) {
    const int32_t* s = &t[static_cast<size_t>(6 * q)];
    const bool dropped = IsDegenerate(s[0], s[1], s[2]);
    if (dropped != IsDegenerate(s[3], s[4], s[5])) return std::nullopt;
    if (dropped) continue;
    const int64_t a = q / (width - 1) * width + q % (width - 1);
    if (s[0] != a || s[1] != a + width + 1 || s[2] != a + 1 || s[3] != a || s[4] != a + width ||
        s[5] != a + width + 1) {
      return std::nullopt;
    }
  }
  return static_cast<int32_t>(width);
}

// The job's grid: the open edges are the sides of kept quads whose
// neighbour across is dropped or missing, found by one scan of the points.
// Where two kept quads touch only at a corner p, the walls of both would
// share p's vertical edge; the later quad's floor corner at p moves a
// sixteenth of its diagonal inwards, so its walls there slope and every edge
// stays shared by exactly two triangles.
SolidBase MakeSolidBaseOfGrid(const MeshPart& surface, int32_t width, float floorY) {
  SolidBase base;
  const std::span<const int32_t> t = surface.triangles;
  const int32_t depth = static_cast<int32_t>(surface.vertices.size() / static_cast<size_t>(width));
  auto kept = [&](int32_t x, int32_t z) {
    if (x < 0 || z < 0 || x >= width - 1 || z >= depth - 1) return false;
    const size_t q =
        6 * (static_cast<size_t>(z) * static_cast<size_t>(width - 1) + static_cast<size_t>(x));
    return t[q] != t[q + 1];
  };
  // Kept quads at (x - 1, z - 1) and (x, z) only, or at (x, z - 1) and
  // (x - 1, z) only.
  auto pinchFalling = [&](int32_t x, int32_t z) {
    return kept(x - 1, z - 1) && kept(x, z) && !kept(x, z - 1) && !kept(x - 1, z);
  };
  auto pinchRising = [&](int32_t x, int32_t z) {
    return kept(x, z - 1) && kept(x - 1, z) && !kept(x - 1, z - 1) && !kept(x, z);
  };
  auto index = [&](int32_t x, int32_t z) { return z * width + x; };
  // The floor corner of the quad (qx, qz) at its corner (x, z); moved
  // inwards for the quad (x, z) at a falling pinch and the quad (x - 1, z)
  // at a rising one.
  auto floorCorner = [&](int32_t qx, int32_t qz, int32_t x, int32_t z) {
    const GridMeshFloat3 p = Floor(surface, index(x, z), floorY);
    const bool moved =
        (qx == x && qz == z && pinchFalling(x, z)) || (qx == x - 1 && qz == z && pinchRising(x, z));
    if (!moved) return p;
    const GridMeshFloat3 o =
        surface.vertices[static_cast<size_t>(index(qx == x ? x + 1 : x - 1, z + 1))];
    return GridMeshFloat3{p.x + (o.x - p.x) * 0.0625f, floorY, p.z + (o.z - p.z) * 0.0625f};
  };
  // Walls in the order of (from, to): from each point p = (x, z) to p -
  // width, p - 1, p + 1, p + width.
  size_t keptQuads = 0, movedCorners = 0;
  for (int32_t z = 0; z < depth; ++z) {
    for (int32_t x = 0; x < width; ++x) {
      const int32_t p = index(x, z);
      keptQuads += kept(x, z);
      movedCorners += pinchFalling(x, z) || pinchRising(x, z);
      // Right side of quad (x - 1, z - 1), d -> b.
      if (kept(x - 1, z - 1) && !kept(x, z - 1)) {
        AddWall(base, surface, p, p - width, floorCorner(x - 1, z - 1, x, z),
                floorCorner(x - 1, z - 1, x, z - 1));
      }
      // Top side of quad (x - 1, z), b -> a.
      if (kept(x - 1, z) && !kept(x - 1, z - 1)) {
        AddWall(base, surface, p, p - 1, floorCorner(x - 1, z, x, z),
                floorCorner(x - 1, z, x - 1, z));
      }
      // Bottom side of quad (x, z - 1), c -> d.
      if (kept(x, z - 1) && !kept(x, z)) {
        AddWall(base, surface, p, p + 1, floorCorner(x, z - 1, x, z),
                floorCorner(x, z - 1, x + 1, z));
      }
      // Left side of quad (x, z), a -> c.
      if (kept(x, z) && !kept(x - 1, z)) {
        AddWall(base, surface, p, p + width, floorCorner(x, z, x, z), floorCorner(x, z, x, z + 1));
      }
    }
  }
  // Bottom: the surface's vertices at floorY (then the moved corners), its
  // triangles reversed.
  const auto offset = static_cast<int32_t>(base.vertices.size());
  base.vertices.reserve(base.vertices.size() + surface.vertices.size() + movedCorners);
  base.uvs.reserve(base.uvs.size() + surface.vertices.size() + movedCorners);
  base.normals.reserve(base.normals.size() + surface.vertices.size() + movedCorners);
  base.triangles.reserve(base.triangles.size() + 6 * keptQuads);
  AddFloorVertices(base, surface, floorY);
  auto movedVertex = [&](int32_t qx, int32_t qz, int32_t x, int32_t z) {
    base.vertices.push_back(floorCorner(qx, qz, x, z));
    base.uvs.push_back(surface.uvs[static_cast<size_t>(index(x, z))]);
    base.normals.push_back({0.0f, -1.0f, 0.0f});
    return static_cast<int32_t>(base.vertices.size() - 1);
  };
  for (int32_t qz = 0; qz + 1 < depth; ++qz) {
    for (int32_t qx = 0; qx + 1 < width; ++qx) {
      if (!kept(qx, qz)) continue;
      const int32_t a = index(qx, qz);
      const int32_t fa = pinchFalling(qx, qz) ? movedVertex(qx, qz, qx, qz) : a + offset;
      const int32_t fb = pinchRising(qx + 1, qz) ? movedVertex(qx, qz, qx + 1, qz) : a + 1 + offset;
      const int32_t fc = a + width + offset, fd = a + width + 1 + offset;
      base.triangles.insert(base.triangles.end(), {fa, fb, fd, fa, fd, fc});
    }
  }
  return base;
}

}  // namespace

float LowestY(const MeshPart& surface) {
  float lowest = std::numeric_limits<float>::infinity();
  for (const GridMeshFloat3& v : surface.vertices) lowest = std::min(lowest, v.y);
  return lowest;
}

SolidBase MakeSolidBase(const MeshPart& surface, float floorY) {
  if (const std::optional<int32_t> width = GridWidth(surface)) {
    return MakeSolidBaseOfGrid(surface, *width, floorY);
  }
  return MakeSolidBaseOfAnyMesh(surface, floorY);
}

}  // namespace gridmesh::terrain
