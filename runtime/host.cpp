// Host operations served to the plug-in, and the execution of one worker's share of a run.
#include "host.h"

#include <cxxabi.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <typeinfo>

namespace gridmesh::runtime::detail {
namespace {

// The word the library links its abort frames onto. What it holds with no frame linked is ours:
// worker threads give it a value of their own (see the pool).
thread_local void* tChainHead = nullptr;
// The slot of the run this thread is working on, for the access checks, which get nothing else.
thread_local WorkerSlot* tSlot = nullptr;

// The word is thread-local, so the address is the calling thread's own and must not be used for
// another thread.
void** ChainHead() {
  return &tChainHead;
}

// Leaves the job by throwing to ExecuteWorker. Null texts become empty ones, and no buffer is
// named yet; ExecuteWorker tries to work it out for index failures.
[[noreturn]] void Abort(const char* typeName, const char* message) {
  throw HostFailure{typeName != nullptr ? typeName : "", message != nullptr ? message : "",
                    std::nullopt};
}

// Which buffer a handle belongs to: by its version word, else by the handle id we gave it.
int FindBuffer(const RunState& run, const GridMeshAccessHandle& handle) {
  // The address of a version word identifies the buffer within this run, so it is tried before the
  // id. The result is -1 when neither fits.
  for (int b = 0; b < kBufferCount; ++b) {
    if (handle.versionPtr == &run.versionWords[static_cast<size_t>(b)]) return b;
  }
  return handle.handleId < static_cast<uint32_t>(kBufferCount) ? static_cast<int>(handle.handleId)
                                                               : -1;
}

// The demangler returns malloc'd memory, hence std::free as the deleter. If demangling fails, the
// raw type name is used.
std::string TypeName(const std::exception& e) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(typeid(e).name());
}

constexpr const char* kRefusedType = "System.InvalidOperationException";

// The one view of `record` whose handle has no version word and otherwise equals `handle`.
std::optional<Buffer> UnboundView(const GridMeshJob& record, const GridMeshAccessHandle& handle) {
  // Searches all views rather than stopping at the first match, because two views with the same
  // version and id would make the answer a guess. The caller then says "a view" instead of naming
  // one.
  std::optional<Buffer> found;
  for (int b = 0; b < kBufferCount; ++b) {
    const GridMeshAccessHandle& safety =
        GridMeshJobView(const_cast<GridMeshJob*>(&record), b)->safety;
    if (safety.versionPtr != nullptr || safety.version != handle.version ||
        safety.handleId != handle.handleId) {
      continue;
    }
    if (found) return std::nullopt;  // two alike: cannot tell which
    found = static_cast<Buffer>(b);
  }
  return found;
}

// Runs on the job's thread and finds the run through tSlot. Returning means the access may go on;
// a refusal is thrown and ends this worker's share. The counter is raised before the remaining
// tests, so refused accesses count too.
void Check(const GridMeshAccessHandle* handle, bool write) {
  WorkerSlot* slot = tSlot;
  if (slot == nullptr || handle == nullptr) {
    throw HostFailure{kRefusedType, "An access check was made outside a running job.", {}};
  }
  (write ? slot->writeChecks : slot->readChecks) += 1;
  // Must come before FindBuffer, whose fallback to the handle id could otherwise accept an unbound
  // handle with a small id.
  if (handle->versionPtr == nullptr) {
    const std::optional<Buffer> view = UnboundView(slot->record, *handle);
    throw HostFailure{kRefusedType,
                      std::string("The job reached ") +
                          (view ? std::string("the ") + BufferName(*view) + " view" : "a view") +
                          ", whose access handle was never bound (versionPtr is NULL); point "
                          "every view's handle at a version word before running the job.",
                      view};
  }
  const int buffer = FindBuffer(*slot->run, *handle);
  if (buffer < 0) {
    throw HostFailure{kRefusedType,
                      "The job used access handle " + std::to_string(handle->handleId) +
                          ", which this host did not hand out; point each view's handle at the "
                          "run's version words.",
                      {}};
  }
  // Reading and writing are restricted separately, so a buffer made read-only still passes read
  // checks.
  const BufferAccess& access = slot->run->access[static_cast<size_t>(buffer)];
  const char* name = BufferName(static_cast<Buffer>(buffer));
  if (!write && access.refuseRead) {
    throw HostFailure{kRefusedType,
                      std::string("The job may not read the ") + name +
                          " buffer: the caller made it unreadable. Remove the restriction and "
                          "run the job again.",
                      static_cast<Buffer>(buffer)};
  }
  if (write && access.refuseWrite) {
    throw HostFailure{kRefusedType,
                      std::string("The job may not write the ") + name +
                          " buffer: the caller made it read-only. Remove the restriction and "
                          "run the job again.",
                      static_cast<Buffer>(buffer)};
  }
}

// Both checks share one signature that carries only the handle, so the choice of function is what
// tells reads from writes.
void CheckRead(const GridMeshAccessHandle* handle) {
  Check(handle, false);
}
void CheckWrite(const GridMeshAccessHandle* handle) {
  Check(handle, true);
}

// Credits the range the worker has just finished, then hands it another and returns 1, or returns
// 0 to end its loop. Progress is counted only here, so a range is credited at the request that
// follows it.
uint8_t NextWorkRange(void* ranges, int32_t jobIndex, int32_t* begin, int32_t* end) {
  RunState& run = *static_cast<RunState*>(ranges);
  WorkerSlot& slot = run.slots[static_cast<size_t>(jobIndex)];
  // The driver leaves the previous range in *begin/*end: asking again means it is done.
  const int32_t previousBegin = *begin;
  const int32_t previousEnd = *end;
  slot.Trace(slot.requestLog, testing::Range{previousBegin, previousEnd});
  // The first request has no finished range behind it, so its values are not counted. The
  // increment stands on the left of && so that it happens on each call. A second request carrying
  // 64 to 128 adds 64.
  if (slot.requests++ > 0 && previousEnd > previousBegin) {
    const int64_t done = static_cast<int64_t>(previousEnd) - previousBegin;
    slot.indicesCompleted += done;
    run.completed.fetch_add(done, std::memory_order_relaxed);
    if (run.completedCounter != nullptr) {
      run.completedCounter->fetch_add(done, std::memory_order_relaxed);
    }
  }
  // Tested after the finished range is credited. The load is relaxed, so a worker may take one
  // more range before it sees another's failure.
  if (run.failed.load(std::memory_order_relaxed)) return 0;

  int32_t b = 0;
  int32_t e = 0;
  if (run.useScheduler) {
    if (!run.scheduler->Next(jobIndex, b, e)) return 0;
  } else {
    // Without the scheduler the worker walks its own fixed list, so no other thread touches its
    // position.
    if (slot.explicitNext >= slot.explicitCount) return 0;
    b = slot.explicitRanges[slot.explicitNext].begin;
    e = slot.explicitRanges[slot.explicitNext].end;
    ++slot.explicitNext;
  }
  *begin = b;
  *end = e;
  // Kept for ExecuteWorker, which replays this range if the job reports an index out of range.
  slot.rangeBegin = b;
  slot.rangeEnd = e;
  ++slot.rangesTaken;
  return 1;
}

// Limits chosen views to the range about to run, so that an access beyond it fails the job's range
// test. Bit b of narrowedViews selects buffer b, and zero leaves each view as it was.
void PatchViewRanges(void* patchData, GridMeshJob* record, int32_t begin, int32_t count) {
  WorkerSlot& slot = *static_cast<WorkerSlot*>(patchData);
  slot.Trace(slot.patches, testing::PatchCall{begin, count});
  const uint32_t narrowed = slot.run->narrowedViews;
  if (narrowed == 0) return;
  // [begin, begin + count - 1]; an empty or negative count leaves maxIndex below minIndex.
  const int64_t last = static_cast<int64_t>(begin) + count - 1;
  // Begin 64 and count 32 allow 64 to 95. Count 0 gives a maximum of 63, so no index passes. The
  // clamp matters when begin is INT32_MIN and the count is zero or less.
  const auto maxIndex = static_cast<int32_t>(last < INT32_MIN ? INT32_MIN : last);
  for (int b = 0; b < kBufferCount; ++b) {
    if ((narrowed & (1u << b)) != 0) {
      GridMeshArrayView& view = *GridMeshJobView(record, b);
      view.minIndex = begin;
      view.maxIndex = maxIndex;
    }
  }
}

}  // namespace

