// A whole job as a host would set it up, decoded from arbitrary bytes: the
// grid size and scale, each view's buffer length, permitted range, version
// word and handle, the buffer contents, the ranges the host hands out and
// what the host does in its range patches and access checks.
//
// Every byte string decodes to a job; missing bytes read as zero. The host
// keeps each permitted range inside its buffer (0 <= minIndex and
// maxIndex <= length - 1, or empty), as a well-behaved host must, but
// nothing else is kept sane: width and depth may be 0, negative or so large
// that width * depth passes 2^31 (with short buffers), scale and heights
// take any float bits, and ranges may be negative, empty or reversed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "gridmesh/gridmesh.h"

namespace gridmesh::reliability {

// The six views, by their place in the public header's GRIDMESH_VIEWS.
inline constexpr int kViewCount = GRIDMESH_VIEW_COUNT;

// Buffers stay short so that one execution is fast: at most this many
// elements per grid point (six times as many triangle slots).
inline constexpr int32_t kMaxElements = 2048;
constexpr int32_t MaxElements(int slot) {
  return slot == GRIDMESH_VIEW_triangles ? 6 * kMaxElements : kMaxElements;
}
// At most this many ranges per job.
inline constexpr int32_t kMaxRanges = 512;

struct ViewInput {
  int32_t length = 0;
  int32_t minIndex = 0;
  int32_t maxIndex = -1;
  uint32_t versionWord = 8;  // the host's word that the fast test reads
  uint32_t version = 8;      // what the view expects in it
  uint32_t handleId = 0;
  uint32_t reserved20 = 0;  // bytes the library must not read; filled with noise
  uint64_t reserved40 = 0;
  bool guardBelow = false;  // buffer starts right after a guard page, else ends right before one
};

// What the host's patch call does for one range (bits may combine).
enum PatchBits : uint8_t {
  kNarrowOutputs = 1,    // vertices, uvs, normals to [begin, end - 1]
  kNarrowHeights = 2,    // heights to [begin, end - 1]
  kNarrowQuadViews = 4,  // quadMask and triangles to [begin, end - 1]
  kSetOneView = 8,       // view `view` to [first, last]
};

struct RangeInput {
  int32_t begin = 0;
  int32_t end = 0;
  uint8_t patch = 0;
  uint8_t view = 0;  // kSetOneView: which view and its new range
  int32_t first = 0;
  int32_t last = -1;
};

struct JobInput {
  int32_t width = 1;
  int32_t depth = 1;
  uint32_t scaleBits[3] = {0x3f800000u, 0x3f800000u, 0x3f800000u};
  uint32_t reserved116 = 0;
  ViewInput views[kViewCount];
  std::vector<RangeInput> ranges;
  // The check call (counted from 1 over the job) that the host refuses; 0: none.
  uint32_t refuseCheck = 0;
  int32_t jobIndex = 0;
  uintptr_t chainHeadBefore = 0;  // the worker's chain-head word before the entry
  uint8_t outputFill = 0;         // initial byte of every output buffer
  // Initial contents of the heights and quadMask buffers (their view lengths).
  std::vector<uint32_t> heightBits;
  std::vector<uint8_t> maskBytes;
  // Which of the library's kernels runs the job (bits 0-2: auto, per access,
  // scalar, SSE2, AVX2, NEON, where supported) and how it stores (bits 3-4:
  // auto, in place, streaming). Host-side only: the job never sees it.
  uint8_t kernel = 0;
};

JobInput DecodeJob(std::span<const uint8_t> bytes);

// Elements that a whole job over width * depth indices touches, per view,
// computed without wrapping (possibly negative or beyond 32 bits; the
// triangle count saturates near 2^43).
int64_t WholeJobLength(int32_t width, int32_t depth, int slot);

// The host side of one range's patch, shared by the recording host and the
// reference model so both see the same permitted ranges. `minIndex` and
// `maxIndex` hold the six views' ranges and are changed in place; every
// new range stays inside its buffer.
void ApplyPatch(const RangeInput& range, const int32_t length[kViewCount],
                int32_t minIndex[kViewCount], int32_t maxIndex[kViewCount]);

}  // namespace gridmesh::reliability
