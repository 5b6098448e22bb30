#include "harness.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "gridmesh/gridmesh.h"
#include "guarded_memory.h"
#include "host/exports.h"
#include "job/fast/fast_path.h"
#include "job/grid_mesh_job.h"
#include "job_input.h"
#include "job_trace.h"
#include "reference_job.h"

namespace gridmesh::reliability {

namespace {

// How the host takes control back from its abort and from a refused check.
struct HostAbortSignal {};
struct HostRefusalSignal {};

// The state of the one job entry running on this thread.
struct Recording {
  const JobInput* job = nullptr;
  ::GridMeshJob* record = nullptr;
  std::vector<Event> events;
  Outcome outcome;
  uint32_t checks = 0;
  size_t nextRange = 0;
  void* chainHeadBefore = nullptr;
  void* frameSeen = nullptr;       // the chain-head word at the last host call under the entry
  GuardedSlot* buffers = nullptr;  // the six buffers, in view order
};

thread_local Recording* tRecording = nullptr;
thread_local void* tChainHead = nullptr;

Recording& Current() {
  return *tRecording;
}

// The chain-head word points at a 32-byte aligned frame on this thread's
// stack whose `previous` is the word's value from before the entry.
bool FrameLinked() {
  Recording& rec = Current();
  void* const word = tChainHead;
  rec.frameSeen = word;
  if (word == rec.chainHeadBefore || reinterpret_cast<uintptr_t>(word) % 32 != 0) return false;
  int here = 0;
  const intptr_t distance = reinterpret_cast<intptr_t>(word) - reinterpret_cast<intptr_t>(&here);
  if (distance < 0 || distance > (1 << 20)) return false;
  return *static_cast<void* const*>(word) == rec.chainHeadBefore;
}

bool IsCopy(const void* handle) {
  const auto* record = reinterpret_cast<const uint8_t*>(Current().record);
  const auto* p = static_cast<const uint8_t*>(handle);
  return p + 16 <= record || p >= record + sizeof(::GridMeshJob);
}

// The host's operations have the public header's function types, which
// are the ones the library calls them through (clang's -fsanitize=function
// checks that).
void Check(const GridMeshAccessHandle* handle, bool write) {
  Recording& rec = Current();
  const bool ok = FrameLinked() && IsCopy(handle);
  rec.events.push_back({write ? EventKind::kCheckWrite : EventKind::kCheckRead, 0, 0,
                        reinterpret_cast<uint64_t>(handle->versionPtr),
                        handle->version | uint64_t{handle->handleId} << 32, ok});
  if (++rec.checks == rec.job->refuseCheck) {
    rec.outcome.kind = Outcome::kRefused;
    rec.outcome.refusedWrite = write;
    rec.outcome.refusedHandleId = handle->handleId;
    throw HostRefusalSignal{};
  }
}

void CheckRead(const GridMeshAccessHandle* handle) {
  Check(handle, false);
}
void CheckWrite(const GridMeshAccessHandle* handle) {
  Check(handle, true);
}

uint8_t NextWorkRange(void* ranges, int32_t jobIndex, int32_t* begin, int32_t* end) {
  Recording& rec = Current();
  rec.events.push_back({EventKind::kRequest, *begin, *end, reinterpret_cast<uint64_t>(ranges),
                        static_cast<uint32_t>(jobIndex), FrameLinked()});
  if (rec.nextRange == rec.job->ranges.size()) return 0;
  const RangeInput& range = rec.job->ranges[rec.nextRange++];
  *begin = range.begin;
  *end = range.end;
  return 1;
}

// Under ASan, only the elements that each view permits now are accessible:
// any access outside a permitted range is caught, inside the buffer too.
void PermitViews(::GridMeshJob& record, GuardedSlot* buffers) {
  for (int slot = 0; slot < kViewCount; ++slot) {
    const GridMeshArrayView& view = *GridMeshJobView(&record, slot);
    const size_t size = static_cast<size_t>(GridMeshViewElementSize(slot));
    if (view.minIndex > view.maxIndex) {
      buffers[slot].Permit(0, 0);
    } else {
      buffers[slot].Permit(size_t(view.minIndex) * size, (size_t(view.maxIndex) + 1) * size);
    }
  }
}

void PatchViewRanges(void* patchData, ::GridMeshJob* record, int32_t begin, int32_t count) {
  Recording& rec = Current();
  rec.events.push_back({EventKind::kPatch, begin, count, reinterpret_cast<uint64_t>(patchData),
                        reinterpret_cast<uint64_t>(record), FrameLinked()});
  int32_t length[kViewCount], lo[kViewCount], hi[kViewCount];
  for (int slot = 0; slot < kViewCount; ++slot) {
    length[slot] = rec.job->views[slot].length;
    lo[slot] = GridMeshJobView(rec.record, slot)->minIndex;
    hi[slot] = GridMeshJobView(rec.record, slot)->maxIndex;
  }
  ApplyPatch(rec.job->ranges[rec.nextRange - 1], length, lo, hi);
  for (int slot = 0; slot < kViewCount; ++slot) {
    GridMeshJobView(rec.record, slot)->minIndex = lo[slot];
    GridMeshJobView(rec.record, slot)->maxIndex = hi[slot];
  }
  PermitViews(*rec.record, rec.buffers);
}

void Abort(const char* typeName, const char* message) {
  Recording& rec = Current();
  rec.events.push_back({EventKind::kAbort, 0, 0, 0, 0, tChainHead == rec.chainHeadBefore});
  rec.outcome.kind = Outcome::kAborted;
  rec.outcome.typeName = typeName;
  rec.outcome.message = message;
  throw HostAbortSignal{};
}

void** FrameChainHead() {
  Current().events.push_back({EventKind::kHead});
  return &tChainHead;
}

void* Resolve(const char* name) {
  const struct {
    const char* name;
    void* function;
  } kOperations[] = {
      {GRIDMESH_OP_ABORT, reinterpret_cast<void*>(Abort)},
      {GRIDMESH_OP_NEXT_WORK_RANGE, reinterpret_cast<void*>(NextWorkRange)},
      {GRIDMESH_OP_PATCH_VIEW_RANGES, reinterpret_cast<void*>(PatchViewRanges)},
      {GRIDMESH_OP_CHECK_READ, reinterpret_cast<void*>(CheckRead)},
      {GRIDMESH_OP_CHECK_WRITE, reinterpret_cast<void*>(CheckWrite)},
  };
  for (const auto& op : kOperations) {
    if (std::strcmp(op.name, name) == 0) return op.function;
  }
  std::fprintf(stderr, "gridmesh fuzz harness: the library asked for an unknown operation '%s'\n",
               name);
  std::abort();
}

size_t Capacity(int slot) {
  return size_t(MaxElements(slot)) * size_t(GridMeshViewElementSize(slot));
}

// Memory for one job at a time: six guarded buffers, the guarded record,
// and the version words.
struct Arena {
#define GRIDMESH_GUARDED_SLOT_(name, ...) GuardedSlot(Capacity(GRIDMESH_VIEW_##name)),
  GuardedSlot buffers[kViewCount] = {GRIDMESH_VIEWS(GRIDMESH_GUARDED_SLOT_)};
#undef GRIDMESH_GUARDED_SLOT_
  GuardedSlot record{sizeof(::GridMeshJob)};
  uint32_t versionWords[kViewCount] = {};
};

Arena& TheArena() {
  // The library's table is filled once per process, through its exports.
  static Arena* arena = [] {
    GridMeshJobsInitialize(Resolve);
    GridMeshJobsSetupExtra(FrameChainHead);
    return new Arena;
  }();
  return *arena;
}

void FillRecord(const JobInput& job, uint8_t* const buffers[kViewCount],
                uint32_t* const versionWords, const int32_t* minIndex, const int32_t* maxIndex,
                ::GridMeshJob& record) {
  std::memset(&record, 0, sizeof record);
  for (int slot = 0; slot < kViewCount; ++slot) {
    const ViewInput& in = job.views[slot];
    GridMeshArrayView& view = *GridMeshJobView(&record, slot);
    view.buffer = buffers[slot];
    view.length = in.length;
    view.minIndex = minIndex[slot];
    view.maxIndex = maxIndex[slot];
    view.reserved20 = in.reserved20;
    view.safety = {&versionWords[slot], in.version, in.handleId};
    view.reserved40 = in.reserved40;
  }
  record.width = job.width;
  record.depth = job.depth;
  std::memcpy(&record.scale, job.scaleBits, sizeof record.scale);
  record.reserved116 = job.reserved116;
}

HarnessCounts gCounts;

std::string Hex(const uint8_t* bytes, size_t n) {
  std::string out;
  char two[4];
  for (size_t k = 0; k < n; ++k) {
    std::snprintf(two, sizeof two, "%02x", bytes[k]);
    out += two;
  }
  return out;
}

bool IsNaN(const uint8_t* bytes) {
  uint32_t bits = 0;
  std::memcpy(&bits, bytes, 4);
  return (bits & 0x7fffffffu) > 0x7f800000u;
}

// Whether every NaN the job can produce has the same bits. With finite
// heights and scale, and samples too small for the Sobel sums to overflow,
// tx and tz stay finite, so no NaN is ever negated or meets another one:
// each NaN is the default NaN of one invalid operation (0 / 0, inf * 0),
// whose bits depend only on the order of the operations (the sign is
// flipped before the division, say). Otherwise NaNs of different payloads
// or signs can meet in one operation, and which one it returns depends on
// the order of its operands, which compilers may swap and IEEE 754 leaves
// open.
bool NaNBitsReproducible(const JobInput& job) {
  float scale[3];
  std::memcpy(scale, job.scaleBits, sizeof scale);
  for (const float s : scale) {
    if (!std::isfinite(s)) return false;
  }
  double largest = 0.0;
  for (const uint32_t bits : job.heightBits) {
    float h = 0.0f;
    std::memcpy(&h, &bits, 4);
    if (!std::isfinite(h)) return false;
    largest = std::max(largest, std::fabs(double{h}));
  }
  return largest * std::fabs(double{scale[1]}) <= 1e30;
}

// Bit for bit; where NaN bits are not reproducible (above), any NaN
// matches any NaN in the float buffers, and only "NaN or not" counts.
std::string CompareBuffers(int slot, const uint8_t* actual, const std::vector<uint8_t>& expected,
                           bool nanBitsExact) {
  if (expected.empty() || std::memcmp(actual, expected.data(), expected.size()) == 0) return {};
  const bool floats =
      slot != GRIDMESH_VIEW_quadMask && slot != GRIDMESH_VIEW_triangles && !nanBitsExact;
  size_t at = 0;
  for (; at < expected.size(); at += floats ? 4 : 1) {
    if (floats) {
      if (std::memcmp(actual + at, expected.data() + at, 4) != 0 &&
          !(IsNaN(actual + at) && IsNaN(expected.data() + at))) {
        break;
      }
    } else if (actual[at] != expected[at]) {
      break;
    }
  }
  if (at >= expected.size()) return {};
  const size_t size = static_cast<size_t>(GridMeshViewElementSize(slot));
  const size_t element = at / size;
  return std::string(GridMeshViewName(slot)) + "[" + std::to_string(element) + "] is " +
         Hex(actual + element * size, size) + ", the model has " +
         Hex(expected.data() + element * size, size) + "\n";
}

}  // namespace

std::string CheckJobBytes(std::span<const uint8_t> bytes) {
  Arena& arena = TheArena();
  const JobInput job = DecodeJob(bytes);

  uint8_t* buffers[kViewCount];
  for (int slot = 0; slot < kViewCount; ++slot) {
    const std::vector<uint8_t> initial = InitialBufferBytes(job, slot);
    buffers[slot] = arena.buffers[slot].Place(initial.size(), job.views[slot].guardBelow);
    if (!initial.empty()) std::memcpy(buffers[slot], initial.data(), initial.size());
    arena.versionWords[slot] = job.views[slot].versionWord;
  }
  auto* record = reinterpret_cast<::GridMeshJob*>(
      arena.record.Place(sizeof(::GridMeshJob), /*guardBelow=*/false));
  int32_t lo[kViewCount], hi[kViewCount];
  for (int slot = 0; slot < kViewCount; ++slot) {
    lo[slot] = job.views[slot].minIndex;
    hi[slot] = job.views[slot].maxIndex;
  }
  FillRecord(job, buffers, arena.versionWords, lo, hi, *record);

  // Addresses the library passes on but never reads: all inside guard pages.
  void* const additional = const_cast<void*>(arena.buffers[GRIDMESH_VIEW_heights].Guard());
  void* const patchData = const_cast<void*>(arena.buffers[GRIDMESH_VIEW_quadMask].Guard());
  void* const ranges = const_cast<void*>(arena.buffers[GRIDMESH_VIEW_vertices].Guard());

  HostAddresses addresses;
  addresses.record = reinterpret_cast<uint64_t>(record);
  addresses.patchData = reinterpret_cast<uint64_t>(patchData);
  addresses.ranges = reinterpret_cast<uint64_t>(ranges);
  for (int slot = 0; slot < kViewCount; ++slot) {
    addresses.versionPtr[slot] = reinterpret_cast<uint64_t>(&arena.versionWords[slot]);
  }
  static ReferenceRun model;
  RunReferenceJob(job, addresses, model);

  static Recording rec;
  rec.job = &job;
  rec.record = record;
  rec.events.clear();
  rec.outcome = Outcome{};
  rec.checks = 0;
  rec.nextRange = 0;
  rec.chainHeadBefore = reinterpret_cast<void*>(job.chainHeadBefore);
  rec.frameSeen = nullptr;
  rec.buffers = arena.buffers;
  // Every kernel the machine runs gets the same jobs; all must match the model.
  const auto isa = static_cast<FastPathIsa>(job.kernel % 8 % 6);
  ForceFastPathIsa(IsFastPathIsaSupported(isa) ? isa : FastPathIsa::kAuto);
  ForceFastPathStores(static_cast<FastPathStores>(job.kernel / 8 % 4 % 3));
  PermitViews(*record, arena.buffers);
  tRecording = &rec;
  tChainHead = rec.chainHeadBefore;
  try {
    GridMeshJobEntry(record, additional, patchData, ranges, job.jobIndex);
  } catch (const HostAbortSignal&) {
  } catch (const HostRefusalSignal&) {
  }
  tRecording = nullptr;
  for (GuardedSlot& buffer : arena.buffers) buffer.PermitAll();

  std::string difference;
  // The chain-head word: back to its value after a return or an abort; after
  // a refusal in the host's check the library has popped nothing, and the
  // host puts the word back itself.
  if (rec.outcome.kind == Outcome::kRefused) {
    if (tChainHead != rec.frameSeen || tChainHead == rec.chainHeadBefore) {
      difference += "after the refusal the chain-head word no longer points at the entry's frame\n";
    }
  } else if (tChainHead != rec.chainHeadBefore) {
    difference += "the chain-head word is not back to its value from before the entry\n";
  }
  tChainHead = nullptr;

  if (!(rec.outcome == model.outcome)) {
    difference +=
        "outcome: library " + Describe(rec.outcome) + ", model " + Describe(model.outcome) + "\n";
  }
  if (rec.events != model.events) {
    size_t k = 0;
    while (k < rec.events.size() && k < model.events.size() && rec.events[k] == model.events[k]) {
      ++k;
    }
    difference += "host calls differ at call " + std::to_string(k) + " of " +
                  std::to_string(rec.events.size()) + " (model " +
                  std::to_string(model.events.size()) + "): library " +
                  (k < rec.events.size() ? Describe(rec.events[k]) : "nothing") + ", model " +
                  (k < model.events.size() ? Describe(model.events[k]) : "nothing") + "\n";
  }
  const bool nanBitsExact = NaNBitsReproducible(job);
  for (int slot = 0; slot < kViewCount; ++slot) {
    difference += CompareBuffers(slot, buffers[slot], model.buffers[slot], nanBitsExact);
    gCounts.bytesCompared += model.buffers[slot].size();
    if (!arena.buffers[slot].Intact()) {
      difference += std::string("bytes beside the ") + GridMeshViewName(slot) + " buffer changed\n";
    }
    if (arena.versionWords[slot] != job.views[slot].versionWord) {
      difference += std::string("the ") + GridMeshViewName(slot) + " version word changed\n";
    }
  }
  // The record: as the host left it after its patches, not a byte more.
  ::GridMeshJob expected;
  FillRecord(job, buffers, arena.versionWords, model.minIndex, model.maxIndex, expected);
  // The record has no padding: comparing its bytes compares every field.
  // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
  if (std::memcmp(&expected, record, sizeof expected) != 0) {
    difference += "the record differs from what the host wrote into it\n";
  }
  if (!arena.record.Intact()) difference += "bytes beside the record changed\n";

  ++gCounts.runs;
  switch (rec.outcome.kind) {
    case Outcome::kReturned:
      ++gCounts.returned;
      break;
    case Outcome::kAborted:
      ++gCounts.aborted;
      break;
    case Outcome::kRefused:
      ++gCounts.refused;
      break;
  }
  return difference;
}

std::string DescribeJobBytes(std::span<const uint8_t> bytes) {
  const JobInput job = DecodeJob(bytes);
  std::string out = "width " + std::to_string(job.width) + ", depth " + std::to_string(job.depth);
  char scale[80];
  std::snprintf(scale, sizeof scale, ", scale bits %08x %08x %08x", job.scaleBits[0],
                job.scaleBits[1], job.scaleBits[2]);
  out += scale;
  out += ", job index " + std::to_string(job.jobIndex) + ", refuse check " +
         std::to_string(job.refuseCheck) + "\n";
  for (int slot = 0; slot < kViewCount; ++slot) {
    const ViewInput& v = job.views[slot];
    char line[160];
    std::snprintf(line, sizeof line,
                  "  %-9s length %d, permitted [%d...%d], word %#x, version %#x, %s\n",
                  GridMeshViewName(slot), v.length, v.minIndex, v.maxIndex, v.versionWord,
                  v.version, v.guardBelow ? "guard below" : "guard above");
    out += line;
  }
  out += "  ranges:";
  for (const RangeInput& r : job.ranges) {
    char range[48];
    std::snprintf(range, sizeof range, r.patch ? " [%d,%d)p%d" : " [%d,%d)", r.begin, r.end,
                  r.patch & 15);
    out += range;
  }
  return out + "\n";
}

const HarnessCounts& Counts() {
  return gCounts;
}

}  // namespace gridmesh::reliability
