#include "job/fast_path.h"

#include <cstdint>

#include "job/cpu_features.h"
#include "job/fast_kernels.h"
#include "job/grid_mesh_job.h"

namespace gridmesh {

namespace {

// Points per kernel call (one more for a block that starts at column 0, so
// the vector steps after the border point stay whole).
constexpr int32_t kBlockPoints = 64;

// Grids whose outputs take at least this much go past the caches with
// non-temporal stores; smaller ones are stored in place and may stay in the
// last-level cache for whoever reads them next (docs/performance.md).
constexpr int64_t kStreamingMinBytes = int64_t{16} << 20;

constinit FastPathIsa gForcedIsa = FastPathIsa::kAuto;
constinit FastPathStores gForcedStores = FastPathStores::kAuto;
// Filled on first use. Threads that race to fill it compute and store the
// same value.
constinit FastPathIsa gDetectedIsa = FastPathIsa::kAuto;

FastPathIsa Detect() {
#if defined(GRIDMESH_FORCE_SCALAR)
  return FastPathIsa::kScalar;
#elif defined(__x86_64__)
  return CpuHasAvx2() ? FastPathIsa::kAvx2 : FastPathIsa::kSse2;
#elif defined(__aarch64__)
  return FastPathIsa::kNeon;
#else
  return FastPathIsa::kScalar;
#endif
}

const FastKernels* KernelsFor(FastPathIsa isa) {
  switch (isa) {
    case FastPathIsa::kScalar:
      return &ScalarKernels();
#if defined(__x86_64__) && !defined(GRIDMESH_FORCE_SCALAR)
    case FastPathIsa::kSse2:
      return &Sse2Kernels();
    case FastPathIsa::kAvx2:
      return CpuHasAvx2() ? &Avx2Kernels() : nullptr;
#endif
#if defined(__aarch64__) && !defined(GRIDMESH_FORCE_SCALAR)
    case FastPathIsa::kNeon:
      return &NeonKernels();
#endif
    default:
      return nullptr;
  }
}

FastPathIsa SelectedIsa() {
  if (gForcedIsa != FastPathIsa::kAuto) return gForcedIsa;
  if (gDetectedIsa == FastPathIsa::kAuto) gDetectedIsa = Detect();
  return gDetectedIsa;
}

// Index arithmetic of the proof is 64-bit: nothing in it wraps.
struct Interval {
  int64_t lo, hi;  // inclusive; empty when lo > hi
};

int64_t Min(int64_t a, int64_t b) {
  return a < b ? a : b;
}
int64_t Max(int64_t a, int64_t b) {
  return a > b ? a : b;
}

Interval Intersect(Interval a, Interval b) {
  return {Max(a.lo, b.lo), Min(a.hi, b.hi)};
}

template <typename T>
Interval PermittedRange(const ArrayView<T>& view) {
  return {view.minIndex, view.maxIndex};
}

int64_t FloorDiv(int64_t a, int64_t b) {
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}
int64_t CeilDiv(int64_t a, int64_t b) {
  return -FloorDiv(-a, b);
}

// The quads whose six slots 6q .. 6q + 5 all lie in the permitted slots.
Interval QuadsOfSlots(Interval slots) {
  return {CeilDiv(slots.lo, 6), FloorDiv(slots.hi - 5, 6)};
}

struct Grid {
  int64_t width, depth;
};

// In row z, the first column in xs .. xt - 1 at which some access fails its
// range test (xt when none does). Within a row the smallest and the largest
// height element a point reads (its reads 1 and 12) never decrease with x,
// and neither does its quad index.
int64_t RowPassEnd(Grid g, int64_t z, int64_t xs, int64_t xt, Interval heights, Interval quads) {
  int64_t end = xt;
  const int64_t zb = z > 0 ? z - 1 : 0;
  const int64_t zt = z + 1 < g.depth ? z + 1 : g.depth - 1;
  if ((xs > 0 ? xs - 1 : 0) + zb * g.width < heights.lo) return xs;
  // Read 12 of column x is element min(x + 1, width - 1) + zt * width.
  const int64_t lastColumnAllowed = heights.hi - zt * g.width;
  if (g.width - 1 > lastColumnAllowed) end = Min(end, Max(xs, lastColumnAllowed));

  if (z < g.depth - 1) {
    const int64_t cornerEnd = Min(xt, g.width - 1);
    if (xs < cornerEnd) {
      const int64_t base = z * (g.width - 1);
      if (xs + base < quads.lo) return xs;
      const int64_t firstFailing = quads.hi - base + 1;
      if (firstFailing < cornerEnd) end = Min(end, Max(xs, firstFailing));
    }
  }
  return end;
}

int64_t RangeTestsPassUntil(Grid g, int64_t first, int64_t stop, Interval heights, Interval quads) {
  for (int64_t z = first / g.width; z * g.width < stop; ++z) {
    const int64_t rowStart = z * g.width;
    const int64_t xs = Max(first, rowStart) - rowStart;
    const int64_t xt = Min(stop, rowStart + g.width) - rowStart;
    const int64_t pass = RowPassEnd(g, z, xs, xt, heights, quads);
    if (pass < xt) return rowStart + pass;
  }
  return stop;
}

// The first index at or after `first` that is a quad's first corner, or
// INT64_MAX.
int64_t FirstCorner(Grid g, int64_t first) {
  const int64_t z = first / g.width;
  const int64_t x = first % g.width;
  if (g.width < 2 || z >= g.depth - 1) return INT64_MAX;
  if (x < g.width - 1) return first;
  return z + 1 < g.depth - 1 ? (z + 1) * g.width : INT64_MAX;
}

// Quads before point `index` in index order: where its slots start.
int64_t QuadCursor(Grid g, int64_t index) {
  const int64_t z = index / g.width;
  const int64_t x = index % g.width;
  return Min(x + z * (g.width - 1), (g.width - 1) * (g.depth - 1));
}

bool ReadPasses(const AccessHandle& handle) {
  return (*handle.versionPtr & ~kReadIgnoredBits) == handle.version;
}
bool WritePasses(const AccessHandle& handle) {
  return (*handle.versionPtr & ~kWriteIgnoredBits) == handle.version;
}

// Bytes [lo, hi).
struct Region {
  uint64_t lo, hi;
};

bool Overlap(Region a, Region b) {
  return a.lo < b.hi && b.lo < a.hi;
}

// Elements first .. first + count - 1 of size `size` at base; false if the
// addresses would wrap.
bool Span(const void* base, int64_t first, int64_t count, int64_t size, Region& out) {
  out = {0, 0};
  if (count <= 0) return true;
  const auto start = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(base));
  uint64_t lo = 0, hi = 0;
  if (__builtin_add_overflow(start, static_cast<uint64_t>(first * size), &lo) ||
      __builtin_add_overflow(lo, static_cast<uint64_t>(count * size), &hi)) {
    return false;
  }
  out = {lo, hi};
  return true;
}

// No element the prefix writes lies in another output, in an input it
// reads, in the record or in a version word: then no write of the prefix can
// change anything that a later access of the prefix reads or tests.
bool OutputsStandApart(const GridMeshJob& job, Grid g, int64_t first, int64_t stop) {
  const int64_t count = stop - first;
  const int64_t zFirst = first / g.width;
  const int64_t zLast = (stop - 1) / g.width;
  const int64_t rowLo = zFirst > 0 ? zFirst - 1 : 0;
  const int64_t rowHi = zLast + 1 < g.depth ? zLast + 1 : g.depth - 1;
  const int64_t quadFirst = QuadCursor(g, first);
  const int64_t quadCount = QuadCursor(g, stop) - quadFirst;

  Region outputs[4];
  Region others[9];
  bool ok =
      Span(job.vertices.buffer, first, count, 12, outputs[0]) &&
      Span(job.uvs.buffer, first, count, 8, outputs[1]) &&
      Span(job.normals.buffer, first, count, 12, outputs[2]) &&
      Span(job.triangles.buffer, 6 * quadFirst, 6 * quadCount, 4, outputs[3]) &&
      Span(job.heights.buffer, rowLo * g.width, (rowHi - rowLo + 1) * g.width, 4, others[0]) &&
      Span(job.quadMask.buffer, quadFirst, quadCount, 1, others[1]) &&
      Span(&job, 0, 1, sizeof(GridMeshJob), others[2]);
  if (!ok) return false;
  const AccessHandle* handles[6] = {&job.heights.safety,  &job.quadMask.safety,
                                    &job.vertices.safety, &job.uvs.safety,
                                    &job.normals.safety,  &job.triangles.safety};
  for (int32_t k = 0; k < 6; ++k) {
    if (!Span(handles[k]->versionPtr, 0, 1, 4, others[3 + k])) return false;
  }
  for (int32_t a = 0; a < 4; ++a) {
    for (int32_t b = a + 1; b < 4; ++b) {
      if (Overlap(outputs[a], outputs[b])) return false;
    }
    for (const Region& other : others) {
      if (Overlap(outputs[a], other)) return false;
    }
  }
  return true;
}

// Copies 4-byte words; the compiler must not turn it into a call of memcpy
// (the library links against nothing).
using AliasedWord = uint32_t __attribute__((may_alias));
void CopyWords(void* dst, const void* src, int32_t bytes) {
  auto* out = static_cast<AliasedWord*>(dst);
  const auto* in = static_cast<const AliasedWord*>(src);
  for (int32_t n = 0; n < bytes / 4; ++n) {
    __asm__("" : : : "memory");
    out[n] = in[n];
  }
}

// One output buffer written through a staging area on the stack, so that the
// destination receives whole 64-byte lines with non-temporal stores. The
// partial lines at the two ends of the range are stored in place, byte
// exact: the rest of those lines belongs to other ranges.
template <int32_t Capacity>
struct StagedStream {
  alignas(64) unsigned char stage[Capacity + 64];
  unsigned char* line;  // the destination line that stage[0] stands for
  int32_t fill;         // bytes of stage in use, from the line's start
  int32_t ownedFrom;    // bytes of the first line before this one are not ours

