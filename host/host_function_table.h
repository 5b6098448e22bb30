// The library's only way to reach its host: seven function addresses, in
// the table the job calls through (job/host_calls.h; its layout is the
// public header's GridMeshHostFunctionTable).
//
// Lifecycle (the table is only read once jobs run):
//   loaded        all seven zero
//   initialised   abort, nextWorkRange, patchViewRanges, checkRead,
//                 checkWrite resolved by name ("jobs.initialize")
//   ready         frameChainHead set, hostAbort = the host's abort, abort =
//                 AbortTrampoline ("jobs.setup_extra")
#pragma once

#include "gridmesh/gridmesh.h"
#include "job/host_calls.h"

namespace gridmesh {

// The function types are the public header's, so the library calls each
// host function through exactly the type the host defined it with.
using NameResolverFn = ::GridMeshNameResolverFn;
using FrameChainHeadFn = ::GridMeshFrameChainHeadFn;
using NextWorkRangeFn = ::GridMeshNextWorkRangeFn;
using PatchViewRangesFn = ::GridMeshPatchViewRangesFn;

}  // namespace gridmesh