void** ChainHeadWord() {
  return ChainHead();
}

// Each function is first cast to its typed pointer, so a changed signature fails to compile
// instead of being hidden by void*. A null or unknown name gives null.
void* ResolveHostOperation(const char* name) {
  if (name == nullptr) return nullptr;
  if (std::strcmp(name, GRIDMESH_OP_ABORT) == 0) {
    return reinterpret_cast<void*>(static_cast<GridMeshAbortFn>(&Abort));
  }
  if (std::strcmp(name, GRIDMESH_OP_NEXT_WORK_RANGE) == 0) {
    return reinterpret_cast<void*>(static_cast<GridMeshNextWorkRangeFn>(&NextWorkRange));
  }
  if (std::strcmp(name, GRIDMESH_OP_PATCH_VIEW_RANGES) == 0) {
    return reinterpret_cast<void*>(static_cast<GridMeshPatchViewRangesFn>(&PatchViewRanges));
  }
  if (std::strcmp(name, GRIDMESH_OP_CHECK_READ) == 0) {
    return reinterpret_cast<void*>(static_cast<GridMeshCheckFn>(&CheckRead));
  }
  if (std::strcmp(name, GRIDMESH_OP_CHECK_WRITE) == 0) {
    return reinterpret_cast<void*>(static_cast<GridMeshCheckFn>(&CheckWrite));
  }
  return nullptr;
}