  void Start(void* dst) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(dst);
    line = reinterpret_cast<unsigned char*>(address & ~uintptr_t{63});
    fill = ownedFrom = static_cast<int32_t>(address & 63);
  }
  void* Next() { return stage + fill; }
  void Commit(int32_t bytes, const FastKernels& kernels) {
    fill += bytes;
    const int32_t lines = fill / 64;
    if (lines == 0) return;
    int32_t firstStreamed = 0;
    if (ownedFrom > 0) {
      CopyWords(line + ownedFrom, stage + ownedFrom, 64 - ownedFrom);
      ownedFrom = 0;
      firstStreamed = 1;
    }
    if (lines > firstStreamed) {
      kernels.streamLines(line + 64 * firstStreamed, stage + 64 * firstStreamed,
                          lines - firstStreamed);
    }
    CopyWords(stage, stage + 64 * lines, fill - 64 * lines);
    line += 64 * lines;
    fill -= 64 * lines;
  }
  void Finish() { CopyWords(line + ownedFrom, stage + ownedFrom, fill - ownedFrom); }
};

constexpr int32_t kBlockMax = kBlockPoints + 1;

struct Streams {
  StagedStream<12 * kBlockMax> vertices;
  StagedStream<8 * kBlockMax> uvs;
  StagedStream<12 * kBlockMax> normals;
  StagedStream<24 * kBlockMax> triangles;
};

