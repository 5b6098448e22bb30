#include "job/fast/fast_path.h"

#include <cstdint>

#include "job/fast/cpu_features.h"
#include "job/fast/fast_kernels.h"
#include "job/grid_mesh_job.h"

namespace gridmesh {

namespace {

// Non-temporal stores pay only where the grid's outputs would not stay in
// the last-level cache anyway (at least this many bytes) and the range
// writes enough of them that the stores fill whole lines and the fence at
// its end is paid for (docs/performance.md). Everything else is stored in
// place and may stay in the cache for whoever reads it next.
constexpr int64_t kStreamingMinBytes = int64_t{16} << 20;
constexpr int64_t kStreamingMinRangeBytes = int64_t{32} << 10;

constinit FastPathIsa gForcedIsa = FastPathIsa::kAuto;
constinit FastPathStores gForcedStores = FastPathStores::kAuto;
// Filled once at start-up by InitializeFastPath, before any job runs, and
// only read by jobs (no thread writes it while others read it).
constinit FastPathIsa gDetectedIsa = FastPathIsa::kAuto;
// The same for AVX2 support: 0 not yet asked, 1 no, 2 yes. Asking the
// processor traps to the hypervisor on a virtual machine, so it is asked
// once, not per range. Without start-up (tests that drive the objects
// directly) every range asks again and nothing is stored.
#if defined(__x86_64__) && !defined(GRIDMESH_FORCE_SCALAR)
constinit int32_t gAvx2Support = 0;

bool HasAvx2() {
  if (gAvx2Support != 0) return gAvx2Support == 2;
  return CpuHasAvx2();
}
#endif

FastPathIsa Detect() {
#if defined(GRIDMESH_FORCE_SCALAR)
  return FastPathIsa::kScalar;
#elif defined(__x86_64__)
  return HasAvx2() ? FastPathIsa::kAvx2 : FastPathIsa::kSse2;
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
      return HasAvx2() ? &Avx2Kernels() : nullptr;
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
  if (gDetectedIsa != FastPathIsa::kAuto) return gDetectedIsa;
  return Detect();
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

// Division by the constant 6 (a multiplication, no divide instruction).
int64_t FloorDiv6(int64_t a) {
  return a >= 0 ? a / 6 : -((-a + 5) / 6);
}
int64_t CeilDiv6(int64_t a) {
  return -FloorDiv6(-a);
}

// The quads whose six slots 6q .. 6q + 5 all lie in the permitted slots.
Interval QuadsOfSlots(Interval slots) {
  return {CeilDiv6(slots.lo), FloorDiv6(slots.hi - 5)};
}

struct Grid {
  int64_t width, depth;
};

// A grid point by its row and column, carried along instead of divided
// out again.
struct Point {
  int64_t z, x;
};

// The point `count` indices after p (count >= 0): a division only when the
// step leaves p's row.
Point Advance(Grid g, Point p, int64_t count) {
  const int64_t x = p.x + count;
  if (x < g.width) return {p.z, x};
  if (x < 2 * g.width) return {p.z + 1, x - g.width};
  return {p.z + x / g.width, x % g.width};
}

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

// The end of the longest prefix of [first, stop) that passes every range
// test; `at` is the point of index `first`.
int64_t RangeTestsPassUntil(Grid g, Point at, int64_t first, int64_t stop, Interval heights,
                            Interval quads) {
  int64_t rowStart = first - at.x;
  for (int64_t z = at.z; rowStart < stop; ++z, rowStart += g.width) {
    const int64_t xs = Max(first, rowStart) - rowStart;
    const int64_t xt = Min(stop, rowStart + g.width) - rowStart;
    const int64_t pass = RowPassEnd(g, z, xs, xt, heights, quads);
    if (pass < xt) return rowStart + pass;
  }
  return stop;
}

// The first index at or after point p (index `first`) that is a quad's
// first corner, or INT64_MAX.
int64_t FirstCorner(Grid g, Point p, int64_t first) {
  if (g.width < 2 || p.z >= g.depth - 1) return INT64_MAX;
  if (p.x < g.width - 1) return first;
  return p.z + 1 < g.depth - 1 ? (p.z + 1) * g.width : INT64_MAX;
}

// Quads before point p in index order: where its slots start.
int64_t QuadCursor(Grid g, Point p) {
  return Min(p.x + p.z * (g.width - 1), (g.width - 1) * (g.depth - 1));
}

// Bytes [lo, hi).
struct Region {
  uint64_t lo, hi;
};

// Branch-free: the proof runs for every range, and the answer is almost
// always no.
int Overlap(Region a, Region b) {
  return int{a.lo < b.hi} & int{b.lo < a.hi};
}

// Elements first .. first + count - 1 of size `size` at base (empty when
// count <= 0); 0 if the addresses would wrap, else 1. Ints, not bools: the
// results are combined branch-free.
int Span(const void* base, int64_t first, int64_t count, int64_t size, Region& out) {
  const auto start = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(base));
  const uint64_t bytes = count > 0 ? static_cast<uint64_t>(count * size) : 0;
  uint64_t lo = 0, hi = 0;
  const int wraps = int{__builtin_add_overflow(start, static_cast<uint64_t>(first * size), &lo)} |
                    int{__builtin_add_overflow(lo, bytes, &hi)};
  out = count > 0 ? Region{lo, hi} : Region{0, 0};
  return (wraps == 0 || count <= 0) ? 1 : 0;
}

// What the prefix [first, stop) covers: its first and last point and the
// quads whose slots it writes.
struct Prefix {
  int64_t first, stop;
  Point begin, last;
  int64_t quadFirst, quadCount;
};

Prefix MakePrefix(Grid g, Point begin, int64_t first, int64_t stop) {
  Prefix p{first, stop, begin, Advance(g, begin, stop - 1 - first), 0, 0};
  p.quadFirst = QuadCursor(g, begin);
  p.quadCount = QuadCursor(g, Advance(g, p.last, 1)) - p.quadFirst;
  return p;
}

// Whether a region meets any of the outputs; the hull of the outputs first
// (inputs, the record and the version words lie outside it whenever the
// host keeps the outputs together), each output only when it meets the hull.
struct Outputs {
  Region each[4];
  Region hull;

