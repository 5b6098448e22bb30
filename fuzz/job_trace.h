// What a host observes of one job entry: the calls the library makes into
// it, in order, and how the entry ended. The recording host writes this for
// the real library; the reference model predicts it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gridmesh::reliability {

enum class EventKind : uint8_t { kHead, kRequest, kPatch, kCheckRead, kCheckWrite, kAbort };

struct Event {
  EventKind kind = EventKind::kHead;
  int32_t a = 0;   // request: begin as found; patch: begin
  int32_t b = 0;   // request: end as found; patch: count
  uint64_t p = 0;  // request: ranges; patch: patchData; check: versionPtr
  uint64_t q = 0;  // request: jobIndex; patch: record; check: version | handleId << 32
  // Request, patch, check: the chain-head word pointed at the entry's own
  // 32-byte aligned frame, linked on top of the word's earlier value, and a
  // check got a copy of the handle, not the view's own. Abort: the word
  // held its value from before the entry again.
  bool frameOk = true;
  friend bool operator==(const Event&, const Event&) = default;
};

struct Outcome {
  enum Kind : uint8_t { kReturned, kAborted, kRefused } kind = kReturned;
  std::string typeName;          // kAborted
  std::string message;           // kAborted
  bool refusedWrite = false;     // kRefused
  uint32_t refusedHandleId = 0;  // kRefused
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Addresses the host hands the library, as the events carry them.
struct HostAddresses {
  uint64_t record = 0;
  uint64_t patchData = 0;
  uint64_t ranges = 0;
  uint64_t versionPtr[6] = {};
};

std::string Describe(const Event& event);
std::string Describe(const Outcome& outcome);

}  // namespace gridmesh::reliability