bool AlignedTo4(const void* p) {
  return (reinterpret_cast<uintptr_t>(p) & 3) == 0;
}

bool UseStreaming(const FastKernels& kernels, const GridMeshJob& job, Grid g) {
  if (kernels.streamLines == nullptr || gForcedStores == FastPathStores::kInPlace) return false;
  if (!AlignedTo4(job.vertices.buffer) || !AlignedTo4(job.uvs.buffer) ||
      !AlignedTo4(job.normals.buffer) || !AlignedTo4(job.triangles.buffer)) {
    return false;
  }
  if (gForcedStores == FastPathStores::kStreaming) return true;
  const int64_t bytes = g.width * g.depth * 32 + (g.width - 1) * (g.depth - 1) * 24;
  return bytes >= kStreamingMinBytes;
}

FastRow MakeRow(const GridMeshJob& job, Grid g, int64_t z) {
  const int64_t zb = z > 0 ? z - 1 : 0;
  const int64_t zt = z + 1 < g.depth ? z + 1 : g.depth - 1;
  const float* heights = job.heights.buffer;
  const float fz = static_cast<float>(static_cast<int32_t>(z));
  FastRow row;
  row.below = heights + zb * g.width;
  row.center = heights + z * g.width;
  row.above = heights + zt * g.width;
  row.mask = (g.width > 1 && z < g.depth - 1) ? job.quadMask.buffer + z * (g.width - 1) : nullptr;
  row.width = job.width;
  row.rowBase = static_cast<int32_t>(z * g.width);
  row.scaleX = job.scale.x;
  row.scaleY = job.scale.y;
  row.scaleZ = job.scale.z;
  row.floatWidth = static_cast<float>(job.width);
  row.vertexZ = fz * job.scale.z;
  row.uvV = fz / static_cast<float>(job.depth);
  return row;
}

