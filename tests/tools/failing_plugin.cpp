// A stand-in plug-in with the five exports whose job always fails the way a
// failed bounds check does: it hands an exception name and a message to the
// host's abort. The tool must report both and exit with status 1.
#include "gridmesh/gridmesh.h"

#define FAILING_PLUGIN_EXPORT(name) __asm__(name) __attribute__((visibility("default")))

namespace {
GridMeshAbortFn hostAbort = nullptr;
}

extern "C" {
void FailingInitialize(GridMeshNameResolverFn resolver) FAILING_PLUGIN_EXPORT("jobs.initialize");
void FailingExternals(GridMeshNameResolverFn resolver)
    FAILING_PLUGIN_EXPORT("jobs.initialize.externals." GRIDMESH_JOB_ID);
void FailingStatics() FAILING_PLUGIN_EXPORT("jobs.initialize.statics." GRIDMESH_JOB_ID);
void FailingSetupExtra(GridMeshFrameChainHeadFn head) FAILING_PLUGIN_EXPORT("jobs.setup_extra");
void FailingJob(GridMeshJob* record, void* additional, void* patchData, void* ranges,
                int32_t jobIndex) FAILING_PLUGIN_EXPORT("\"" GRIDMESH_JOB_ID "\"");
}

void FailingInitialize(GridMeshNameResolverFn resolver) {
  FailingExternals(resolver);
}

void FailingExternals(GridMeshNameResolverFn resolver) {
  hostAbort = reinterpret_cast<GridMeshAbortFn>(resolver(GRIDMESH_OP_ABORT));
  resolver(GRIDMESH_OP_NEXT_WORK_RANGE);
  resolver(GRIDMESH_OP_PATCH_VIEW_RANGES);
  resolver(GRIDMESH_OP_CHECK_READ);
  resolver(GRIDMESH_OP_CHECK_WRITE);
}

void FailingStatics() {}

void FailingSetupExtra(GridMeshFrameChainHeadFn) {}

void FailingJob(GridMeshJob*, void*, void*, void*, int32_t) {
  hostAbort(GRIDMESH_INDEX_OUT_OF_RANGE, "Index 7 is out of range of '6' Length.");
}
