// The per-thread frame chain.
//
// Each thread has a pointer-sized chain-head word owned by the host; the
// table's frameChainHead returns its address. The word points at the
// innermost AbortFrame, each frame's `previous` at the next outer one. A job
// entry links a frame in its own stack storage for the duration of the call;
// the entry unlinks it on return, the AbortTrampoline on failure, so the
// frame is off the chain before control leaves the library either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace gridmesh {

// 176 bytes; each frame is placed on a 32-byte boundary (kAbortFrameAlignment),
// which the type itself cannot say without padding its size to 192.
struct AbortFrame {
  void* previous;  // the chain-head word's value just before this frame was linked
  uint64_t unused8;
  // The ten callee-saved 128-bit vector values as they stood at the entry,
  // in the platform's register order; empty where the calling convention
  // preserves none.
  uint8_t savedVectorState[160];
};

inline constexpr size_t kAbortFrameAlignment = 32;

static_assert(sizeof(AbortFrame) == 176 && std::is_standard_layout_v<AbortFrame>);
static_assert(offsetof(AbortFrame, previous) == 0);
static_assert(offsetof(AbortFrame, savedVectorState) == 16);

}  // namespace gridmesh

// The platform half of the job entry and the trampoline (host/platform/).
extern "C" {

// Portable: links `frame` onto the calling thread's chain, runs the driver,
// unlinks. The caller has already stored the vector state into the frame.
void GridMeshRunUnderFrame(gridmesh::AbortFrame* frame, void* record, void* additional,
                           void* patchData, void* ranges, int32_t jobIndex);

// Platform: the job entry itself. Gives itself a 32-byte aligned frame,
// saves the callee-saved vector registers as they stood at the call into it,
// then calls GridMeshRunUnderFrame.
void GridMeshJobEntry(void* record, void* additional, void* patchData, void* ranges,
                      int32_t jobIndex);

// Platform: puts the vector registers back from the (already unlinked)
// frame, calls hostAbort, and traps should it ever return.
[[noreturn]] void GridMeshAbortWithVectorState(const gridmesh::AbortFrame* frame,
                                               void (*hostAbort)(const char*, const char*),
                                               const char* typeName, const char* message);
}
