// The walls of a closed solid, shared by the dense and the light base.
#pragma once

#include <cstdint>

#include "gridmesh/terrain/solid.h"

namespace gridmesh::terrain {

// Appends the wall under the open edge u -> v of `surface` (its vertex
// indices): four vertices of its own, so that its normals are its own, with
// the outward horizontal normal; bottomU/bottomV are its floor corners. The
// wall runs the top edge as v -> u and the bottom edge as bottomU -> bottomV.
void AddWall(SolidBase& base, const MeshPart& surface, int32_t u, int32_t v,
             const GridMeshFloat3& bottomU, const GridMeshFloat3& bottomV);

}  // namespace gridmesh::terrain
