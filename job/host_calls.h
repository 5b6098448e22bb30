// The host calls the job makes (the failure reports and the host's access
// checks): through the library's one table of host functions, the public
// header's GridMeshHostFunctionTable, which the exports fill before any job
// runs and the job only reads.
#pragma once

#include "gridmesh/gridmesh.h"

namespace gridmesh {

using HostFunctionTable = ::GridMeshHostFunctionTable;
// AbortFn does not return; CheckFn returns only when the access is allowed.
using AbortFn = ::GridMeshAbortFn;
using CheckFn = ::GridMeshCheckFn;

// Zero until the host initialises it; constant-initialised, so loading the
// library runs no code for it.
extern constinit HostFunctionTable gHostFunctions;

}  // namespace gridmesh
