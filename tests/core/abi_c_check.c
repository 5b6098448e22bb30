/* The public header compiles as C11 on its own, with its layout checks and
 * its record helpers. */
#include "gridmesh/gridmesh.h"

int gridmesh_abi_c_check(void) {
  return (int)sizeof(GridMeshJob);
}

void gridmesh_abi_c_fill(GridMeshJob* job, int32_t width, int32_t depth,
                         const GridMeshJobBuffers* buffers, const GridMeshAccessHandle* handles) {
  const GridMeshFloat3 scale = {0.5f, 2.0f, 0.25f};
  GridMeshFillJob(job, width, depth, scale, buffers, handles);
}

bool gridmesh_abi_c_grid_fits(int64_t width, int64_t depth) {
  return GridMeshGridFits(width, depth);
}
