/*
 * Draws random jobs for the stress tests from one generator, works out the bytes that a run must
 * leave behind and compares them with the real buffers. ExpectedBuffers starts from the initial
 * fill and lays over it, through ForOwned, the reference mesh for finished ranges and the model's
 * bytes for failed ones. CompareBuffers then reports the first difference in each view and adds to
 * a running byte count, which FormatFigures prints with the other totals.
 */
#include "stress_support.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "reference_mesh.h"

namespace gridmesh::reliability {

int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  // An empty variable counts as unset, so it gives the fallback without the message below.
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // Text after the digits, as in "12x", leaves end short of the terminator. A number too big for
  // long is clamped by strtol and so fails the upper bound.
  if (*end != '\0' || value < 1 || value > 100000000) {
    std::fprintf(stderr, "%s=%s is not a whole number from 1 to 100000000; using %d\n", name, text,
                 fallback);
    return fallback;
  }
  return static_cast<int>(value);
}

StressSize ReadStressSize(int defaultSeed) {
  // hardware_concurrency may return 0 when the count is unknown; max turns that into 2.
  return {EnvInt("GRIDMESH_STRESS_WORKERS", std::max(2, int(std::thread::hardware_concurrency()))),
          EnvInt("GRIDMESH_STRESS_JOBS", 1000), EnvInt("GRIDMESH_STRESS_SEED", defaultSeed)};
}

StressGrid MakeStressGrid(std::mt19937_64& rng, int workers) {
  // Both bounds are inclusive: pick(0, 3) takes rng() % 4, so it is 0 in about one draw of four.
  const auto pick = [&](int lo, int hi) {
    return static_cast<int32_t>(lo + static_cast<int64_t>(rng() % uint64_t(hi - lo + 1)));
  };
  StressGrid grid;
  const int32_t width = pick(0, 3) == 0 ? pick(1, 3) : pick(1, 48);
  const int32_t depth = pick(0, 3) == 0 ? pick(1, 3) : pick(1, 48);
  const int roll = pick(0, 99);
  grid.fault = roll < 60   ? Fault::kNone
               : roll < 70 ? Fault::kNarrowHeights
               : roll < 80 ? Fault::kRefuse
               : roll < 90 ? Fault::kPastEnd
                           : Fault::kWidthZero;
  const int32_t points = width * depth;
  // With kPastEnd on a 4 x 3 grid, count is 13 and the faulty index is 12, the first one that no
  // grid point has.
  grid.count = points + (grid.fault == Fault::kPastEnd ? 1 : 0);
  grid.faultIndex = grid.fault == Fault::kPastEnd ? points : pick(0, points - 1);
  // The chunk must be at least 1: the shared cursor advances by it, and a step of 0 would hand out
  // empty ranges without end. 2304 points on 4 workers with a pick of 2 give 288.
  grid.chunk = pick(0, 2) == 0 ? pick(1, 8) : std::max(1, points / (workers * pick(1, 4)));

  JobInput& in = grid.input;
  in.width = width;
  in.depth = depth;
  static constexpr float kScales[] = {1.0f, 2.0f, -0.5f, 0.001f, 300.0f, 1.0f};
  for (uint32_t& s : in.scaleBits) s = std::bit_cast<uint32_t>(kScales[pick(0, 5)]);
  in.outputFill = static_cast<uint8_t>(pick(0, 255));
  for (int slot = 0; slot < kViewCount; ++slot) {
    ViewInput& view = in.views[slot];
    view.length = static_cast<int32_t>(WholeJobLength(width, depth, slot));
    view.minIndex = 0;
    view.maxIndex = view.length - 1;
    view.handleId = static_cast<uint32_t>(slot + 1);
  }
  std::uniform_real_distribution<float> height(-100.0f, 100.0f);
  in.heightBits.resize(static_cast<size_t>(points));
  for (uint32_t& h : in.heightBits) h = std::bit_cast<uint32_t>(height(rng));
  in.maskBytes.resize(static_cast<size_t>(in.views[GRIDMESH_VIEW_quadMask].length));
  for (uint8_t& m : in.maskBytes) m = static_cast<uint8_t>(rng());
  return grid;
}