void RunKernel(const FastKernels& kernels, const GridMeshJob& job, Grid g, int64_t first,
               int64_t stop) {
  const bool streaming = UseStreaming(kernels, job, g);
  Streams streams;
  if (streaming) {
    streams.vertices.Start(job.vertices.buffer + first);
    streams.uvs.Start(job.uvs.buffer + first);
    streams.normals.Start(job.normals.buffer + first);
    streams.triangles.Start(job.triangles.buffer + 6 * QuadCursor(g, first));
  }
  for (int64_t z = first / g.width; z * g.width < stop; ++z) {
    const int64_t rowStart = z * g.width;
    const int64_t xt = Min(stop, rowStart + g.width) - rowStart;
    const FastRow row = MakeRow(job, g, z);
    for (int64_t x0 = Max(first, rowStart) - rowStart; x0 < xt;) {
      const int64_t x1 = Min(xt, x0 + kBlockPoints + (x0 == 0 ? 1 : 0));
      const auto n = static_cast<int32_t>(x1 - x0);
      const auto corners =
          static_cast<int32_t>(row.mask != nullptr ? Max(0, Min(x1, g.width - 1) - x0) : 0);
      if (streaming) {
        kernels.computeRowBlock(row, static_cast<int32_t>(x0), static_cast<int32_t>(x1),
                                static_cast<float*>(streams.vertices.Next()),
                                static_cast<float*>(streams.uvs.Next()),
                                static_cast<float*>(streams.normals.Next()),
                                static_cast<int32_t*>(streams.triangles.Next()));
        streams.vertices.Commit(12 * n, kernels);
        streams.uvs.Commit(8 * n, kernels);
        streams.normals.Commit(12 * n, kernels);
        streams.triangles.Commit(24 * corners, kernels);
      } else {
        const int64_t i = rowStart + x0;
        int32_t* slots =
            row.mask != nullptr ? job.triangles.buffer + 6 * (x0 + z * (g.width - 1)) : nullptr;
        kernels.computeRowBlock(row, static_cast<int32_t>(x0), static_cast<int32_t>(x1),
                                &job.vertices.buffer[i].x, &job.uvs.buffer[i].x,
                                &job.normals.buffer[i].x, slots);
      }
      x0 = x1;
    }
  }
  if (streaming) {
    streams.vertices.Finish();
    streams.uvs.Finish();
    streams.normals.Finish();
    streams.triangles.Finish();
    kernels.storeFence();
  }
}

}  // namespace

int32_t RunFastPath(const GridMeshJob* record, int32_t begin, int32_t end) {
  const FastKernels* kernels = KernelsFor(SelectedIsa());
  if (kernels == nullptr) return begin;
  const GridMeshJob& job = *record;
  const Grid g{job.width, job.depth};
  if (g.width < 1 || g.depth < 1) return begin;
  const int64_t points = g.width * g.depth;
  // Records the host promises never to write; the checked path takes them.
  if (points > INT32_MAX || 6 * (g.width - 1) * (g.depth - 1) > INT32_MAX) return begin;

  const int64_t first = begin;
  if (first < 0 || first >= points || first >= end) return begin;
  int64_t stop = Min(end, points);

  // Range tests. vertices, uvs and normals are reached at the index alone.
  const Interval outputs =
      Intersect(Intersect(PermittedRange(job.vertices), PermittedRange(job.uvs)),
                PermittedRange(job.normals));
  if (first < outputs.lo || first > outputs.hi) return begin;
  stop = Min(stop, outputs.hi + 1);
  const Interval quads =
      Intersect(PermittedRange(job.quadMask), QuadsOfSlots(PermittedRange(job.triangles)));
  stop = RangeTestsPassUntil(g, first, stop, PermittedRange(job.heights), quads);
  if (stop == first) return begin;

  // Permission tests, of the version words the checked path would read in
  // the prefix: index `first` reaches the first four views, and the mask and
  // the slots are reached from the first quad corner on.
  if (!ReadPasses(job.heights.safety) || !WritePasses(job.vertices.safety) ||
      !WritePasses(job.uvs.safety) || !WritePasses(job.normals.safety)) {
    return begin;
  }
  const int64_t corner = FirstCorner(g, first);
  if (corner < stop && (!ReadPasses(job.quadMask.safety) || !WritePasses(job.triangles.safety))) {
    stop = corner;
    if (stop == first) return begin;
  }

  if (!OutputsStandApart(job, g, first, stop)) return begin;

  RunKernel(*kernels, job, g, first, stop);
  return static_cast<int32_t>(stop);
}

bool IsFastPathIsaSupported(FastPathIsa isa) {
  return isa == FastPathIsa::kAuto || isa == FastPathIsa::kPerAccess || KernelsFor(isa) != nullptr;
}

void ForceFastPathIsa(FastPathIsa isa) {
  gForcedIsa = isa;
}

void ForceFastPathStores(FastPathStores stores) {
  gForcedStores = stores;
}

FastPathIsa DetectedFastPathIsa() {
  return Detect();
}

}  // namespace gridmesh
