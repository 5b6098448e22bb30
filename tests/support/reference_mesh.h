// A plain reference of the grid mesh job over a whole grid, written
// straight from the outputs that the contract in include/gridmesh/gridmesh.h
// defines and sharing no code with the library, for differential tests.
// Built with -ffp-contract=off like the library, so its float operations
// round exactly as written.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "gridmesh/gridmesh.h"

namespace gridmesh::testing {

struct ReferenceMesh {
  std::vector<GridMeshFloat3> vertices;
  std::vector<GridMeshFloat2> uvs;
  std::vector<GridMeshFloat3> normals;
  std::vector<int32_t> triangles;
};

// quadMask holds one byte per quad; an empty span draws every quad.
ReferenceMesh ComputeReferenceMesh(std::span<const float> heights,
                                   std::span<const uint8_t> quadMask, int32_t width, int32_t depth,
                                   GridMeshFloat3 scale);

// The normal of one point, by the same rules.
GridMeshFloat3 ReferenceNormal(std::span<const float> heights, int32_t width, int32_t depth,
                               GridMeshFloat3 scale, int32_t x, int32_t z);

}  // namespace gridmesh::testing
