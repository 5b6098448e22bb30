// A recording fake host for tests that drive the library's objects
// directly (gridmesh_core). It fills the library's HostFunctionTable the way
// a host does, records every call, and takes control back from an abort or
// a refused check by throwing, which unwinds through the library's frames.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/host_function_table.h"
#include "job/grid_mesh_job.h"

namespace gridmesh::testing {

// Thrown by the host's abort ("jobs_abort").
struct HostAbort {
  std::string typeName;
  std::string message;
  const char* typeNameAddress;
  const char* messageAddress;
  void* chainHeadAtAbort;  // the calling thread's chain-head word on entry
};

// Thrown by a check the host refuses.
struct HostRefusal {
  bool write;
  AccessHandle handle;
};

struct CheckCall {
  bool write;
  AccessHandle handle;
  friend bool operator==(const CheckCall& a, const CheckCall& b) {
    return a.write == b.write && a.handle.versionPtr == b.handle.versionPtr &&
           a.handle.version == b.handle.version && a.handle.handleId == b.handle.handleId;
  }
};

struct PatchCall {
  void* patchData;
  GridMeshJob* record;
  int32_t begin;
  int32_t count;
  friend bool operator==(const PatchCall&, const PatchCall&) = default;
};

// Everything the host saw, in order, as short strings ("range 0 4",
// "patch 0 4", "checkRead 7", ...), for tests of call order.
class FakeHost {
 public:
  // Fills the table directly: the state "ready" with FakeHost's operations
  // and no trampoline (abort is the host's own). Restores the table after.
  FakeHost();
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  static FakeHost& Current();

  // Ranges the next nextWorkRange calls hand out, in order, then 0.
  std::vector<std::pair<int32_t, int32_t>> ranges;
  size_t rangesHandedOut = 0;
  // The byte nextWorkRange returns with a range: any nonzero value means one.
  uint8_t rangeByte = 1;
  // Where the last request's end lies, for hosts that rewrite it later.
  int32_t* lastEndAddress = nullptr;
  // Refusals of checks; by handleId, or all.
  bool refuseReads = false;
  bool refuseWrites = false;

  std::vector<CheckCall> checks;
  std::vector<PatchCall> patches;
  std::vector<std::string> log;
  std::atomic<int> headCalls = 0;
  // What nextWorkRange found in begin/end at each call.
  std::vector<std::pair<int32_t, int32_t>> requestsSaw;
  // Called by patchViewRanges, to let tests narrow views.
  void (*onPatch)(GridMeshJob* record, int32_t begin, int32_t count) = nullptr;

  static void** ChainHead();  // this thread's word

  // The operations, as the table holds them.
  static void CheckRead(const AccessHandle* handle);
  static void CheckWrite(const AccessHandle* handle);
  static uint8_t NextWorkRange(void* ranges, int32_t jobIndex, int32_t* begin, int32_t* end);
  static void PatchViewRanges(void* patchData, ::GridMeshJob* record, int32_t begin, int32_t count);
  static void Abort(const char* typeName, const char* message);
  static void** FrameChainHead();

 private:
  HostFunctionTable saved_;
};

}  // namespace gridmesh::testing
