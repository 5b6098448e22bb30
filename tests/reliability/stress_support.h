// Shared by the stress tests: random grids with a fault at a random index,
// and the expected buffers of a run from the ranges that finished (the
// whole-grid reference) and the ranges that failed (the per-access model).
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "job_input.h"
#include "reference_job.h"

namespace gridmesh::reliability {

// GRIDMESH_STRESS_* settings: a positive whole number, or `fallback`.
int EnvInt(const char* name, int fallback);

struct StressSize {
  int workers;  // GRIDMESH_STRESS_WORKERS, default one per core, at least 2
  int jobs;     // GRIDMESH_STRESS_JOBS, default 1000
  int seed;     // GRIDMESH_STRESS_SEED, default `defaultSeed`
};
StressSize ReadStressSize(int defaultSeed);

enum class Fault { kNone, kNarrowHeights, kRefuse, kPastEnd, kWidthZero };
inline constexpr int kFaultCount = 5;
inline constexpr const char* kFaultName[kFaultCount] = {
    "none", "narrowed heights", "refused permission", "index past the end", "width 0"};

struct StressGrid {
  JobInput input;     // width x depth with whole-length views, handle ids 1..6
  int32_t count = 0;  // indices the host hands out (one more past the end)
  int32_t chunk = 1;  // indices per range
  Fault fault = Fault::kNone;
  int32_t faultIndex = -1;
};

StressGrid MakeStressGrid(std::mt19937_64& rng, int workers);

// The six byte buffers, by view, as the record's typed buffers.
inline uint8_t* BytesOf(std::vector<uint8_t>& buffer) {
  return buffer.data();
}
inline uint8_t* BytesOf(uint8_t* buffer) {
  return buffer;
}
template <typename Buffers>
GridMeshJobBuffers JobBuffers(Buffers& buffers) {
  GridMeshJobBuffers out{};
#define GRIDMESH_STRESS_BUFFER_(name, type, ...) \
  out.name = reinterpret_cast<type*>(BytesOf(buffers[GRIDMESH_VIEW_##name]));
  GRIDMESH_VIEWS(GRIDMESH_STRESS_BUFFER_)
#undef GRIDMESH_STRESS_BUFFER_
  return out;
}

using IndexRange = std::pair<int32_t, int32_t>;  // [begin, end)

struct FailedRange {
  IndexRange range;
  const ReferenceRun* model;  // the model's run of this range alone
};

// The buffers after a run: the initial fill, the elements that the indices
// of each finished range own from the whole-grid reference, those of each
// failed range from its model run.
void ExpectedBuffers(const JobInput& input, const std::vector<IndexRange>& finished,
                     const std::vector<FailedRange>& failed,
                     std::vector<uint8_t> (&expected)[kViewCount]);

// "" if every buffer equals its expected bytes, else which element differs.
std::string CompareBuffers(const uint8_t* const (&actual)[kViewCount],
                           const std::vector<uint8_t> (&expected)[kViewCount],
                           uint64_t& bytesCompared);

struct StressFigures {
  int jobs = 0;
  int byFault[kFaultCount] = {};
  int expectedFailing = 0;  // faulty jobs that the model says must fail
  int failingJobs = 0;      // jobs that reported a failure
  int failedEntries = 0;    // failed job entries over all workers
  uint64_t bytesCompared = 0;
};

std::string FormatFigures(const StressFigures& figures, int workers);

}  // namespace gridmesh::reliability
