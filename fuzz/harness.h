// The differential harness shared by the libFuzzer target and the corpus
// runner: decode bytes into a whole job, run it through the library's real
// entry points on a recording host over guarded buffers, run the reference
// model on copies, and compare everything the host can observe.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace gridmesh::reliability {

struct HarnessCounts {
  uint64_t runs = 0;
  uint64_t returned = 0;
  uint64_t aborted = 0;  // by the library, through the host's abort
  uint64_t refused = 0;  // by the host's own check
  uint64_t bytesCompared = 0;
};

// Empty when the library and the model agree on the job these bytes
// decode to; otherwise what differed, first difference first.
std::string CheckJobBytes(std::span<const uint8_t> bytes);

// A readable account of the job the bytes decode to, for triage.
std::string DescribeJobBytes(std::span<const uint8_t> bytes);

const HarnessCounts& Counts();

}  // namespace gridmesh::reliability
