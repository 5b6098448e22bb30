#include "host/exports.h"

#include "host/abort_frame.h"
#include "host/host_function_table.h"
#include "host/parallel_for.h"
#include "job/fast/fast_path.h"
#include "job/grid_mesh_job.h"

using gridmesh::gHostFunctions;

namespace {

template <typename Fn>
Fn Resolve(gridmesh::NameResolverFn resolver, const char* name) {
  return reinterpret_cast<Fn>(resolver(name));
}

// Pops the innermost frame, which belongs to the job entry whose job failed,
// restores the vector state saved in it and hands the texts unchanged to the
// host's abort.
[[noreturn]] void AbortTrampoline(const char* typeName, const char* message) {
  void** head = gHostFunctions.frameChainHead();
  const auto* frame = static_cast<const gridmesh::AbortFrame*>(*head);
  *head = frame->previous;
  // The frame lies in the failing entry's stack storage, which stays intact
  // while the host's abort runs.
  GridMeshAbortWithVectorState(frame, gHostFunctions.hostAbort, typeName, message);
}

}  // namespace

extern "C" {

void GridMeshJobsInitialize(gridmesh::NameResolverFn resolver) {
  GridMeshJobsInitializeExternals(resolver);
  GridMeshJobsInitializeStatics();
}

// Each result is stored unchecked as soon as its call returns.
void GridMeshJobsInitializeExternals(gridmesh::NameResolverFn resolver) {
  gHostFunctions.abort = Resolve<gridmesh::AbortFn>(resolver, GRIDMESH_OP_ABORT);
  gHostFunctions.nextWorkRange =
      Resolve<gridmesh::NextWorkRangeFn>(resolver, GRIDMESH_OP_NEXT_WORK_RANGE);
  gHostFunctions.patchViewRanges =
      Resolve<gridmesh::PatchViewRangesFn>(resolver, GRIDMESH_OP_PATCH_VIEW_RANGES);
  gHostFunctions.checkRead = Resolve<gridmesh::CheckFn>(resolver, GRIDMESH_OP_CHECK_READ);
  gHostFunctions.checkWrite = Resolve<gridmesh::CheckFn>(resolver, GRIDMESH_OP_CHECK_WRITE);
}

// The job's one static: which fast kernels this processor runs. The host
// calls this once, before any job, so job entries only ever read it.
void GridMeshJobsInitializeStatics() {
  gridmesh::InitializeFastPath();
}

void GridMeshJobsSetupExtra(gridmesh::FrameChainHeadFn head) {
  gHostFunctions.frameChainHead = head;
  const gridmesh::AbortFn hostAbort = gHostFunctions.abort;
  gHostFunctions.abort = AbortTrampoline;
  gHostFunctions.hostAbort = hostAbort;
}

void GridMeshRunUnderFrame(gridmesh::AbortFrame* frame, void* record, void* additional,
                           void* patchData, void* ranges, int32_t jobIndex) {
  // Before "jobs.initialize" and "jobs.setup_extra" (or in a copy of the
  // library loaded again after an unload) the table is empty and there is no
  // host operation to report through: the entry runs nothing and returns,
  // and the host sees that no range was asked for.
  if (gHostFunctions.frameChainHead == nullptr || gHostFunctions.nextWorkRange == nullptr) {
    return;
  }
  void** head = gHostFunctions.frameChainHead();
  void* const previous = *head;
  *head = frame;
  frame->previous = previous;

  gridmesh::RunParallelFor(static_cast<gridmesh::GridMeshJob*>(record), additional, patchData,
                           ranges, jobIndex);

  // Every entry nested inside this one has popped its own frame by now, so
  // the top frame is this entry's.
  head = gHostFunctions.frameChainHead();
  *head = static_cast<gridmesh::AbortFrame*>(*head)->previous;
}

}  // extern "C"
