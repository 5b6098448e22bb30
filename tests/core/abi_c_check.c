/* The public header compiles as C11 on its own, with its layout checks. */
#include "gridmesh/gridmesh.h"

int gridmesh_abi_c_check(void) { return (int)sizeof(GridMeshJob); }
