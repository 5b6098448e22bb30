// Random jobs for the differential tests, and a harness that runs one job
// through the driver on the recording fake host and keeps everything the
// host can observe.
//
// All six buffers of a job live in one arena, so a job can make buffers
// overlap and place a version word inside a buffer; the arena, the version
// words and the record stay at the same addresses for every run of a job, so
// the outcomes of two runs compare byte for byte, handle addresses included.
#pragma once

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "job/fast/fast_path.h"
#include "job/grid_mesh_job.h"

namespace gridmesh::testing {

// Per-view arrays are indexed by the views' places in GRIDMESH_VIEWS (record
// order); view k has handleId k + 1.

// What the host's patch makes of a view's permitted range for [begin, end).
enum class RangeRule : uint8_t {
  kWhole,     // 0 .. length - 1
  kRange,     // begin .. end - 1
  kNarrowed,  // begin + a .. end - 1 - b
  kFixed,     // a .. b
};

struct ViewRule {
  RangeRule rule = RangeRule::kWhole;
  int32_t a = 0, b = 0;
};

struct Scenario {
  int32_t width = 1, depth = 1;
  float3 scale{1.0f, 1.0f, 1.0f};
  int64_t offset[GRIDMESH_VIEW_COUNT] = {};  // bytes into the arena
  int32_t length[GRIDMESH_VIEW_COUNT] = {};  // elements
  std::vector<unsigned char> image;          // the arena before the job
  ViewRule rules[GRIDMESH_VIEW_COUNT];
  uint32_t versionWords[GRIDMESH_VIEW_COUNT] = {8, 8, 8, 8, 8, 8};
  int64_t wordInArena[GRIDMESH_VIEW_COUNT] = {-1, -1, -1, -1, -1, -1};  // byte offset, or -1
  uint32_t refusedIds = 0;   // bit k + 1: checks of view k are refused
  int32_t refuseAtCall = 0;  // this check call (from 1) is refused; 0: none
  std::vector<std::pair<int32_t, int32_t>> ranges;

  std::string Describe() const;
};

struct ScenarioOptions {
  bool overlaps = true;  // may overlap buffers and put version words inside them
  bool failures = true;  // may narrow views, send them to the host, refuse
  int32_t maxPoints = 4000;
};

Scenario RandomScenario(std::mt19937& rng, const ScenarioOptions& options);

// Lays out the six buffers one after another at the given byte gaps (the
// usual job); the buffers are filled from rng.
Scenario PlainScenario(int32_t width, int32_t depth, std::mt19937& rng);

struct Outcome {
  std::vector<unsigned char> arena;
  uint32_t words[GRIDMESH_VIEW_COUNT] = {};
  std::vector<std::string> log;  // every host call, with the handle of each check
  std::string failure;           // empty when the job finished
};

class Harness {
 public:
  explicit Harness(const Scenario& scenario);
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Runs the whole job through RunParallelFor with the given kernel.
  Outcome Run(FastPathIsa isa, FastPathStores stores);

  // Restores the arena, the words and the record, and patches the views for
  // [begin, end) as the job's host would.
  void Reset();
  void Patch(int32_t begin, int32_t end);

  GridMeshJob record{};
  const Scenario* scenario() const { return &scenario_; }
  unsigned char* arena() { return arena_.data() + arenaShift_; }

 private:
  const Scenario& scenario_;
  std::vector<unsigned char> arena_;
  int64_t arenaShift_ = 0;
  uint32_t words_[GRIDMESH_VIEW_COUNT] = {};
};

// The fast-path variants this machine can run: every kernel with in-place
// stores, and those that stream with streaming forced.
struct Variant {
  FastPathIsa isa;
  FastPathStores stores;
  std::string name;
};
inline void PrintTo(const Variant& variant, std::ostream* out) {
  *out << variant.name;
}
std::vector<Variant> AllVariants();       // supported or not
int32_t CaseCount(int32_t defaultCount);  // GRIDMESH_FASTPATH_CASES scales it

}  // namespace gridmesh::testing
