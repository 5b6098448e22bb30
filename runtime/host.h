// The host side of one run: the per-worker slots and the host operations the plug-in calls.
#ifndef GRIDMESH_RUNTIME_HOST_H
#define GRIDMESH_RUNTIME_HOST_H

#include <gridmesh/gridmesh.h>
#include <gridmesh/runtime.h>
#include <gridmesh/runtime_testing.h>

#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "scheduler.h"

namespace gridmesh::runtime {
// Defined here for the runtime's sources that make plug-ins (Load and the testing hooks).
struct Plugin::Token {};
}  // namespace gridmesh::runtime

namespace gridmesh::runtime::detail {

// Thrown by the host's abort and by a refusing access check. The texts are copied: the
// library's live only during the call.
struct HostFailure {
  std::string typeName;
  std::string message;
  std::optional<Buffer> buffer;
};

struct RunState;

// One worker's part of a run. Its record copy is patched only by this worker.
struct WorkerSlot {
  GridMeshJob record{};
  RunState* run = nullptr;
  int index = 0;

  const testing::Range* explicitRanges = nullptr;  // with explicit ranges: this worker's list
  size_t explicitCount = 0;
  size_t explicitNext = 0;

  int64_t requests = 0;
  int32_t rangeBegin = 0;  // the range last handed out, for finding the view of a failure
  int32_t rangeEnd = 0;
  int64_t rangesTaken = 0;
  int64_t indicesCompleted = 0;
  int64_t readChecks = 0;
  int64_t writeChecks = 0;
  bool failed = false;
  void* chainHeadBefore = nullptr;
  void* chainHeadAtExit = nullptr;
  void* chainHeadAfter = nullptr;

  // Reserved before the run, so tracing never allocates while ranges are handed out; an entry
  // beyond the capacity is dropped and marks the trace as cut.
  bool trace = false;
  bool traceCut = false;
  std::vector<testing::PatchCall> patches;
  std::vector<testing::Range> requestLog;

  template <typename Entry>
  void Trace(std::vector<Entry>& list, Entry entry) {
    if (!trace) return;
    if (list.size() < list.capacity()) {
      list.push_back(entry);
    } else {
      traceCut = true;
    }
  }
};

struct RunState {
  GridMeshJobEntryFn entry = nullptr;
  void* additional = nullptr;
  uint32_t narrowedViews = 0;
  bool useScheduler = true;
  StealingScheduler* scheduler = nullptr;

  std::array<uint32_t, kBufferCount> versionWords{};  // what the views' versionPtr point at
  std::array<BufferAccess, kBufferCount> access{};

  std::atomic<bool> failed{false};
  std::atomic<int> failures{0};
  std::atomic<int64_t> completed{0};
  int64_t handedOut = 0;  // indices the run means to hand out; completed must reach it
  std::atomic<int64_t>* completedCounter = nullptr;
  const std::function<void(int)>* onWorkerStart = nullptr;
  const std::function<void(int)>* onWorkerEnd = nullptr;
  std::optional<Error> error;  // written by the first failing worker only
  int failedWorker = -1;

  std::vector<WorkerSlot> slots;
};

// What a worker of ForEach keeps between tasks and between calls: a run of one worker for its
// whole jobs, and the chunk path's gathered inputs and job outputs.
struct WorkerScratch {
  RunState run;
  std::vector<uint8_t> drawAll;
  std::vector<float> heights;
  std::vector<uint8_t> mask;
  Mesh mesh;
  // Per column and per row of a chunk: vertex x and u, vertex z and v.
  std::vector<float> columnX, columnU, rowZ, rowV;
  // Per column of a chunk, its position's and its uv's words with x and u in place and zeros
  // in the other lanes, padded to whole vectors.
  std::vector<uint32_t> positionColumns, uvColumns;
  // The indices of the last chunk shape meshed without a mask, and that shape: width, depth,
  // the four edges' fold ratios and whether it has skirts. Every chunk of that shape has them.
  std::vector<uint16_t> indices16;
  std::vector<uint32_t> indices32;
  std::array<int32_t, 7> indices16Shape{}, indices32Shape{};
};

// Runs the job over `grid` into `mesh` whole on the calling thread, as WorkerContext::Build
// does, in `run`, which is reset first and may be reused. With `only`, that one range of the
// index space runs instead of the whole (inside it; the outputs elsewhere are left as they were).
std::optional<Error> BuildOnThisThread(GridMeshJobEntryFn entry, const Grid& grid, Mesh& mesh,
                                       const RunOptions& options, std::vector<uint8_t>& drawAll,
                                       RunState& run,
                                       std::optional<testing::Range> only = std::nullopt);

// Runs the job entry on this thread as worker `slot`, turning a raised failure into the run's
// error and putting the thread's chain-head word back.
void ExecuteWorker(WorkerSlot& slot);

// After every worker has returned: a run without failure whose completed count falls short of
// what it meant to hand out ran on someone else's host operations; that becomes its error.
void CheckEveryIndexRan(RunState& run);

// The refusal of a record with a view whose handle has no version word, before any index runs.
std::optional<Error> CheckHandlesBound(const GridMeshJob& record);

// The view whose range test failed first in `record` over [begin, end), by the job's access
// order, if its element is `index`; nothing otherwise.
std::optional<Buffer> FirstViewOutOfRange(const GridMeshJob& record, int32_t begin, int32_t end,
                                          int32_t index);

// The thread's chain-head word, for the worker threads to give it a value of their own.
void** ChainHeadWord();

// The name resolver and head function handed to "jobs.initialize" and "jobs.setup_extra".
void* ResolveHostOperation(const char* name);
GridMeshFrameChainHeadFn ChainHeadFunction();

}  // namespace gridmesh::runtime::detail

#endif  // GRIDMESH_RUNTIME_HOST_H
