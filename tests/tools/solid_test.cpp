// The closed solid under a surface: watertight and facing outward.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "gridmesh/terrain/simplify.h"
#include "gridmesh/terrain/solid.h"
#include "gridmesh/terrain/tile_mesh.h"
#include "test_support.h"

namespace gridmesh::terrain {
namespace {

using testing::MakeMesh;
using testing::MeshBuffers;

using Corner = std::array<uint32_t, 3>;  // position bits

Corner Bits(const GridMeshFloat3& p) {
  return {std::bit_cast<uint32_t>(p.x), std::bit_cast<uint32_t>(p.y), std::bit_cast<uint32_t>(p.z)};
}

struct Triangle {
  GridMeshFloat3 p[3];
};

std::vector<Triangle> KeptTriangles(const MeshPart& part) {
  std::vector<Triangle> out;
  for (size_t i = 0; i + 2 < part.triangles.size(); i += 3) {
    const int32_t a = part.triangles[i], b = part.triangles[i + 1], c = part.triangles[i + 2];
    if (IsDegenerate(a, b, c)) continue;
    out.push_back({{part.vertices[a], part.vertices[b], part.vertices[c]}});
  }
  return out;
}

// Welded by position, as a slicer reads an STL: every directed edge must
// appear once and its reverse once; the signed volume must be positive
// (outward faces).
void ExpectClosed(std::span<const MeshPart> parts) {
  std::vector<Triangle> all;
  for (const MeshPart& part : parts) {
    const std::vector<Triangle> kept = KeptTriangles(part);
    all.insert(all.end(), kept.begin(), kept.end());
  }
  std::map<std::pair<Corner, Corner>, int> directed;
  double volume = 0;
  for (const Triangle& t : all) {
    for (int k = 0; k < 3; ++k) ++directed[{Bits(t.p[k]), Bits(t.p[(k + 1) % 3])}];
    const auto& [a, b, c] = t.p;
    volume += (double{a.x} * (double{b.y} * c.z - double{b.z} * c.y) -
               double{a.y} * (double{b.x} * c.z - double{b.z} * c.x) +
               double{a.z} * (double{b.x} * c.y - double{b.y} * c.x)) /
              6.0;
  }
  for (const auto& [edge, count] : directed) {
    EXPECT_EQ(count, 1) << "an edge run twice the same way";
    const auto reverse = directed.find({edge.second, edge.first});
    EXPECT_TRUE(reverse != directed.end() && reverse->second == 1) << "an open edge";
  }
  EXPECT_GT(volume, 0.0) << "faces point inward";
}

void ExpectClosedAndOutward(const MeshPart& surface, float floorY) {
  const SolidBase base = MakeSolidBase(surface, floorY);
  const MeshPart parts[] = {surface, base.Part()};
  ExpectClosed(parts);
  for (const GridMeshFloat3& n : base.normals) {
    EXPECT_EQ(n.y == 0.0f || n.y == -1.0f, true);
  }
}

void ExpectClosedAndOutward(const MeshBuffers& m, float floorY) {
  ExpectClosedAndOutward(PartOf(m.View()), floorY);
}

TEST(SolidBase, ClosedAndOutwardOnAWholeGrid) {
  const MeshBuffers m =
      MakeMesh(5, 4, [](int x, int z) { return 1.0f + 0.5f * float((x * 3 + z) % 4); });
  ExpectClosedAndOutward(m, -2.0f);
}

TEST(SolidBase, ClosedAroundAHoleAndANotch) {
  // 6 x 5 points, 5 x 4 quads: quad 6 (1, 1) leaves a hole inside, quad 4
  // (4, 0) a notch in the border.
  const MeshBuffers m = MakeMesh(6, 5, [](int x, int z) { return float(x) - 0.25f * float(z); },
                                 {6, 4}, {2.0f, 1.0f, 3.0f});
  ExpectClosedAndOutward(m, -10.0f);
}

// Kept quads that touch only at a corner: every edge, that corner's
// vertical one included, stays shared by exactly two triangles.
TEST(SolidBase, ClosedWhereKeptQuadsTouchAtACorner) {
  struct Case {
    const char* name;
    int32_t width, depth;
    std::set<int32_t> dropped;
  };
  const Case cases[] = {
      {"falling diagonal", 3, 3, {1, 2}},
      {"rising diagonal", 3, 3, {0, 3}},
      // Quad 4 (1, 1) touches quad 0 at its corner a and quad 2 at its b.
      {"one quad, two such corners", 4, 3, {1, 3, 5}},
      {"checkerboard", 6, 6, {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23}},
      {"pinch beside the border", 4, 4, {0, 4, 5, 7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MeshBuffers m = MakeMesh(
        c.width, c.depth, [](int x, int z) { return 0.5f * float(x) + 0.25f * float(z * z); },
        c.dropped, {2.0f, 1.0f, 3.0f});
    ExpectClosedAndOutward(m, -4.0f);
  }
  // 3 x 3 points, quads 0 and 3 kept: quad 3's floor corner at point (1, 1)
  // moves 1/16 of the way to point (2, 2), (2, 3) -> (4, 6) with the scale.
  const MeshBuffers m = MakeMesh(3, 3, [](int, int) { return 1.0f; }, {1, 2}, {2.0f, 1.0f, 3.0f});
  const SolidBase base = MakeSolidBase(PartOf(m.View()), -4.0f);
  ASSERT_EQ(base.vertices.size(), 8 * 4 + 9 + 1);
  EXPECT_TRUE(testing::SameBits(base.vertices.back(), GridMeshFloat3{2.125f, -4.0f, 3.1875f}));
}

// The dense solid as written, the vertices that only dropped quads touch
// left out of the surface and the floor: still closed, and thinned.
TEST(SolidBase, ClosedWithUnusedVerticesLeftOut) {
  struct Case {
    const char* name;
    int32_t width, depth;
    std::set<int32_t> dropped;
    bool thinned;  // some point touches only dropped quads
  };
  const Case cases[] = {
      {"a hole round a point", 6, 5, {6, 7, 11, 12}, true},
      {"corner and border", 5, 5, {0, 1, 4, 8, 15}, true},
      {"falling diagonal", 3, 3, {1, 2}, true},
      {"checkerboard", 6, 6, {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MeshBuffers m = MakeMesh(
        c.width, c.depth, [](int x, int z) { return 0.5f * float(x) + 0.25f * float(z * z); },
        c.dropped, {2.0f, 1.0f, 3.0f});
    const MeshData solid =
        MeshOf(m.View(), DenseMeshOptions{UpAxis::kY, 4.0f, false, testing::ThreadLoop(2)});
    ASSERT_EQ(solid.parts.size(), 2u);
    ExpectClosed(solid.parts);
    const MeshData whole = MeshOf(m.View(), DenseMeshOptions{UpAxis::kY, 4.0f, true, {}});
    for (size_t p = 0; p < 2; ++p) {
      const size_t kept = solid.parts[p].vertices.size(), all = whole.parts[p].vertices.size();
      EXPECT_TRUE(c.thinned ? kept < all : kept == all) << kept << " of " << all;
    }
    EXPECT_EQ(CountKeptTriangles(solid), CountKeptTriangles(whole));
  }
}

// A light mesh of `field` made as the tool makes it, its vertices from the
// heights (GridPosition) rather than a job: SimplifyGrid's tiles, each
// numbered in order of first use, merged.
TileMesh LightSurface(const HeightField& field, GridMeshFloat3 scale, double maxError,
                      int32_t tileQuads) {
  std::vector<float> heights;
  for (const float h : field.heights) heights.push_back(h * scale.y);
  const SurfaceGrid grid{field.width, field.depth, heights, field.quadMask};
  std::vector<TileMesh> tiles;
  for (const TileTriangles& t : SimplifyGrid(grid, {maxError, tileQuads, {}})) {
    TileMesh& tile = tiles.emplace_back();
    tile.window = t.window;
    std::map<int32_t, uint32_t> local;
    for (const int32_t p : t.triangles) {
      const auto [at, added] = local.try_emplace(p, static_cast<uint32_t>(tile.points.size()));
      if (added) {
        const int32_t x = p % field.width, z = p / field.width;
        tile.points.push_back(p);
        tile.vertices.push_back(GridPosition(x, z, field.heights[static_cast<size_t>(p)], scale));
        tile.normals.push_back({0.0f, 1.0f, 0.0f});
        tile.uvs.push_back(GridUv(x, z, field.width, field.depth));
      }
      tile.indices.push_back(at->second);
    }
  }
  return MergeTiles(field.width, field.depth, tiles);
}

// The light solid: closed and outward round holes, notches, corners where
// kept quads touch (whose floor corner moves, as in the dense base) and
// tiles of every kind, and its floor far lighter than the surface.
TEST(LightSolidBase, ClosedAndOutwardWithALightFloor) {
  struct Case {
    const char* name;
    int32_t width, depth, tileQuads;
    std::function<bool(int, int)> kept;  // quad (x, z)
    bool fewHoles;  // the floor under a quarter of the densest surface's triangles
  };
  const auto hash = [](int x, int z) { return (x * 7919 + z * 104729 + x * z * 31) % 100; };
  const Case cases[] = {
      {"whole grid", 41, 29, 8, [](int, int) { return true; }, true},
      {"a hole and a notch", 41, 29, 8,
       [](int x, int z) { return !(x > 12 && x < 20 && z > 5 && z < 11) && !(x > 35 && z < 4); },
       true},
      {"quads touching at corners", 33, 33, 8,
       [](int x, int z) { return x < 12 || z < 12 || (x + z) % 2 == 0; }, false},
      {"rising and falling diagonals", 20, 20, 4,
       [](int x, int z) { return (x / 3 + z / 3) % 2 == 0; }, false},
      {"scattered drops", 50, 37, 16, [&](int x, int z) { return hash(x, z) >= 35; }, false},
      {"one quad", 6, 6, 4, [](int x, int z) { return x == 2 && z == 3; }, false},
  };
  const GridMeshFloat3 scale{2.0f, 0.75f, 3.0f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeightField field(c.width, c.depth);
    for (int z = 0; z < c.depth; ++z) {
      for (int x = 0; x < c.width; ++x) {
        field.heights.push_back(4.0f * std::sin(0.3f * float(x)) * std::cos(0.2f * float(z)) +
                                0.1f * float(hash(x, z) % 7));
      }
    }
    for (int z = 0; z + 1 < c.depth; ++z) {
      for (int x = 0; x + 1 < c.width; ++x) field.quadMask.push_back(c.kept(x, z) ? 1 : 0);
    }
    for (const double maxError : {0.0, 0.5, 100.0}) {
      SCOPED_TRACE(maxError);
      const TileMesh surface = LightSurface(field, scale, maxError, c.tileQuads);
      const std::vector<int32_t> indices(surface.indices.begin(), surface.indices.end());
      const MeshPart top{surface.vertices, surface.uvs, surface.normals, indices};
      const SolidBase base =
          MakeLightSolidBase(field, surface, {scale, c.tileQuads, LowestY(top) - 2.0f, {}});
      const MeshPart parts[] = {top, base.Part()};
      ExpectClosed(parts);
      for (const GridMeshFloat3& n : base.normals) EXPECT_TRUE(n.y == 0.0f || n.y == -1.0f);
      size_t floor = 0;  // triangles facing down
      for (size_t i = 0; i < base.triangles.size(); i += 3) {
        floor += base.normals[static_cast<size_t>(base.triangles[i])].y == -1.0f;
      }
      // The floor has the surface's rim and no point inside a block.
      EXPECT_LE(floor, indices.size() / 3);
      if (c.fewHoles && maxError == 0.0) {
        EXPECT_LT(4 * floor, indices.size() / 3) << "a light floor";
      }
    }
  }
}

// A surface not laid out as the job's grid (each triangle's corners
// rotated) is closed through its edges, to the same effect.
TEST(SolidBase, ClosedOnAMeshThatIsNotTheGrid) {
  const MeshBuffers m =
      MakeMesh(6, 5, [](int x, int z) { return float(x * z % 3); }, {6, 4}, {1.0f, 2.0f, 1.0f});
  std::vector<int32_t> rotated(m.triangles.begin(), m.triangles.end());
  for (size_t i = 0; i < rotated.size(); i += 3) {
    std::rotate(rotated.begin() + i, rotated.begin() + i + 1, rotated.begin() + i + 3);
  }
  const MeshPart grid = PartOf(m.View());
  const MeshPart surface{grid.vertices, grid.uvs, grid.normals, rotated};
  ExpectClosedAndOutward(surface, -3.0f);
  // The same directed edges give the same walls in the same order, and the
  // same bottom vertices, bit for bit.
  const SolidBase fromGrid = MakeSolidBase(grid, -3.0f);
  const SolidBase fromEdges = MakeSolidBase(surface, -3.0f);
  ASSERT_EQ(fromGrid.vertices.size(), fromEdges.vertices.size());
  ASSERT_EQ(fromGrid.triangles.size(), fromEdges.triangles.size());
  for (size_t i = 0; i < fromGrid.vertices.size(); ++i) {
    EXPECT_TRUE(testing::SameBits(fromGrid.vertices[i], fromEdges.vertices[i])) << i;
    EXPECT_TRUE(testing::SameBits(fromGrid.normals[i], fromEdges.normals[i])) << i;
    EXPECT_TRUE(testing::SameBits(fromGrid.uvs[i], fromEdges.uvs[i])) << i;
  }
}

// A wall's outward normal on an edge longer than 1e19, whose squared length
// float cannot hold: one triangle with sides 3 k, 4 k and 5 k (k = 2^66) has
// its walls' normals in double, exact to float's rounding.
TEST(SolidBase, WallNormalsOfHugeEdgesAreUnit) {
  const float k = 0x1p66f;
  const std::vector<GridMeshFloat3> vertices = {{0, 0, 0}, {3 * k, 0, 4 * k}, {3 * k, 0, 0}};
  const std::vector<GridMeshFloat2> uvs(3, {0, 0});
  const std::vector<GridMeshFloat3> normals(3, {0, 1, 0});
  const std::vector<int32_t> triangle = {0, 1, 2};
  const MeshPart surface{vertices, uvs, normals, triangle};
  const SolidBase base = MakeSolidBase(surface, -k);
  // Walls in the order of their edges (0 -> 1, 1 -> 2, 2 -> 0), then the floor.
  const GridMeshFloat3 outward[3] = {{-0.8f, 0, 0.6f}, {1, 0, 0}, {0, 0, -1}};
  ASSERT_EQ(base.normals.size(), 3 * 4 + 3u);
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_TRUE(testing::SameBits(base.normals[i], outward[i / 4])) << "wall vertex " << i;
  }
}

TEST(SolidBase, WallsMeetTheSurfaceBitForBit) {
  const MeshBuffers m = MakeMesh(3, 3, [](int x, int z) { return 0.1f * float(x + 2 * z); });
  const SolidBase base = MakeSolidBase(PartOf(m.View()), -1.0f);
  // 8 open edges round a 2 x 2 quad grid, four vertices each, then the bottom.
  ASSERT_EQ(base.vertices.size(), 8 * 4 + m.vertices.size());
  EXPECT_EQ(base.triangles.size(), 8 * 6 + m.KeptTriangles().size());
  for (size_t w = 0; w < 8; ++w) {
    const GridMeshFloat3& top = base.vertices[4 * w];
    bool found = false;
    for (const GridMeshFloat3& v : m.vertices) found = found || testing::SameBits(v, top);
    EXPECT_TRUE(found) << "wall " << w;
    EXPECT_EQ(base.vertices[4 * w + 2].y, -1.0f);
  }
}

}  // namespace
}  // namespace gridmesh::terrain