  int Meet(Region other) const {
    if (Overlap(hull, other) == 0) return 0;
    return Overlap(each[0], other) | Overlap(each[1], other) | Overlap(each[2], other) |
           Overlap(each[3], other);
  }
};

// No element the prefix writes lies in another output, in an input it
// reads, in the record or in a version word: then no write of the prefix can
// change anything that a later access of the prefix reads or tests.
bool OutputsStandApart(const GridMeshJob& job, Grid g, const Prefix& p) {
  const int64_t count = p.stop - p.first;
  const int64_t rowLo = p.begin.z > 0 ? p.begin.z - 1 : 0;
  const int64_t rowHi = p.last.z + 1 < g.depth ? p.last.z + 1 : g.depth - 1;

  Outputs out;
  Region heights, mask, record;
  int ok = Span(job.vertices.buffer, p.first, count, 12, out.each[0]) &
           Span(job.uvs.buffer, p.first, count, 8, out.each[1]) &
           Span(job.normals.buffer, p.first, count, 12, out.each[2]) &
           Span(job.triangles.buffer, 6 * p.quadFirst, 6 * p.quadCount, 4, out.each[3]) &
           Span(job.heights.buffer, rowLo * g.width, (rowHi - rowLo + 1) * g.width, 4, heights) &
           Span(job.quadMask.buffer, p.quadFirst, p.quadCount, 1, mask) &
           Span(&job, 0, 1, sizeof(GridMeshJob), record);
  // The six version words, and the hull of them.
  const uint32_t* const words[6] = {
      job.heights.safety.versionPtr,  job.quadMask.safety.versionPtr,
      job.vertices.safety.versionPtr, job.uvs.safety.versionPtr,
      job.normals.safety.versionPtr,  job.triangles.safety.versionPtr};
  Region wordRegions[6];
  Region wordHull{UINT64_MAX, 0};
  for (int32_t k = 0; k < 6; ++k) {
    ok &= Span(words[k], 0, 1, 4, wordRegions[k]);
    wordHull.lo = wordRegions[k].lo < wordHull.lo ? wordRegions[k].lo : wordHull.lo;
    wordHull.hi = wordRegions[k].hi > wordHull.hi ? wordRegions[k].hi : wordHull.hi;
  }
  if (ok == 0) return false;

  out.hull = {UINT64_MAX, 0};  // meets nothing until an output widens it
  int overlap = 0;
  for (int32_t a = 0; a < 4; ++a) {
    for (int32_t b = a + 1; b < 4; ++b) overlap |= Overlap(out.each[a], out.each[b]);
    if (out.each[a].lo < out.each[a].hi) {
      out.hull.lo = out.each[a].lo < out.hull.lo ? out.each[a].lo : out.hull.lo;
      out.hull.hi = out.each[a].hi > out.hull.hi ? out.each[a].hi : out.hull.hi;
    }
  }
  overlap |= out.Meet(heights) | out.Meet(mask) | out.Meet(record);
  if (Overlap(out.hull, wordHull) != 0) {
    for (const Region& word : wordRegions) overlap |= out.Meet(word);
  }
  return overlap == 0;
}

// The phase of the 16-point groups that start a 64-byte line in all three
// per-point outputs (vertex index modulo 16), or -1 if there is none.
int32_t PointPhase(const GridMeshJob& job) {
  const auto vertices = reinterpret_cast<uintptr_t>(job.vertices.buffer);
  const auto uvs = reinterpret_cast<uintptr_t>(job.uvs.buffer);
  const auto normals = reinterpret_cast<uintptr_t>(job.normals.buffer);
  for (uintptr_t p = 0; p < 16; ++p) {
    if (((vertices + 12 * p) & 63) == 0 && ((normals + 12 * p) & 63) == 0 &&
        ((uvs + 8 * p) & 63) == 0) {
      return static_cast<int32_t>(p);
    }
  }
  return -1;
}

// The same for groups of 8 quads in the triangles (quad index modulo 8).
int32_t QuadPhase(const GridMeshJob& job) {
  const auto triangles = reinterpret_cast<uintptr_t>(job.triangles.buffer);
  for (uintptr_t p = 0; p < 8; ++p) {
    if (((triangles + 24 * p) & 63) == 0) return static_cast<int32_t>(p);
  }
  return -1;
}

// Bytes that points and quads write.
int64_t OutputBytes(int64_t points, int64_t quads) {
  return points * 32 + quads * 24;
}

// Non-temporal stores for a range that writes a lot of a grid whose outputs
// do not stay in the cache anyway (docs/performance.md).
bool UseStreaming(const FastKernels& kernels, Grid g, const Prefix& p) {
  if (kernels.storeFence == nullptr || gForcedStores == FastPathStores::kInPlace) return false;
  if (gForcedStores == FastPathStores::kStreaming) return true;
  return OutputBytes(g.width * g.depth, (g.width - 1) * (g.depth - 1)) >= kStreamingMinBytes &&
         OutputBytes(p.stop - p.first, p.quadCount) >= kStreamingMinRangeBytes;
}

FastRow MakeRow(const GridMeshJob& job, Grid g, int64_t z, const float* columnU,
                const float* columnX) {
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
  row.quadBase = static_cast<int32_t>(z * (g.width - 1));
  row.scaleX = job.scale.x;
  row.scaleY = job.scale.y;
  row.scaleZ = job.scale.z;
  row.floatWidth = static_cast<float>(job.width);
  row.vertexZ = fz * job.scale.z;
  row.uvV = fz / static_cast<float>(job.depth);
  row.columnU = columnU;
  row.columnX = columnX;
  return row;
}

// Columns per kernel call. The points (division-bound) and the quads
// (store-bound) of a row go in alternating blocks, so that the one's
// arithmetic overlaps the other's stores.
constexpr int64_t kBlockColumns = kMaxRowPoints;

// x moved down to the nearest column whose index base + x is phase modulo
// period; x itself when phase < 0.
int64_t AlignDown(int64_t x, int64_t base, int32_t phase, int64_t period) {
  return phase < 0 ? x : x - ((base + x - phase) & (period - 1));
}

// Where two different NaNs meet in one addition or multiplication, the
// processor returns one of them by operand order, which the compiler chose
// for ProcessIndex and the kernel for itself. So the points whose outputs
// hold a NaN (marked by the kernel, from index `first` on) are done again by
// ProcessIndex itself, which then writes its own bits over the kernel's.
// In a proven prefix that makes no host call and fails no check, and its
// reads see the same inputs, since no output overlaps them; the quad slots it
// writes again are integers, the same as the kernel's. Non-temporal stores
// are fenced first, so that they cannot land after ProcessIndex's.
void RedoNanPoints(const FastKernels& kernels, const GridMeshJob& job, int64_t first,
                   const uint64_t (&nanPoints)[kNanPointWords], bool streamed) {
  uint64_t any = 0;
  for (const uint64_t word : nanPoints) any |= word;
  if (any == 0) return;
  if (streamed) kernels.storeFence();
  for (int32_t w = 0; w < kNanPointWords; ++w) {
    for (uint64_t bits = nanPoints[w]; bits != 0; bits &= bits - 1) {
      const int64_t index = first + 64 * w + __builtin_ctzll(bits);
      ProcessIndex(&job, static_cast<int32_t>(index));
    }
  }
}

void RunKernel(const FastKernels& kernels, const GridMeshJob& job, Grid g, const Prefix& p) {
  const bool streaming = UseStreaming(kernels, g, p);
  const int32_t pointPhase = streaming ? PointPhase(job) : -1;
  const int32_t quadPhase = streaming ? QuadPhase(job) : -1;
  const bool streamed = pointPhase >= 0 || quadPhase >= 0;
  // A range over two rows or more of a narrow grid divides u out and
  // multiplies the vertex's x once per column.
  float columnU[kColumnTableFloats], columnX[kColumnTableFloats];
  const bool shared = g.width <= kColumnTable && p.stop - p.first >= 2 * g.width;
  if (shared) kernels.fillColumns(job.width, job.scale.x, columnU, columnX);
  int64_t rowStart = p.first - p.begin.x;
  for (int64_t z = p.begin.z; rowStart < p.stop; ++z, rowStart += g.width) {
    const int64_t xs = Max(p.first, rowStart) - rowStart;
    const int64_t xt = Min(p.stop, rowStart + g.width) - rowStart;
    const FastRow row = MakeRow(job, g, z, shared ? columnU : nullptr, shared ? columnX : nullptr);
    const int64_t cornerEnd = row.mask != nullptr ? Min(xt, g.width - 1) : xs;
    int64_t quadsDone = xs;
    for (int64_t x0 = xs; x0 < xt;) {
      const int64_t x1 = Min(xt, AlignDown(x0 + kBlockColumns, row.rowBase, pointPhase, 16));
      const int64_t i = rowStart + x0;
      uint64_t nanPoints[kNanPointWords] = {};
      kernels.computeRowPoints(row, static_cast<int32_t>(x0), static_cast<int32_t>(x1),
                               &job.vertices.buffer[i].x, &job.uvs.buffer[i].x,
                               &job.normals.buffer[i].x, pointPhase, streaming, nanPoints);
      // The quads follow up to a whole group of lines, the rest with the
      // next block.
      const int64_t quadsEnd =
          x1 == xt ? cornerEnd : Min(cornerEnd, AlignDown(x1, row.quadBase, quadPhase, 8));
      if (quadsDone < quadsEnd) {
        kernels.computeRowQuads(
            row, static_cast<int32_t>(quadsDone), static_cast<int32_t>(quadsEnd),
            job.triangles.buffer + 6 * (quadsDone + row.quadBase), quadPhase, streaming);
        quadsDone = quadsEnd;
      }
      RedoNanPoints(kernels, job, i, nanPoints, streamed);
      x0 = x1;
    }
  }
  if (streamed) kernels.storeFence();
}

}  // namespace

int32_t RunFastPath(const GridMeshJob* record, int32_t begin, int32_t end) {
  const FastKernels* kernels = KernelsFor(SelectedIsa());
  if (kernels == nullptr) return begin;
  const GridMeshJob& job = *record;
  const Grid g{job.width, job.depth};
  // Records the host promises never to write; the checked path takes them.
  if (!GridMeshGridFits(g.width, g.depth)) return begin;
  const int64_t points = g.width * g.depth;

  const int64_t first = begin;
  if (first < 0 || first >= points || int64_t{end} - first < kFastPathMinRange) return begin;
  int64_t stop = Min(end, points);

  // Range tests. vertices, uvs and normals are reached at the index alone.
  const Interval outputs =
      Intersect(Intersect(PermittedRange(job.vertices), PermittedRange(job.uvs)),
                PermittedRange(job.normals));
  if (first < outputs.lo || first > outputs.hi) return begin;
  stop = Min(stop, outputs.hi + 1);
  // The one division of the proof: the row and column of `first`, both
  // below 2^31 here.
  const Point at{begin / job.width, begin % job.width};
  const Interval quads =
      Intersect(PermittedRange(job.quadMask), QuadsOfSlots(PermittedRange(job.triangles)));
  stop = RangeTestsPassUntil(g, at, first, stop, PermittedRange(job.heights), quads);
  if (stop == first) return begin;

  // Permission tests, of the version words the checked path would read in
  // the prefix: index `first` reaches the first four views, and the mask and
  // the slots are reached from the first quad corner on.
  if (!ReadPasses(job.heights.safety) || !WritePasses(job.vertices.safety) ||
      !WritePasses(job.uvs.safety) || !WritePasses(job.normals.safety)) {
    return begin;
  }
  const int64_t corner = FirstCorner(g, at, first);
  if (corner < stop && (!ReadPasses(job.quadMask.safety) || !WritePasses(job.triangles.safety))) {
    stop = corner;
    if (stop == first) return begin;
  }

  const Prefix prefix = MakePrefix(g, at, first, stop);
  if (!OutputsStandApart(job, g, prefix)) return begin;

  RunKernel(*kernels, job, g, prefix);
  return static_cast<int32_t>(stop);
}

bool IsFastPathIsaSupported(FastPathIsa isa) {
  return isa == FastPathIsa::kAuto || isa == FastPathIsa::kPerAccess || KernelsFor(isa) != nullptr;
}

void InitializeFastPath() {
#if defined(__x86_64__) && !defined(GRIDMESH_FORCE_SCALAR)
  gAvx2Support = CpuHasAvx2() ? 2 : 1;
#endif
  gDetectedIsa = Detect();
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
