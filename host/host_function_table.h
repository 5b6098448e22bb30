// The library's only way to reach its host: seven function addresses.
//
// Lifecycle (the table is only read once jobs run):
//   loaded        all seven zero
//   initialised   abort, nextWorkRange, patchViewRanges, checkRead,
//                 checkWrite resolved by name ("jobs.initialize")
//   ready         frameChainHead set, hostAbort = the host's abort, abort =
//                 AbortTrampoline ("jobs.setup_extra")
#pragma once

#include <cstddef>
#include <cstdint>

#include "gridmesh/gridmesh.h"

namespace gridmesh {

// The function types are the public header's, so the library calls each
// host function through exactly the type the host defined it with.
using NameResolverFn = ::GridMeshNameResolverFn;
using FrameChainHeadFn = ::GridMeshFrameChainHeadFn;
// Host operations. AbortFn and CheckFn on refusal do not return.
using CheckFn = ::GridMeshCheckFn;
using NextWorkRangeFn = ::GridMeshNextWorkRangeFn;
using PatchViewRangesFn = ::GridMeshPatchViewRangesFn;
using AbortFn = ::GridMeshAbortFn;

// Entries in table order; the comments name what fills each.
struct HostFunctionTable {
  CheckFn checkRead;                  // GRIDMESH_OP_CHECK_READ
  CheckFn checkWrite;                 // GRIDMESH_OP_CHECK_WRITE
  NextWorkRangeFn nextWorkRange;      // GRIDMESH_OP_NEXT_WORK_RANGE
  PatchViewRangesFn patchViewRanges;  // GRIDMESH_OP_PATCH_VIEW_RANGES
  AbortFn abort;                      // GRIDMESH_OP_ABORT, then the AbortTrampoline
  FrameChainHeadFn frameChainHead;    // given to GRIDMESH_EXPORT_SETUP_EXTRA
  AbortFn hostAbort;                  // the host's abort, behind the trampoline
};

static_assert(sizeof(HostFunctionTable) == 7 * sizeof(void*));
static_assert(offsetof(HostFunctionTable, checkRead) == 0);
static_assert(offsetof(HostFunctionTable, checkWrite) == 8);
static_assert(offsetof(HostFunctionTable, nextWorkRange) == 16);
static_assert(offsetof(HostFunctionTable, patchViewRanges) == 24);
static_assert(offsetof(HostFunctionTable, abort) == 32);
static_assert(offsetof(HostFunctionTable, frameChainHead) == 40);
static_assert(offsetof(HostFunctionTable, hostAbort) == 48);

// Zero until the host initialises it; constant-initialised, so loading the
// library runs no code for it.
extern constinit HostFunctionTable gHostFunctions;

}  // namespace gridmesh