// Returns the function and not a word, so whoever calls it gets the word of the thread it is
// called on.
GridMeshFrameChainHeadFn ChainHeadFunction() {
  return &ChainHead;
}

// Runs one worker's share on the calling thread and turns whatever the job throws into slot and
// run state. tSlot is set before the entry, since the access checks depend on it, and cleared once
// the job has ended.
void ExecuteWorker(WorkerSlot& slot) {
  RunState& run = *slot.run;
  tSlot = &slot;
  void** head = ChainHead();
  // A refusal raised in our own check passes no frame back, so the word is restored from here.
  slot.chainHeadBefore = *head;
  std::optional<HostFailure> failure;
  try {
    // Inside the try, so an exception from the callback counts as this worker's failure and the
    // job is not entered.
    if (run.onWorkerStart != nullptr && *run.onWorkerStart) (*run.onWorkerStart)(slot.index);
    // The slot returns as patchData in PatchViewRanges and the run as ranges in NextWorkRange.
    // Both are cast back from void*, so the argument order and types must match there.
    run.entry(&slot.record, run.additional, &slot, &run, slot.index);
  } catch (HostFailure& raised) {
    failure = std::move(raised);
  } catch (const std::exception& raised) {
    // Only the host's own code throws these (a failed allocation while copying a text, say).
    failure = HostFailure{TypeName(raised), raised.what(), std::nullopt};
  } catch (...) {
    failure = HostFailure{"unknown", "the job ended with an exception of unknown type", {}};
  }
  // The word is noted as the job left it, then put back, so a frame left linked by a throw is not
  // seen by the next run on this thread.
  slot.chainHeadAtExit = *head;
  *head = slot.chainHeadBefore;
  slot.chainHeadAfter = *head;
  tSlot = nullptr;
  if (failure && !failure->buffer && failure->typeName == GRIDMESH_INDEX_OUT_OF_RANGE) {
    // Both of the library's texts begin "Index <element> "; the record copy still holds the
    // ranges of the failing range.
    const char* text = failure->message.c_str();
    char* after = nullptr;
    const long element =
        std::strncmp(text, "Index ", 6) == 0 ? std::strtol(text + 6, &after, 10) : 0;
    // Requires the prefix, at least one digit and a space after the number, and a value that fits
    // int32. "Index 130 " gives 130; other wording leaves the buffer unnamed.
    if (after != nullptr && after != text + 6 && *after == ' ' && element >= INT32_MIN &&
        element <= INT32_MAX) {
      failure->buffer = FirstViewOutOfRange(slot.record, slot.rangeBegin, slot.rangeEnd,
                                            static_cast<int32_t>(element));
    }
  }
  if (failure) {
    slot.failed = true;
    run.failures.fetch_add(1, std::memory_order_relaxed);
    // The first failure is the run's error; the other workers stop at their next request.
    if (!run.failed.exchange(true, std::memory_order_acq_rel)) {
      run.error = Error{std::move(failure->typeName), std::move(failure->message), failure->buffer};
      run.failedWorker = slot.index;
    }
  }
  if (run.onWorkerEnd != nullptr && *run.onWorkerEnd) (*run.onWorkerEnd)(slot.index);
}

namespace {

// Unsigned arithmetic wraps by definition while signed overflow is undefined, so Add and Mul work
// on these bits. Add(INT32_MAX, 1) gives INT32_MIN.
uint32_t AsBits(int32_t v) {
  return static_cast<uint32_t>(v);
}
// int32 arithmetic that wraps, as the job's.
int32_t Add(int32_t a, int32_t b) {
  return static_cast<int32_t>(AsBits(a) + AsBits(b));
}
int32_t Mul(int32_t a, int32_t b) {
  return static_cast<int32_t>(AsBits(a) * AsBits(b));
}

}  // namespace