namespace {

// The elements that index i owns: (view, byte offset, bytes).
template <typename Fn>
void ForOwned(const JobInput& in, int32_t i, Fn fn) {
  const int32_t width = in.width, depth = in.depth;
  // An index past the end owns nothing. The return also comes before the division by width, which
  // may be 0.
  if (i < 0 || i >= width * depth) return;
  fn(GRIDMESH_VIEW_vertices, size_t(i) * 12, 12);
  fn(GRIDMESH_VIEW_uvs, size_t(i) * 8, 8);
  fn(GRIDMESH_VIEW_normals, size_t(i) * 12, 12);
  // The last column and row start no quad. At width 4, index 5 is x 1, z 1 and owns quad 1 + 1 * 3
  // = 4, whose six 4-byte indices begin at byte 96.
  const int32_t x = i % width, z = i / width;
  if (x < width - 1 && z < depth - 1)
    fn(GRIDMESH_VIEW_triangles, size_t(x + z * (width - 1)) * 24, 24);
}

}  // namespace

void ExpectedBuffers(const JobInput& in, const std::vector<IndexRange>& finished,
                     const std::vector<FailedRange>& failed,
                     std::vector<uint8_t> (&expected)[kViewCount]) {
  // Elements that no range owns keep these bytes, so a stray write shows up as a difference.
  for (int slot = 0; slot < kViewCount; ++slot) expected[slot] = InitialBufferBytes(in, slot);
  std::vector<float> heights(in.heightBits.size());
  if (!heights.empty()) std::memcpy(heights.data(), in.heightBits.data(), heights.size() * 4);
  const testing::ReferenceMesh mesh = testing::ComputeReferenceMesh(
      heights, in.maskBytes, in.width, in.depth, std::bit_cast<GridMeshFloat3>(in.scaleBits));
  // Indexed by view, so the order must match the GRIDMESH_VIEW_ values. ForOwned passes only the
  // four output views, and the null entries are not read.
  const uint8_t* reference[kViewCount] = {nullptr,
                                          nullptr,
                                          reinterpret_cast<const uint8_t*>(mesh.vertices.data()),
                                          reinterpret_cast<const uint8_t*>(mesh.uvs.data()),
                                          reinterpret_cast<const uint8_t*>(mesh.normals.data()),
                                          reinterpret_cast<const uint8_t*>(mesh.triangles.data())};
  for (const auto& [begin, end] : finished) {
    for (int32_t i = begin; i < end; ++i) {
      ForOwned(in, i, [&](int slot, size_t at, size_t n) {
        std::memcpy(expected[slot].data() + at, reference[slot] + at, n);
      });
    }
  }
  // Runs after the finished ranges, so the model's bytes win where an index is in both lists.
  for (const FailedRange& f : failed) {
    for (int32_t i = f.range.first; i < f.range.second; ++i) {
      ForOwned(in, i, [&](int slot, size_t at, size_t n) {
        std::memcpy(expected[slot].data() + at, f.model->buffers[slot].data() + at, n);
      });
    }
  }
}

std::string CompareBuffers(const uint8_t* const (&actual)[kViewCount],
                           const std::vector<uint8_t> (&expected)[kViewCount],
                           uint64_t& bytesCompared) {
  std::string problems;
  for (int slot = 0; slot < kViewCount; ++slot) {
    const std::vector<uint8_t>& want = expected[slot];
    bytesCompared += want.size();
    if (want.empty() || std::memcmp(actual[slot], want.data(), want.size()) == 0) continue;
    // Needs no bound, because memcmp has just found a difference. Byte 40 of a view with 12-byte
    // elements is reported as element 3.
    size_t at = 0;
    while (actual[slot][at] == want[at]) ++at;
    problems += std::string(GridMeshViewName(slot)) + " differs at element " +
                std::to_string(at / size_t(GridMeshViewElementSize(slot))) + "\n";
  }
  return problems;
}

std::string FormatFigures(const StressFigures& f, int workers) {
  char text[512];
  std::snprintf(text, sizeof text,
                "%d jobs on %d workers; faults injected into %d (narrowed heights %d, refused "
                "permission %d, past the end %d, width 0 %d); %d had to fail, %d reported a "
                "failure (%d failed entries in all); %llu buffer bytes compared",
                f.jobs, workers, f.jobs - f.byFault[0], f.byFault[1], f.byFault[2], f.byFault[3],
                f.byFault[4], f.expectedFailing, f.failingJobs, f.failedEntries,
                static_cast<unsigned long long>(f.bytesCompared));
  return text;
}

}  // namespace gridmesh::reliability
