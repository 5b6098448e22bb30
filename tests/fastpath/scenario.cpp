#include "scenario.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>

#include "fake_host.h"
#include "host/parallel_for.h"

namespace gridmesh::testing {

namespace {

// In 64 bits, so that byte counts of long buffers do not wrap.
int64_t ElementSize(int32_t view) {
  return GridMeshViewElementSize(view);
}

constexpr int32_t kDefaultCases = 2000;

Harness* gActive = nullptr;
int32_t gCheckCalls = 0;

int32_t Pick(std::mt19937& rng, int32_t lo, int32_t hi) {  // lo .. hi inclusive
  return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
}

bool Chance(std::mt19937& rng, int32_t percent) {
  return Pick(rng, 0, 99) < percent;
}

void Shape(std::mt19937& rng, int32_t maxPoints, int32_t& width, int32_t& depth) {
  static const int32_t kFixed[][2] = {{1, 1}, {1, 7},  {7, 1},  {2, 2},  {2, 3},   {3, 2},
                                      {9, 9}, {17, 3}, {3, 17}, {66, 2}, {130, 3}, {1, 40}};
  switch (Pick(rng, 0, 4)) {
    case 0: {
      const auto& s = kFixed[Pick(rng, 0, std::size(kFixed) - 1)];
      width = s[0];
      depth = s[1];
      break;
    }
    case 1:
      width = Pick(rng, 1, 5);
      depth = Pick(rng, 1, 5);
      break;
    case 2:
      width = Pick(rng, 1, 30);
      depth = Pick(rng, 1, 30);
      break;
    case 3:  // long rows: several kernel blocks and staged lines per row
      width = Pick(rng, 60, 300);
      depth = Pick(rng, 1, 6);
      break;
    default:
      width = Pick(rng, 20, 90);
      depth = Pick(rng, 20, 60);
      break;
  }
  while (width * depth > maxPoints) depth = std::max(1, depth / 2), width = std::max(1, width - 7);
}

// Non-finite heights: infinities, NaNs of one payload, or NaNs of many
// payloads (quiet and signalling, both signs) mixed with infinities. With
// the last, different NaNs meet in one addition or multiplication, and which
// of them comes out depends on operand order: the fast path must give the
// checked path's bits even so. The plain reference of the job (its own
// compiled operand order) is compared only on jobs with one kind.
enum class Specials { kNone, kInfinities, kNaNs, kMixed };

float AnyNan(std::mt19937& rng) {
  // Sign, all-ones exponent, a quiet bit or not, a nonzero payload.
  const uint32_t sign = Chance(rng, 50) ? 0x80000000u : 0u;
  const uint32_t quiet = Chance(rng, 70) ? 0x00400000u : 0u;
  uint32_t payload = static_cast<uint32_t>(rng()) & 0x003fffffu;
  if (Chance(rng, 30)) payload &= 0xfu;
  if (payload == 0 && quiet == 0) payload = 1;
  return std::bit_cast<float>(sign | 0x7f800000u | quiet | payload);
}

float Height(std::mt19937& rng, int32_t mode, Specials specials) {
  if (Chance(rng, specials == Specials::kMixed ? 4 : 2)) {
    const float inf = std::numeric_limits<float>::infinity();
    switch (specials) {
      case Specials::kInfinities:
        return Chance(rng, 50) ? inf : -inf;
      case Specials::kNaNs:
        return std::numeric_limits<float>::quiet_NaN();
      case Specials::kMixed:
        return Chance(rng, 60) ? AnyNan(rng) : Chance(rng, 50) ? inf : -inf;
      case Specials::kNone:
        return Chance(rng, 50) ? -0.0f : 1e-40f;
    }
  }
  switch (mode) {
    case 0:
      return static_cast<float>(Pick(rng, 0, 9));
    case 1:
      return std::uniform_real_distribution<float>(-3.0f, 3.0f)(rng);
    case 2:
      return std::uniform_real_distribution<float>(-1e6f, 1e6f)(rng);
    default:
      return std::uniform_real_distribution<float>(-1e30f, 1e30f)(rng);
  }
}

// A permitted bound near the end of a grid row of the view (`row` elements
// per row): the proof finds the first failing column of a row from the
// bounds, so the columns next to a row's end are where it can be off by one.
int32_t NearRowEnd(std::mt19937& rng, int32_t row, int32_t length) {
  if (row < 1) return Pick(rng, 0, length - 1);
  const int32_t rows = std::max(1, length / row);
  const int32_t bound = row * Pick(rng, 1, rows) + Pick(rng, -3, 2);
  return std::clamp(bound, 0, length - 1);
}

// `row`: elements per grid row of the view (width for heights, width - 1
// for the mask, 6 (width - 1) for the slots).
ViewRule RandomRule(std::mt19937& rng, int32_t length, int32_t row, bool output, bool failures) {
  ViewRule r;
  const int32_t roll = Pick(rng, 0, 99);
  if (output) {
    r.rule = roll < 75 ? RangeRule::kRange : RangeRule::kWhole;
  } else {
    r.rule = RangeRule::kWhole;
  }
  if (!failures) return r;
  if (output ? roll >= 88 : roll >= 85) {
    const int32_t kind = Pick(rng, 0, 9);
    if (output && kind < 6) {
      // Fails at the first index of a range, at its last, or both.
      r.rule = RangeRule::kNarrowed;
      r.a = Pick(rng, 0, 2);
      r.b = Pick(rng, 0, 2);
    } else if (!output && kind < 2) {
      r.rule = RangeRule::kRange;  // the neighbours or the quad lie outside
    } else if (kind < 9 && length > 0) {
      r.rule = RangeRule::kFixed;  // fails somewhere in the middle
      // Often from 0, so that the job gets as far as the upper bound.
      const int32_t lowKind = Pick(rng, 0, 3);
      r.a = lowKind < 2    ? 0
            : lowKind == 2 ? Pick(rng, 0, length - 1)
                           : NearRowEnd(rng, row, length);
      r.b = Chance(rng, 50) ? Pick(rng, r.a, length - 1)
                            : std::max(r.a, NearRowEnd(rng, row, length));
    } else {
      r.rule = RangeRule::kFixed;  // refuses every index
      r.a = 3;
      r.b = 1;
    }
  }
  return r;
}

std::vector<std::pair<int32_t, int32_t>> RandomRanges(std::mt19937& rng, int32_t total,
                                                      bool failures) {
  std::vector<std::pair<int32_t, int32_t>> ranges;
  const int32_t mode = Pick(rng, 0, 3);
  if (mode == 0) {
    ranges.emplace_back(0, total);
  } else if (mode == 1 || mode == 2) {
    const int32_t chunk = mode == 1 ? Pick(rng, 1, 80) : 16 * Pick(rng, 1, 8);
    for (int32_t b = 0; b < total; b += chunk) ranges.emplace_back(b, std::min(total, b + chunk));
  } else {
    std::vector<int32_t> cuts = {0, total};
    const int32_t n = Pick(rng, 1, 12);
    for (int32_t k = 0; k < n; ++k) cuts.push_back(Pick(rng, 0, total));
    std::sort(cuts.begin(), cuts.end());
    for (size_t k = 0; k + 1 < cuts.size(); ++k) ranges.emplace_back(cuts[k], cuts[k + 1]);
  }
  if (Chance(rng, 40)) std::shuffle(ranges.begin(), ranges.end(), rng);
  if (failures && Chance(rng, 10)) {
    const int32_t b = Pick(rng, 0, total);
    ranges.insert(ranges.begin() + Pick(rng, 0, static_cast<int32_t>(ranges.size())),
                  Chance(rng, 50) ? std::make_pair(b, b) : std::make_pair(b, b - 2));
  }
  return ranges;
}

// Moves `offset` up to the next byte offset that is `residue` modulo 64.
int64_t UpToResidue(int64_t offset, int64_t residue) {
  return offset + (((residue - offset) % 64) + 64) % 64;
}

// Lays the buffers out one after another with random gaps. With `phase`
// (0 to 15) the three per-point outputs start 64-byte lines at the same
// point index, and the triangles at quad index quadPhase, so that kernels
// that stream whole lines do stream.
void LayOut(Scenario& s, std::mt19937& rng, int32_t phase, int32_t quadPhase) {
  int64_t cursor = 4 * Pick(rng, 0, 15);
  for (int32_t k = 0; k < GRIDMESH_VIEW_COUNT; ++k) {
    if (phase >= 0 && (k == GRIDMESH_VIEW_vertices || k == GRIDMESH_VIEW_normals))
      cursor = UpToResidue(cursor, -12 * phase);
    if (phase >= 0 && k == GRIDMESH_VIEW_uvs) cursor = UpToResidue(cursor, -8 * phase);
    if (quadPhase >= 0 && k == GRIDMESH_VIEW_triangles)
      cursor = UpToResidue(cursor, -24 * quadPhase);
    s.offset[k] = cursor;
    cursor += s.length[k] * ElementSize(k);
    cursor = (cursor + 3) / 4 * 4 + 4 * Pick(rng, 0, 20);
  }
}

enum class Inputs {
  kFinite,        // heights that keep every product, sum and quotient finite
  kOneKind,       // now and then non-finite heights of one kind
  kAnyNonFinite,  // also NaNs of many payloads mixed with infinities
};

void FillImage(Scenario& s, std::mt19937& rng, Inputs inputs) {
  int64_t size = 0;
  for (int32_t k = 0; k < GRIDMESH_VIEW_COUNT; ++k) {
    size = std::max(size, s.offset[k] + s.length[k] * ElementSize(k));
  }
  s.image.resize(static_cast<size_t>(size + 64));
  for (unsigned char& byte : s.image) byte = static_cast<unsigned char>(rng());
  // Huge heights overflow to infinities in the products.
  const int32_t mode = Pick(rng, 0, inputs == Inputs::kFinite ? 2 : 3);
  Specials specials = Specials::kNone;
  if (inputs == Inputs::kAnyNonFinite && Chance(rng, 40)) {
    specials = Specials::kMixed;
  } else if (inputs != Inputs::kFinite) {
    specials = mode == 3 || Chance(rng, 30) ? Specials::kInfinities
               : Chance(rng, 30)            ? Specials::kNaNs
                                            : Specials::kNone;
  }
  for (int32_t i = 0; i < s.length[GRIDMESH_VIEW_heights]; ++i) {
    const float h = Height(rng, mode, specials);
    std::memcpy(&s.image[s.offset[GRIDMESH_VIEW_heights] + 4 * i], &h, 4);
  }
  for (int32_t q = 0; q < s.length[GRIDMESH_VIEW_quadMask]; ++q) {
    s.image[s.offset[GRIDMESH_VIEW_quadMask] + q] = static_cast<unsigned char>(rng());
  }
}

}  // namespace

Scenario RandomScenario(std::mt19937& rng, const ScenarioOptions& options) {
  Scenario s;
  Shape(rng, options.maxPoints, s.width, s.depth);
  // Zeros of both signs, infinities and NaNs only now and then: they make
  // most normals NaNs (a zero scale.y, though, gives flat normals).
  const float scales[] = {1.0f,
                          -1.0f,
                          0.5f,
                          3.0f,
                          0.001f,
                          -7.25f,
                          1e-20f,
                          1e20f,
                          0.0f,
                          -0.0f,
                          -std::numeric_limits<float>::infinity()};
  const auto scale = [&] {
    const int32_t k = Pick(rng, 0, Chance(rng, 70) ? 7 : 11);
    return k == 11 ? AnyNan(rng) : scales[k];
  };
  s.scale = {scale(), scale(), scale()};

  const int32_t points = s.width * s.depth;
  const int32_t quads = (s.width - 1) * (s.depth - 1);
  // Now and then the per-point buffers are longer than the grid and the
  // ranges go past its last point.
  const int32_t extra = options.failures && Chance(rng, 10) ? Pick(rng, 1, 5) : 0;
  s.length[GRIDMESH_VIEW_heights] = points + extra;
  s.length[GRIDMESH_VIEW_quadMask] = quads;
  s.length[GRIDMESH_VIEW_vertices] = s.length[GRIDMESH_VIEW_uvs] = s.length[GRIDMESH_VIEW_normals] =
      points + extra;
  s.length[GRIDMESH_VIEW_triangles] = 6 * quads;

  // Half of the jobs have outputs that line up for streaming.
  const bool lined = Chance(rng, 50);
  LayOut(s, rng, lined ? Pick(rng, 0, 15) : -1, lined ? Pick(rng, 0, 7) : -1);
  // An output inside another buffer. What the job writes there may be read
  // back as heights by later ranges, NaNs of both signs included. Half of
  // these jobs keep their inputs finite and moderate, so that no value grows
  // from range to range and the overlap itself is what they test.
  const bool overlapped = options.overlaps && Chance(rng, 12);
  if (overlapped) {
    const int32_t out = Pick(rng, GRIDMESH_VIEW_vertices, GRIDMESH_VIEW_triangles);
    const int32_t other = Pick(rng, 0, GRIDMESH_VIEW_COUNT - 1);
    const int64_t bytes = s.length[other] * ElementSize(other);
    if (other != out && bytes >= 4) {
      s.offset[out] = s.offset[other] + 4 * Pick(rng, 0, int32_t(bytes / 4) - 1);
    }
    const float moderate[] = {1.0f, -1.0f, 0.5f, 3.0f, -7.25f};
    s.scale = {moderate[Pick(rng, 0, 4)], moderate[Pick(rng, 0, 2)], moderate[Pick(rng, 0, 4)]};
  }
  FillImage(s, rng, overlapped && Chance(rng, 50) ? Inputs::kFinite : Inputs::kAnyNonFinite);
  if (options.overlaps && Chance(rng, 8)) {
    const int32_t view = Pick(rng, 0, GRIDMESH_VIEW_COUNT - 1);
    const int32_t out = Pick(rng, GRIDMESH_VIEW_vertices, GRIDMESH_VIEW_triangles);
    const int64_t bytes = s.length[out] * ElementSize(out);
    if (bytes >= 4) s.wordInArena[view] = s.offset[out] + 4 * Pick(rng, 0, int32_t(bytes / 4) - 1);
  }

  for (int32_t k = 0; k < GRIDMESH_VIEW_COUNT; ++k) {
    const bool output =
        k == GRIDMESH_VIEW_vertices || k == GRIDMESH_VIEW_uvs || k == GRIDMESH_VIEW_normals;
    const int32_t row = k == GRIDMESH_VIEW_heights     ? s.width
                        : k == GRIDMESH_VIEW_quadMask  ? s.width - 1
                        : k == GRIDMESH_VIEW_triangles ? 6 * (s.width - 1)
                                                       : s.width;
    s.rules[k] = RandomRule(rng, s.length[k], row, output, options.failures);
    if (options.failures && Chance(rng, 12)) {
      const uint32_t words[] = {12, 9, 10, 16, 13, 14, 0};
      s.versionWords[k] = words[Pick(rng, 0, 6)];
    }
  }
  if (options.failures) {
    if (Chance(rng, 50)) s.refusedIds = static_cast<uint32_t>(rng()) & 0x7eu;
    if (Chance(rng, 20)) s.refuseAtCall = Pick(rng, 1, 60);
  }
  s.ranges = RandomRanges(rng, points + extra, options.failures);
  return s;
}

Scenario PlainScenario(int32_t width, int32_t depth, std::mt19937& rng) {
  Scenario s;
  s.width = width;
  s.depth = depth;
  s.scale = {0.5f, 3.0f, -7.25f};
  const int32_t points = width * depth;
  s.length[GRIDMESH_VIEW_heights] = s.length[GRIDMESH_VIEW_vertices] = s.length[GRIDMESH_VIEW_uvs] =
      s.length[GRIDMESH_VIEW_normals] = points;
  s.length[GRIDMESH_VIEW_quadMask] = (width - 1) * (depth - 1);
  s.length[GRIDMESH_VIEW_triangles] = 6 * s.length[GRIDMESH_VIEW_quadMask];
  LayOut(s, rng, static_cast<int32_t>(rng() % 16), static_cast<int32_t>(rng() % 8));
  for (int32_t k : {GRIDMESH_VIEW_vertices, GRIDMESH_VIEW_uvs, GRIDMESH_VIEW_normals})
    s.rules[k].rule = RangeRule::kRange;
  FillImage(s, rng, Inputs::kOneKind);
  s.ranges = RandomRanges(rng, points, false);
  return s;
}

std::string Scenario::Describe() const {
  std::ostringstream out;
  out << width << "x" << depth << " scale " << scale.x << "," << scale.y << "," << scale.z;
  for (int32_t k = 0; k < GRIDMESH_VIEW_COUNT; ++k) {
    out << "\n  " << GridMeshViewName(k) << " @" << offset[k] << " len " << length[k] << " rule "
        << int(rules[k].rule) << "(" << rules[k].a << "," << rules[k].b << ") word "
        << versionWords[k] << (wordInArena[k] >= 0 ? " in arena @" : "")
        << (wordInArena[k] >= 0 ? std::to_string(wordInArena[k]) : "");
  }
  out << "\n  refused ids " << refusedIds << ", refused call " << refuseAtCall << "\n  ranges";
  for (const auto& [b, e] : ranges) out << " [" << b << "," << e << ")";
  return out.str();
}

Harness::Harness(const Scenario& scenario) : scenario_(scenario) {
  arena_.resize(scenario.image.size() + 64);
  const auto address = reinterpret_cast<uintptr_t>(arena_.data());
  arenaShift_ = static_cast<int64_t>((64 - (address & 63)) & 63);
}

namespace {

void Apply(GridMeshArrayView& view, const ViewRule& rule, int32_t begin, int32_t end) {
  switch (rule.rule) {
    case RangeRule::kWhole:
      view.minIndex = 0;
      view.maxIndex = view.length - 1;
      break;
    case RangeRule::kRange:
      view.minIndex = begin;
      view.maxIndex = end - 1;
      break;
    case RangeRule::kNarrowed:
      view.minIndex = begin + rule.a;
      view.maxIndex = end - 1 - rule.b;
      break;
    case RangeRule::kFixed:
      view.minIndex = rule.a;
      view.maxIndex = rule.b;
      break;
  }
}

void LogCheck(const char* kind, const AccessHandle* handle) {
  std::ostringstream entry;
  entry << kind << " " << handle->handleId << " v" << handle->version << " @"
        << static_cast<const void*>(handle->versionPtr) << " word " << *handle->versionPtr;
  FakeHost::Current().log.push_back(entry.str());
}

bool Refused(const AccessHandle* handle) {
  ++gCheckCalls;
  const Scenario& s = *gActive->scenario();
  return ((s.refusedIds >> handle->handleId) & 1u) != 0 || gCheckCalls == s.refuseAtCall;
}

}  // namespace

void Harness::Reset() {
  std::memcpy(arena(), scenario_.image.data(), scenario_.image.size());
  uint32_t* words[GRIDMESH_VIEW_COUNT];
  for (int32_t k = 0; k < GRIDMESH_VIEW_COUNT; ++k) {
    words[k] = scenario_.wordInArena[k] >= 0
                   ? reinterpret_cast<uint32_t*>(arena() + scenario_.wordInArena[k])
                   : &words_[k];
    *words[k] = scenario_.versionWords[k];
  }
  record = GridMeshJob{};
  record.width = scenario_.width;
  record.depth = scenario_.depth;
  record.scale = scenario_.scale;
  for (int32_t k = 0; k < GRIDMESH_VIEW_COUNT; ++k) {
    const GridMeshAccessHandle handle{words[k], 8, static_cast<uint32_t>(k + 1)};
    *GridMeshJobView(HostRecord(&record), k) =
        GridMeshWholeView(arena() + scenario_.offset[k], scenario_.length[k], handle);
  }
}

void Harness::Patch(int32_t begin, int32_t end) {
  for (int32_t k = 0; k < GRIDMESH_VIEW_COUNT; ++k) {
    Apply(*GridMeshJobView(HostRecord(&record), k), scenario_.rules[k], begin, end);
  }
}

Outcome Harness::Run(FastPathIsa isa, FastPathStores stores) {
  Reset();
  ForceFastPathIsa(isa);
  ForceFastPathStores(stores);
  Outcome outcome;
  {
    FakeHost host;
    gActive = this;
    gCheckCalls = 0;
    gHostFunctions.checkRead = [](const AccessHandle* handle) {
      LogCheck("checkRead", handle);
      if (Refused(handle)) throw HostRefusal{false, *handle};
    };
    gHostFunctions.checkWrite = [](const AccessHandle* handle) {
      LogCheck("checkWrite", handle);
      if (Refused(handle)) throw HostRefusal{true, *handle};
    };
    host.ranges = scenario_.ranges;
    host.onPatch = [](GridMeshJob*, int32_t begin, int32_t count) {
      gActive->Patch(
          begin, static_cast<int32_t>(static_cast<uint32_t>(begin) + static_cast<uint32_t>(count)));
    };
    int patchData = 0, rangesRecord = 0;
    try {
      RunParallelFor(&record, nullptr, &patchData, &rangesRecord, 0);
    } catch (const HostAbort& failure) {
      outcome.failure = "abort " + failure.typeName + ": " + failure.message;
    } catch (const HostRefusal& refusal) {
      outcome.failure = std::string("refused ") + (refusal.write ? "write " : "read ") +
                        std::to_string(refusal.handle.handleId);
    }
    outcome.log = host.log;
    for (const auto& [b, e] : host.requestsSaw) {
      outcome.log.push_back("request saw " + std::to_string(b) + " " + std::to_string(e));
    }
    gActive = nullptr;
  }
  ForceFastPathIsa(FastPathIsa::kAuto);
  ForceFastPathStores(FastPathStores::kAuto);
  outcome.arena.assign(arena(), arena() + scenario_.image.size());
  for (int32_t k = 0; k < GRIDMESH_VIEW_COUNT; ++k) {
    outcome.words[k] = *GridMeshJobView(HostRecord(&record), k)->safety.versionPtr;
  }
  return outcome;
}

std::vector<Variant> AllVariants() {
  return {
      {FastPathIsa::kAuto, FastPathStores::kAuto, "Auto"},
      {FastPathIsa::kScalar, FastPathStores::kInPlace, "Scalar"},
      {FastPathIsa::kSse2, FastPathStores::kInPlace, "Sse2"},
      {FastPathIsa::kSse2, FastPathStores::kStreaming, "Sse2Streaming"},
      {FastPathIsa::kAvx2, FastPathStores::kInPlace, "Avx2"},
      {FastPathIsa::kAvx2, FastPathStores::kStreaming, "Avx2Streaming"},
      {FastPathIsa::kNeon, FastPathStores::kInPlace, "Neon"},
  };
}

int32_t CaseCount(int32_t defaultCount) {
  const char* env = std::getenv("GRIDMESH_FASTPATH_CASES");
  if (env == nullptr || *env == '\0') return defaultCount;
  const long cases = std::strtol(env, nullptr, 10);
  return static_cast<int32_t>(std::max<long>(1, cases * defaultCount / kDefaultCases));
}

}  // namespace gridmesh::testing
