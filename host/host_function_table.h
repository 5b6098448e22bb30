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

namespace gridmesh {

struct AccessHandle;
struct GridMeshJob;

// Functions the host hands in.
using NameResolverFn = void* (*)(const char* name);
using FrameChainHeadFn = void** (*)();

// Host operations. AbortFn and CheckFn on refusal do not return.
using CheckFn = void (*)(const AccessHandle* handleCopy);
using NextWorkRangeFn = uint8_t (*)(void* ranges, int32_t jobIndex, int32_t* begin, int32_t* end);
using PatchViewRangesFn = void (*)(void* patchData, GridMeshJob* record, int32_t begin,
                                   int32_t count);
using AbortFn = void (*)(const char* typeName, const char* message);

struct HostFunctionTable {
  CheckFn checkRead;              // "Engine.Collections.LowLevel.AccessHandle::CheckReadOrThrow"
  CheckFn checkWrite;             // "Engine.Collections.LowLevel.AccessHandle::CheckWriteOrThrow"
  NextWorkRangeFn nextWorkRange;  // "Engine.Jobs.LowLevel.JobScheduler::NextWorkRange"
  PatchViewRangesFn patchViewRanges;  // "Engine.Jobs.LowLevel.JobScheduler::PatchViewRanges"
  AbortFn abort;                      // "jobs_abort", then the AbortTrampoline
  FrameChainHeadFn frameChainHead;    // given to "jobs.setup_extra"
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
