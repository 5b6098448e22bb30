// x86-64 System V: no vector register is callee-saved, so the frame's
// savedVectorState stays empty and nothing is put back before the abort.
#include "host/platform/platform.h"

#if !GRIDMESH_PLATFORM_SYSV_X64
#error frame_sysv_x64.cpp is for x86-64 System V only
#endif

#include "host/abort_frame.h"
#include "host/exports.h"

extern "C" {

void GridMeshJobEntry(void* record, void* additional, void* patchData, void* ranges,
                      int32_t jobIndex) {
  alignas(gridmesh::kAbortFrameAlignment) gridmesh::AbortFrame frame;
  GridMeshRunUnderFrame(&frame, record, additional, patchData, ranges, jobIndex);
}

void GridMeshAbortWithVectorState(const gridmesh::AbortFrame* frame,
                                  void (*hostAbort)(const char*, const char*), const char* typeName,
                                  const char* message) {
  (void)frame;
  hostAbort(typeName, message);
  __builtin_trap();
}

}  // extern "C"
