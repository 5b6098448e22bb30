// The callee-saved vector registers of the target's calling convention, set
// and read by the assembly helpers in vector_registers_<platform>.S:
//   Windows x64  xmm6-xmm15, all 128 bits preserved
//   AArch64      v8-v15, of which the low 64 bits (d8-d15) are preserved
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// One 16-byte slot per register in register order, like an AbortFrame's
// savedVectorState.
struct GridMeshTestVectorRegisters {
  alignas(16) uint8_t slots[10][16];
};

using GridMeshTestJobEntryFn = void (*)(void* record, void* additional, void* patchData,
                                        void* ranges, int32_t jobIndex);

// A job entry call and its five arguments (the offsets are the helpers').
struct GridMeshTestEntryCall {
  GridMeshTestJobEntryFn entry;  // 0
  void* record;                  // 8
  void* additional;              // 16
  void* patchData;               // 24
  void* ranges;                  // 32
  int32_t jobIndex;              // 40
};

// Loads the registers from `load`, calls the entry and, if it returns,
// stores the registers as they came back into `atReturn`. Keeps the caller's
// own registers and unwinds cleanly if the entry throws.
void GridMeshTestCallWithVectorRegisters(const GridMeshTestEntryCall* call,
                                         const GridMeshTestVectorRegisters* load,
                                         GridMeshTestVectorRegisters* atReturn);

// Calls fn(a, b) with every register set to all ones; keeps the caller's own.
void GridMeshTestScrambleVectorRegistersAndCall(void (*fn)(const char*, const char*), const char* a,
                                                const char* b);

// A host abort that stores the registers as they are on entry into
// gridMeshTestVectorRegistersAtHostAbort, then goes on to
// GridMeshTestContinueHostAbort (defined by the test) with the same texts.
void GridMeshTestCapturingHostAbort(const char* typeName, const char* message);
void GridMeshTestContinueHostAbort(const char* typeName, const char* message);
extern GridMeshTestVectorRegisters gridMeshTestVectorRegistersAtHostAbort;
}

namespace gridmesh::testing {

#if defined(_WIN64)
inline constexpr int kPreservedRegisterCount = 10;
inline constexpr size_t kPreservedBytesPerRegister = 16;
inline constexpr const char* kRegisterNames[] = {"xmm6",  "xmm7",  "xmm8",  "xmm9",  "xmm10",
                                                 "xmm11", "xmm12", "xmm13", "xmm14", "xmm15"};
#elif defined(__aarch64__)
inline constexpr int kPreservedRegisterCount = 8;
inline constexpr size_t kPreservedBytesPerRegister = 8;
inline constexpr const char* kRegisterNames[] = {"d8",  "d9",  "d10", "d11",
                                                 "d12", "d13", "d14", "d15"};
#else
#error No callee-saved vector registers to test on this target
#endif

}  // namespace gridmesh::testing
