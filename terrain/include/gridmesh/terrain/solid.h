// A closed solid under a surface mesh: side walls down from its open edges
// and a flat bottom, for 3D printing.
#pragma once

#include <cstdint>

#include "gridmesh/gridmesh.h"
#include "gridmesh/terrain/height_field.h"
#include "gridmesh/terrain/mesh_writers.h"
#include "gridmesh/terrain/parallel.h"
#include "gridmesh/terrain/tile_mesh.h"

namespace gridmesh::terrain {

// The buffers of the part that closes a surface, viewed with Part().
using SolidBase = PartBuffers;

// The part that, together with `surface` (y up, triangles counter-clockwise
// seen from above), bounds a solid: for every open edge of the kept
// triangles (an edge that no other triangle runs the opposite way), a wall
// quad down to y = floorY with an outward horizontal normal; and the
// surface's kept triangles again at y = floorY, reversed, facing down. Every
// edge of the two parts together is then shared by exactly two triangles
// running it in opposite directions. Positions of the walls' top corners are
// the surface's own, bit for bit.
//
// A surface laid out as the job's grid (PartOf) is closed by one scan of its
// quads, in time and memory linear in the grid; there, where two kept quads
// touch only at a corner, the second quad's floor corner moves a sixteenth of
// its diagonal inwards, so the two walls do not share that corner's vertical
// edge. Any other mesh is closed through a sort of its edges (where two kept
// areas touch at a single corner, that corner's vertical edge is then shared
// by four triangles).
SolidBase MakeSolidBase(const MeshPart& surface, float floorY);

struct LightBaseOptions {
  GridMeshFloat3 scale{1, 1, 1};  // the job's, as the light mesh's vertices have it
  int32_t tileQuads = 64;         // the light mesh's tiles
  float floorY = 0.0f;
  ParallelLoop loop;  // runs the floor's simplification
};

// The part that closes a light mesh of `field`'s grid (`surface`: merged
// tiles, as MergeTiles numbers them, cut into tiles of options.tileQuads)
// into a solid, as MakeSolidBase closes the dense grid: for every open edge
// a wall down to floorY, and a flat floor, triangulated by the simplifier
// on a flat grid of the same kept area and tiles (two triangles for a tile
// without holes) and split where the light mesh's rim has points between
// the floor's. Every edge of the surface and the part together is shared by
// exactly two triangles running it in opposite directions; where two kept
// quads touch only at a corner, one floor corner there moves inwards as in
// the dense base. Throws std::runtime_error should the floor not meet the
// walls (a fault, not bad input).
SolidBase MakeLightSolidBase(const HeightField& field, const TileMesh& surface,
                             const LightBaseOptions& options);

// The lowest y of the surface's vertices.
float LowestY(const MeshPart& surface);

}  // namespace gridmesh::terrain