// Replays the range's accesses against the record's view limits to find which buffer the reported
// index belongs to. It touches no buffer contents, only limits.
std::optional<Buffer> FirstViewOutOfRange(const GridMeshJob& record, int32_t begin, int32_t end,
                                          int32_t index) {
  const int32_t width = record.width;
  const int32_t depth = record.depth;
  // Keeps the division and remainder by width below from dividing by zero.
  if (width < 1 || depth < 1) return std::nullopt;
  auto outside = [](const GridMeshArrayView& view, int32_t element) {
    return element < view.minIndex || element > view.maxIndex;
  };
  auto clamp = [](int32_t v, int32_t hi) { return std::max(0, std::min(v, hi)); };
  // The job's accesses of each index in its order, range tests only: a refused permission
  // names its buffer in the host's check, and an allowed one lets the access go on.
  for (int32_t i = begin; i < end; ++i) {
    const int32_t x = i % width;
    const int32_t z = i / width;
    // The first access outside its view should be the one that failed. If its element is not the
    // reported index, the replay does not match and no buffer is named.
    const auto found = [&](Buffer buffer, int32_t element) -> std::optional<Buffer> {
      if (element == index) return buffer;
      return std::nullopt;
    };
    const int32_t own = Add(x, Mul(z, width));
    if (outside(record.heights, own)) return found(Buffer::heights, own);
    if (outside(record.vertices, i)) return found(Buffer::vertices, i);
    if (outside(record.uvs, i)) return found(Buffer::uvs, i);
    // At the border a neighbour falls back to the point itself: x = 0 gives xl = 0.
    const int32_t xl = clamp(x - 1, width - 1), xc = clamp(x, width - 1),
                  xr = clamp(x + 1, width - 1);
    const int32_t zb = clamp(z - 1, depth - 1), zc = clamp(z, depth - 1),
                  zt = clamp(z + 1, depth - 1);
    // The left and right columns come first, then the rows below and above. Corners appear twice
    // because the order of the accesses decides which one is found first.
    const int32_t reads[12][2] = {{xl, zb}, {xl, zc}, {xl, zt}, {xr, zb}, {xr, zc}, {xr, zt},
                                  {xl, zb}, {xc, zb}, {xr, zb}, {xl, zt}, {xc, zt}, {xr, zt}};
    for (const auto& read : reads) {
      const int32_t element = Add(read[0], Mul(read[1], width));
      if (outside(record.heights, element)) return found(Buffer::heights, element);
    }
    if (outside(record.normals, i)) return found(Buffer::normals, i);
    // The last column and row start no quad, so they touch neither mask nor triangles.
    if (x >= width - 1 || z >= depth - 1) continue;
    // Quad rows are one shorter than point rows. At width 5, x = 2 and z = 1 give quad 2 + 1 * 4 =
    // 6, with index slots 36 to 41.
    const int32_t q = Add(x, Mul(z, width - 1));
    if (outside(record.quadMask, q)) return found(Buffer::quadMask, q);
    for (int32_t k = 0; k < 6; ++k) {
      const int32_t slot = Add(Mul(6, q), k);
      if (outside(record.triangles, slot)) return found(Buffer::triangles, slot);
    }
  }
  return std::nullopt;
}

// Meant for after the workers have ended, as a range is credited only at the next request. An
// existing failure explains missing indices and is kept; otherwise 936 completed of 1000 handed
// out becomes an error.
void CheckEveryIndexRan(RunState& run) {
  if (run.error || run.failures.load() > 0) return;
  const int64_t completed = run.completed.load();
  if (completed >= run.handedOut) return;
  run.error = Error{kRefusedType,
                    "The job returned without a failure after " + std::to_string(completed) +
                        " of " + std::to_string(run.handedOut) +
                        " indices: the plug-in no longer calls this runtime's host operations "
                        "(another host called \"" GRIDMESH_EXPORT_INITIALIZE
                        "\" on the same file, or it was loaded again without that call). Give "
                        "each host its own copy of the plug-in file.",
                    std::nullopt};
}

// Finds, without running the job, the null version word that Check would refuse at the first
// access. The first such view in buffer order is named; the const_cast serves only the lookup.
std::optional<Error> CheckHandlesBound(const GridMeshJob& record) {
  for (int b = 0; b < kBufferCount; ++b) {
    if (GridMeshJobView(const_cast<GridMeshJob*>(&record), b)->safety.versionPtr != nullptr) {
      continue;
    }
    return Error{kRefusedType,
                 std::string("The record's ") + BufferName(static_cast<Buffer>(b)) +
                     " view has no access handle (versionPtr is NULL): point every view's handle "
                     "at a version word, or let the runtime bind them (bindAccessHandles).",
                 static_cast<Buffer>(b)};
  }
  return std::nullopt;
}

}  // namespace gridmesh::runtime::detail
