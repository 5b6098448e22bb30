// The fast path of ProcessRange: one proof per range instead of checks at
// every access, then an unchecked vector kernel.
//
// After the host has patched the views for a range [begin, end), RunFastPath
// finds the longest prefix [begin, stop) of the range in which every access
// that ProcessIndex would make passes its range test and its fast permission
// test, and in which no output element overlaps another buffer, the record
// or a version word. It fills the outputs of that prefix with the kernel and
// returns stop; ProcessRange runs ProcessIndex, the checked per-access path,
// from there. The host sees no difference: in the prefix the checked path
// would call nothing and fail nothing, and its outputs are the same to the
// bit.
#pragma once

#include <cstdint>

namespace gridmesh {

struct GridMeshJob;

// Processes a prefix of [begin, end) unchecked; returns where it stopped
// (begin when nothing could be proven).
int32_t RunFastPath(const GridMeshJob* record, int32_t begin, int32_t end);

// Ranges shorter than this go to the checked path whole: the proof costs
// about as much as checking a few indices one access at a time.
inline constexpr int32_t kFastPathMinRange = 8;

// The kernels. kAuto picks the best one the processor supports;
// kPerAccess turns the fast path off (every index through ProcessIndex).
enum class FastPathIsa : int32_t { kAuto, kPerAccess, kScalar, kSse2, kAvx2, kNeon };

// How the kernel stores its outputs. kAuto streams the outputs of large grids
// past the caches with non-temporal stores of whole 64-byte lines and stores
// small ones in place.
enum class FastPathStores : int32_t { kAuto, kInPlace, kStreaming };

// Asks the processor which kernels it runs, once, at start-up: the job's
// only static state. Called by the statics initialiser, on one thread,
// before any job entry.
void InitializeFastPath();

// For tests and benchmarks, which run every variant the machine supports.
// Not for use while jobs run.
bool IsFastPathIsaSupported(FastPathIsa isa);
void ForceFastPathIsa(FastPathIsa isa);
void ForceFastPathStores(FastPathStores stores);
// The kernel kAuto picks on this machine.
FastPathIsa DetectedFastPathIsa();

}  // namespace gridmesh
