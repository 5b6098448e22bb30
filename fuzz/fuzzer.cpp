// libFuzzer target: every input is a whole job (see job_input.h), run
// through the library's entry points and compared with the reference model.
// A difference of any kind prints the job and the difference and aborts, so
// libFuzzer keeps the input as a crash.
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "harness.h"

namespace {

void PrintCounts() {
  const gridmesh::reliability::HarnessCounts& counts = gridmesh::reliability::Counts();
  std::fprintf(stderr,
               "gridmesh fuzz: %llu jobs: %llu returned, %llu aborted by the library, %llu "
               "refused by the host; %llu buffer bytes compared\n",
               static_cast<unsigned long long>(counts.runs),
               static_cast<unsigned long long>(counts.returned),
               static_cast<unsigned long long>(counts.aborted),
               static_cast<unsigned long long>(counts.refused),
               static_cast<unsigned long long>(counts.bytesCompared));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::atexit(PrintCounts);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const std::string difference = gridmesh::reliability::CheckJobBytes(bytes);
  if (!difference.empty()) {
    std::fprintf(stderr, "gridmesh fuzz: the library and the reference model differ.\n%s%s",
                 gridmesh::reliability::DescribeJobBytes(bytes).c_str(), difference.c_str());
    std::abort();
  }
  return 0;
}
