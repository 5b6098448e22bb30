// An independent per-access model of one job entry, written from the
// contract in include/gridmesh/gridmesh.h (the record, the checks and what
// index i does, access by access) rather than from the library's code: it
// walks the same ranges, makes every range test, permission test and
// element access in the contract's order, predicts every call into the
// host, the exact failure (exception name and message, or the host's
// refusal) and every byte of the six buffers afterwards, including what a
// failing index wrote before its failing access.
#pragma once

#include <cstdint>
#include <vector>

#include "job_input.h"
#include "job_trace.h"

namespace gridmesh::reliability {

struct ReferenceRun {
  std::vector<Event> events;
  Outcome outcome;
  std::vector<uint8_t> buffers[kViewCount];  // contents after the entry
  int32_t minIndex[kViewCount] = {};         // permitted ranges after the host's patches
  int32_t maxIndex[kViewCount] = {};
};

// The bytes the host puts into each buffer before the entry.
std::vector<uint8_t> InitialBufferBytes(const JobInput& job, int slot);

// `run` is reused between calls to keep its storage.
void RunReferenceJob(const JobInput& job, const HostAddresses& addresses, ReferenceRun& run);

}  // namespace gridmesh::reliability
