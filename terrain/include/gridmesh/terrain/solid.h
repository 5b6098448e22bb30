// A closed solid under a surface mesh: side walls down from its open edges
// and a flat bottom, for 3D printing.
#pragma once

#include <cstdint>

#include "gridmesh/gridmesh.h"
#include "gridmesh/terrain/mesh_writers.h"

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

// The lowest y of the surface's vertices.
float LowestY(const MeshPart& surface);

}  // namespace gridmesh::terrain
