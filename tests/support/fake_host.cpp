/*
 * Routes the library's host calls into recording functions for as long as one FakeHost lives. The
 * constructor swaps the global function table and the destructor puts the old one back; in
 * between, the static functions reach the object through gCurrent. Checks, range requests and
 * patches are recorded before they throw or call back, so a test still sees the call that ended a
 * run. The chain-head word is per thread and outlives the object.
 */
#include "fake_host.h"

#include <cstdlib>

namespace gridmesh::testing {

namespace {

FakeHost* gCurrent = nullptr;
thread_local void* tChainHead = nullptr;

}  // namespace

FakeHost::FakeHost() : saved_(gHostFunctions) {
  gCurrent = this;
  // Abort fills the fifth and the seventh slot, so a call through either one throws HostAbort.
  gHostFunctions = HostFunctionTable{CheckRead, CheckWrite,     NextWorkRange, PatchViewRanges,
                                     Abort,     FrameChainHead, Abort};
}

FakeHost::~FakeHost() {
  gHostFunctions = saved_;
  gCurrent = nullptr;
}

FakeHost& FakeHost::Current() {
  if (gCurrent == nullptr) std::abort();
  return *gCurrent;
}

void** FakeHost::ChainHead() {
  return &tChainHead;
}

void FakeHost::CheckRead(const AccessHandle* handle) {
  FakeHost& host = Current();
  host.checks.push_back({false, *handle});
  host.log.push_back("checkRead " + std::to_string(handle->handleId));
  if (host.refuseReads) throw HostRefusal{false, *handle};
}

void FakeHost::CheckWrite(const AccessHandle* handle) {
  FakeHost& host = Current();
  host.checks.push_back({true, *handle});
  host.log.push_back("checkWrite " + std::to_string(handle->handleId));
  if (host.refuseWrites) throw HostRefusal{true, *handle};
}

uint8_t FakeHost::NextWorkRange(void* /*ranges*/, int32_t /*jobIndex*/, int32_t* begin,
                                int32_t* end) {
  FakeHost& host = Current();
  host.requestsSaw.emplace_back(*begin, *end);
  host.lastEndAddress = end;
  // With ranges {0, 4} and {4, 8}, the third call returns 0 and leaves begin and end as they were.
  if (host.rangesHandedOut == host.ranges.size()) {
    host.log.push_back("no range");
    return 0;
  }
  const auto [b, e] = host.ranges[host.rangesHandedOut++];
  *begin = b;
  *end = e;
  host.log.push_back("range " + std::to_string(b) + " " + std::to_string(e));
  return host.rangeByte;
}

void FakeHost::PatchViewRanges(void* patchData, ::GridMeshJob* hostRecord, int32_t begin,
                               int32_t count) {
  FakeHost& host = Current();
  // The library hands over its own record, in the public header's type.
  auto* record = reinterpret_cast<GridMeshJob*>(hostRecord);
  host.patches.push_back({patchData, record, begin, count});
  host.log.push_back("patch " + std::to_string(begin) + " " + std::to_string(count));
  if (host.onPatch != nullptr) host.onPatch(record, begin, count);
}

void FakeHost::Abort(const char* typeName, const char* message) {
  // The text is copied, since the pointers may not outlive the unwinding; the bare addresses let a
  // test check identity.
  throw HostAbort{typeName, message, typeName, message, tChainHead};
}

void** FakeHost::FrameChainHead() {
  // A call without a live host is answered but not counted.
  if (gCurrent != nullptr) ++gCurrent->headCalls;
  return &tChainHead;
}

}  // namespace gridmesh::testing
