/*
 * gridmesh: the host contract of the grid mesh plug-in, in C.
 *
 * A host that loads libgridmesh.so (gridmesh.dll) needs this header and
 * nothing else. It declares:
 *   - the byte layouts the host writes: GridMeshJob with its six
 *     GridMeshArrayView records and their GridMeshAccessHandle;
 *   - GRIDMESH_VIEWS, the one table of the six views, and helpers expanded
 *     from it that write a whole record (GridMeshFillJob);
 *   - the functions the host hands in and the operations it resolves, and
 *     the library's table of them;
 *   - the five export names and their calling order.
 *
 * Calling order (once per process, on one thread, before any job runs):
 *   1. "jobs.initialize"(resolver): the resolver is asked, in this order, for
 *      "jobs_abort", GRIDMESH_OP_NEXT_WORK_RANGE, GRIDMESH_OP_PATCH_VIEW_RANGES,
 *      GRIDMESH_OP_CHECK_READ, GRIDMESH_OP_CHECK_WRITE; it must answer all five.
 *   2. "jobs.setup_extra"(head): head() returns the calling thread's own
 *      pointer-sized chain-head word.
 *   3. the job entry GRIDMESH_JOB_ENTRY_NAME on any number of worker threads,
 *      each with its own copy of the record (range patching rewrites
 *      minIndex/maxIndex of the copy it is given).
 *
 * The outputs are reproducible to the bit when the job entry is called with
 * the default floating-point environment (round to nearest even, no
 * flush-to-zero or denormals-are-zero, exceptions masked), as threads start.
 *
 * Failures never return: a failed bounds check ends in the host's
 * "jobs_abort"(typeName, message), entered after the library has unlinked
 * its frame from the thread's chain; the texts live only for that call. A
 * refusal raised inside the host's own CheckRead/CheckWrite passes no frame
 * back: the host restores the thread's chain-head word itself.
 */
#ifndef GRIDMESH_GRIDMESH_H
#define GRIDMESH_GRIDMESH_H

#define GRIDMESH_JOB_ID "7d41b0e9a3c85f26e1d94b07c6a2f3e8"

/* Export names, with the dots as part of the name. */
#define GRIDMESH_EXPORT_INITIALIZE "jobs.initialize"
#define GRIDMESH_EXPORT_INITIALIZE_EXTERNALS "jobs.initialize.externals." GRIDMESH_JOB_ID
#define GRIDMESH_EXPORT_INITIALIZE_STATICS "jobs.initialize.statics." GRIDMESH_JOB_ID
#define GRIDMESH_EXPORT_SETUP_EXTRA "jobs.setup_extra"
#define GRIDMESH_JOB_ENTRY_NAME GRIDMESH_JOB_ID

/* Host operation names, in the order the resolver is asked for them. */
#define GRIDMESH_OP_ABORT "jobs_abort"
#define GRIDMESH_OP_NEXT_WORK_RANGE "Engine.Jobs.LowLevel.JobScheduler::NextWorkRange"
#define GRIDMESH_OP_PATCH_VIEW_RANGES "Engine.Jobs.LowLevel.JobScheduler::PatchViewRanges"
#define GRIDMESH_OP_CHECK_READ "Engine.Collections.LowLevel.AccessHandle::CheckReadOrThrow"
#define GRIDMESH_OP_CHECK_WRITE "Engine.Collections.LowLevel.AccessHandle::CheckWriteOrThrow"

/* The exception type name of a failed bounds check. */
#define GRIDMESH_INDEX_OUT_OF_RANGE "System.IndexOutOfRangeException"
/* The exception type name of a record whose width or depth is below 1, and
 * the three pieces of its message around the two numbers (plain signed
 * decimal): "GridMeshJob width and depth must be at least 1 (width 0, depth 5)." */
#define GRIDMESH_ARGUMENT_EXCEPTION "System.ArgumentException"
#define GRIDMESH_GRID_SIZE_TEXT_WIDTH "GridMeshJob width and depth must be at least 1 (width "
#define GRIDMESH_GRID_SIZE_TEXT_DEPTH ", depth "
#define GRIDMESH_GRID_SIZE_TEXT_END ")."

/* The names above are plain macros; the assembler files take them from here too. */
#ifndef __ASSEMBLER__

#ifndef __cplusplus
#include <stdbool.h>
#endif
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct GridMeshFloat2 {
  float x, y;
} GridMeshFloat2;

typedef struct GridMeshFloat3 {
  float x, y, z;
} GridMeshFloat3;

/*
 * Permission handle of one view. An element read passes without a host call
 * when (*versionPtr & ~6u) == version, a write when (*versionPtr & ~5u) ==
 * version; otherwise a 16-byte copy of this handle goes to the host's check.
 */
typedef struct GridMeshAccessHandle {
  uint32_t* versionPtr;
  uint32_t version;
  uint32_t handleId; /* handed back to the host's check, not read otherwise */
} GridMeshAccessHandle;

/*
 * One buffer as the job sees it. Element i lies at buffer + i * sizeof(T).
 * Accesses test i against minIndex..maxIndex only, never against length, so
 * the host keeps 0 <= minIndex and maxIndex <= length - 1 (or an empty range
 * with minIndex > maxIndex).
 */
typedef struct GridMeshArrayView {
  void* buffer;
  int32_t length;
  int32_t minIndex;
  int32_t maxIndex;
  uint32_t reserved20; /* not read */
  GridMeshAccessHandle safety;
  uint64_t reserved40; /* not read */
} GridMeshArrayView;

/*
 * The job record, written by the host. Index i is grid point
 * (x, z) = (i mod width, i div width). Buffer lengths for a whole job:
 * heights, vertices, uvs, normals: width * depth; quadMask:
 * (width - 1) * (depth - 1); triangles: 6 * (width - 1) * (depth - 1).
 * The host may narrow vertices, uvs and normals to each range it hands out;
 * heights, quadMask and triangles are reached outside the range and keep
 * their whole length as permitted range.
 *
 * What index i does, access by access, each access a checked one (the range
 * test, then the permission test, then the load or store); the first failing
 * check ends the index, and what it wrote before stays:
 *   1. h = heights[i]; vertices[i] = (x * scale.x, h * scale.y, z * scale.z);
 *      uvs[i] = (x / width, z / depth).
 *   2. Twelve reads of heights at (column, row), each times scale.y giving
 *      s1 ... s12, with xl, xc, xr = x - 1, x, x + 1 and zb, zc, zt = z - 1,
 *      z, z + 1, each clamped as max(0, min(v, width - 1 or depth - 1)):
 *      (xl,zb) (xl,zc) (xl,zt) (xr,zb) (xr,zc) (xr,zt)   for tx,
 *      (xl,zb) (xc,zb) (xr,zb) (xl,zt) (xc,zt) (xr,zt)   for tz;
 *      tx = ((((s2 * -2 - s1) - s3) + s4) + (s5 + s5)) + s6, tz likewise
 *      from s7 ... s12; n = (-tx / scale.x, 8, -tz / scale.z);
 *      r = 1 / sqrt((n.x * n.x + n.y * n.y) + n.z * n.z);
 *      normals[i] = (n.x * r, n.y * r, n.z * r).
 *   3. Only when x < width - 1 and z < depth - 1: m = quadMask[q] with
 *      q = x + z * (width - 1); triangles[6q] ... [6q + 5] = a, d, b, a, c, d
 *      with a = i, b = a + 1, c = a + width, d = c + 1 when bit 0 of m is
 *      set, six zeros otherwise.
 * Every operation is one IEEE binary32 operation, rounded on its own, in
 * the order written; integers are int32 and wrap.
 */
typedef struct GridMeshJob {
  GridMeshArrayView heights;   /* float, read */
  GridMeshArrayView quadMask;  /* uint8_t, read; bit 0 set draws the quad */
  int32_t width;               /* points per row, >= 1 */
  int32_t depth;               /* rows, >= 1 */
  GridMeshFloat3 scale;        /* x: column, y: height, z: row */
  uint32_t reserved116;        /* not read */
  GridMeshArrayView vertices;  /* GridMeshFloat3, written */
  GridMeshArrayView uvs;       /* GridMeshFloat2, written */
  GridMeshArrayView normals;   /* GridMeshFloat3, written */
  GridMeshArrayView triangles; /* int32_t, written; six per quad */
} GridMeshJob;

/*
 * The six views of the record, in record order, as one table:
 *   X(name, element type, element size, record offset, access, count)
 * access: READ or WRITE, how the job reaches the view's elements; count:
 * the elements a whole job needs, POINTS (width * depth), QUADS
 * ((width - 1) * (depth - 1)) or QUAD_SLOTS (six per quad). Every list of
 * the views below is expanded from it.
 */
#define GRIDMESH_VIEWS(X)                             \
  X(heights, float, 4, 0, READ, POINTS)               \
  X(quadMask, uint8_t, 1, 48, READ, QUADS)            \
  X(vertices, GridMeshFloat3, 12, 120, WRITE, POINTS) \
  X(uvs, GridMeshFloat2, 8, 168, WRITE, POINTS)       \
  X(normals, GridMeshFloat3, 12, 216, WRITE, POINTS)  \
  X(triangles, int32_t, 4, 264, WRITE, QUAD_SLOTS)

/* A view's place in the table: GRIDMESH_VIEW_heights ... GRIDMESH_VIEW_triangles. */
#define GRIDMESH_VIEW_ENUMERATOR_(name, type, size, offset, access, count) GRIDMESH_VIEW_##name,
typedef enum GridMeshView {
  GRIDMESH_VIEWS(GRIDMESH_VIEW_ENUMERATOR_) GRIDMESH_VIEW_COUNT
} GridMeshView;
#undef GRIDMESH_VIEW_ENUMERATOR_

/* Whole-job element counts, by the table's count column. */
#define GRIDMESH_COUNT_POINTS(width, depth) ((width) * (depth))
#define GRIDMESH_COUNT_QUADS(width, depth) (((width)-1) * ((depth)-1))
#define GRIDMESH_COUNT_QUAD_SLOTS(width, depth) (6 * GRIDMESH_COUNT_QUADS(width, depth))
#define GRIDMESH_CONST_READ const
#define GRIDMESH_CONST_WRITE

/* Functions the host hands in. */
typedef void* (*GridMeshNameResolverFn)(const char* name);
typedef void** (*GridMeshFrameChainHeadFn)(void);

/* Host operations the library resolves by name. */
typedef void (*GridMeshAbortFn)(const char* typeName, const char* message);
typedef void (*GridMeshCheckFn)(const GridMeshAccessHandle* handleCopy);
typedef uint8_t (*GridMeshNextWorkRangeFn)(void* ranges, int32_t jobIndex, int32_t* begin,
                                           int32_t* end);
typedef void (*GridMeshPatchViewRangesFn)(void* patchData, GridMeshJob* record, int32_t begin,
                                          int32_t count);

/*
 * The library's table of these functions, in the order it keeps them: the
 * five it resolves ("jobs.initialize"), then the head function and the
 * host's abort ("jobs.setup_extra", which puts the library's trampoline in
 * front of that abort in `abort`). A host never reads the table; it is
 * declared here, of the types above, so that every part of the library calls
 * the host through one declaration.
 */
typedef struct GridMeshHostFunctionTable {
  GridMeshCheckFn checkRead;                 /* GRIDMESH_OP_CHECK_READ */
  GridMeshCheckFn checkWrite;                /* GRIDMESH_OP_CHECK_WRITE */
  GridMeshNextWorkRangeFn nextWorkRange;     /* GRIDMESH_OP_NEXT_WORK_RANGE */
  GridMeshPatchViewRangesFn patchViewRanges; /* GRIDMESH_OP_PATCH_VIEW_RANGES */
  GridMeshAbortFn abort;                     /* GRIDMESH_OP_ABORT, then the trampoline */
  GridMeshFrameChainHeadFn frameChainHead;   /* given to GRIDMESH_EXPORT_SETUP_EXTRA */
  GridMeshAbortFn hostAbort;                 /* the host's abort, behind the trampoline */
} GridMeshHostFunctionTable;

/* The five exports, as the host looks them up. */
typedef void (*GridMeshInitializeFn)(GridMeshNameResolverFn resolver);
typedef void (*GridMeshInitializeStaticsFn)(void);
typedef void (*GridMeshSetupExtraFn)(GridMeshFrameChainHeadFn head);
/*
 * The job entry. What the library does with a host that breaks the
 * contract, and what it leaves to the host:
 *   - One table of host operations per loaded library, for the whole
 *     process: a second host that loads the same file (the same handle) and
 *     calls "jobs.initialize" takes the table, and the first host's next
 *     job calls the second host's operations. A second host needs its own
 *     copy of the file. A host tells from its own range count: indices
 *     handed out but never completed, with no failure reported.
 *   - Called before "jobs.initialize" and "jobs.setup_extra" (or after the
 *     library was unloaded and loaded again, which empties the table), the
 *     entry returns at once: it asks for no range and writes nothing.
 *   - A view whose handle has no version word (versionPtr NULL, as
 *     GridMeshFillJob leaves it with handles = NULL) fails the fast
 *     permission test, so each of its accesses goes to the host's check,
 *     which refuses or allows it; the word at address 0 is never read.
 *   - Not detected: a record address, buffer address, length or permitted
 *     range that does not match the memory behind it; a versionPtr that
 *     points at no word; a table filled by a host whose operations are gone.
 *   - The host's abort may leave by longjmp (or by throwing) to a point
 *     before the entry: when it runs, the library has unlinked its frame,
 *     restored the vector registers saved in it and holds nothing else (no
 *     heap, no locks).
 *   - A host operation that throws or longjmps out of the library (a
 *     refusing check, nextWorkRange or patchViewRanges) leaves the entry's
 *     frame linked: the chain-head word still points at that frame, whose
 *     storage is gone. The host puts the word back to its value from before
 *     the entry; the library unwinds with tables and holds nothing else.
 */
typedef void (*GridMeshJobEntryFn)(GridMeshJob* record, void* additional, void* patchData,
                                   void* ranges, int32_t jobIndex);

/* A frame on the thread's chain: 176 bytes, 32-byte aligned. */
#define GRIDMESH_ABORT_FRAME_SIZE 176
#define GRIDMESH_ABORT_FRAME_ALIGN 32
#define GRIDMESH_SAVED_VECTOR_STATE_OFFSET 16

#if defined(__cplusplus)
#define GRIDMESH_STATIC_ASSERT static_assert
#else
#define GRIDMESH_STATIC_ASSERT _Static_assert
#endif

GRIDMESH_STATIC_ASSERT(sizeof(void*) == 8, "gridmesh needs a 64-bit host");
GRIDMESH_STATIC_ASSERT(sizeof(GridMeshFloat2) == 8, "float2 is 8 bytes");
GRIDMESH_STATIC_ASSERT(sizeof(GridMeshFloat3) == 12, "float3 is 12 bytes");
GRIDMESH_STATIC_ASSERT(sizeof(GridMeshAccessHandle) == 16, "AccessHandle is 16 bytes");
GRIDMESH_STATIC_ASSERT(offsetof(GridMeshAccessHandle, versionPtr) == 0, "versionPtr");
GRIDMESH_STATIC_ASSERT(offsetof(GridMeshAccessHandle, version) == 8, "version");
GRIDMESH_STATIC_ASSERT(offsetof(GridMeshAccessHandle, handleId) == 12, "handleId");
GRIDMESH_STATIC_ASSERT(sizeof(GridMeshArrayView) == 48, "ArrayView is 48 bytes");
GRIDMESH_STATIC_ASSERT(offsetof(GridMeshArrayView, buffer) == 0, "buffer");
GRIDMESH_STATIC_ASSERT(offsetof(GridMeshArrayView, length) == 8, "length");
GRIDMESH_STATIC_ASSERT(offsetof(GridMeshArrayView, minIndex) == 12, "minIndex");
GRIDMESH_STATIC_ASSERT(offsetof(GridMeshArrayView, maxIndex) == 16, "maxIndex");
GRIDMESH_STATIC_ASSERT(offsetof(GridMeshArrayView, reserved20) == 20, "reserved20");
GRIDMESH_STATIC_ASSERT(offsetof(GridMeshArrayView, safety) == 24, "safety");
GRIDMESH_STATIC_ASSERT(offsetof(GridMeshArrayView, reserved40) == 40, "reserved40");
GRIDMESH_STATIC_ASSERT(sizeof(GridMeshJob) == 312, "GridMeshJob is 312 bytes");
GRIDMESH_STATIC_ASSERT(offsetof(GridMeshJob, width) == 96, "width");
GRIDMESH_STATIC_ASSERT(offsetof(GridMeshJob, depth) == 100, "depth");
GRIDMESH_STATIC_ASSERT(offsetof(GridMeshJob, scale) == 104, "scale");
GRIDMESH_STATIC_ASSERT(offsetof(GridMeshJob, reserved116) == 116, "reserved116");
GRIDMESH_STATIC_ASSERT(sizeof(GridMeshHostFunctionTable) == 56, "HostFunctionTable is 56 bytes");
GRIDMESH_STATIC_ASSERT(offsetof(GridMeshHostFunctionTable, checkRead) == 0, "checkRead");
GRIDMESH_STATIC_ASSERT(offsetof(GridMeshHostFunctionTable, checkWrite) == 8, "checkWrite");
GRIDMESH_STATIC_ASSERT(offsetof(GridMeshHostFunctionTable, nextWorkRange) == 16, "nextWorkRange");
GRIDMESH_STATIC_ASSERT(offsetof(GridMeshHostFunctionTable, patchViewRanges) == 24,
                       "patchViewRanges");
GRIDMESH_STATIC_ASSERT(offsetof(GridMeshHostFunctionTable, abort) == 32, "abort");
GRIDMESH_STATIC_ASSERT(offsetof(GridMeshHostFunctionTable, frameChainHead) == 40, "frameChainHead");
GRIDMESH_STATIC_ASSERT(offsetof(GridMeshHostFunctionTable, hostAbort) == 48, "hostAbort");
#define GRIDMESH_CHECK_VIEW_(name, type, size, offset, access, count)               \
  GRIDMESH_STATIC_ASSERT(offsetof(GridMeshJob, name) == (offset), #name " offset"); \
  GRIDMESH_STATIC_ASSERT(sizeof(GridMeshArrayView) == 48 && sizeof(type) == (size), \
                         #name " element size");
GRIDMESH_VIEWS(GRIDMESH_CHECK_VIEW_)
#undef GRIDMESH_CHECK_VIEW_

/*
 * Helpers for hosts that write records. They only store into the record;
 * the job reads it as laid out above, however it was written.
 */

/* The view of a record at a place in the table; NULL for any other value. */
static inline GridMeshArrayView* GridMeshJobView(GridMeshJob* job, int view) {
  switch (view) {
#define GRIDMESH_VIEW_CASE_(name, type, size, offset, access, count) \
  case GRIDMESH_VIEW_##name:                                         \
    return &job->name;
    GRIDMESH_VIEWS(GRIDMESH_VIEW_CASE_)
#undef GRIDMESH_VIEW_CASE_
    default:
      return NULL;
  }
}

/* The record's field name of a view ("heights", ...); NULL for any other value. */
static inline const char* GridMeshViewName(int view) {
  switch (view) {
#define GRIDMESH_VIEW_NAME_(name, type, size, offset, access, count) \
  case GRIDMESH_VIEW_##name:                                         \
    return #name;
    GRIDMESH_VIEWS(GRIDMESH_VIEW_NAME_)
#undef GRIDMESH_VIEW_NAME_
    default:
      return NULL;
  }
}

/* Bytes per element of a view; 0 for a value outside the table. */
static inline int32_t GridMeshViewElementSize(int view) {
  switch (view) {
#define GRIDMESH_VIEW_SIZE_(name, type, size, offset, access, count) \
  case GRIDMESH_VIEW_##name:                                         \
    return size;
    GRIDMESH_VIEWS(GRIDMESH_VIEW_SIZE_)
#undef GRIDMESH_VIEW_SIZE_
    default:
      return 0;
  }
}

/*
 * Whether a width x depth grid fits the job's signed 32-bit index
 * arithmetic: width and depth at least 1, width * depth and
 * 6 * (width - 1) * (depth - 1) below 2^31. Every record the host writes
 * must pass. Safe for any arguments: no product can overflow.
 */
static inline bool GridMeshGridFits(int64_t width, int64_t depth) {
  const int64_t limit = 2147483648; /* 2^31 */
  if (width < 1 || depth < 1 || width >= limit || depth >= limit) return false;
  return width * depth < limit && 6 * (width - 1) * (depth - 1) < limit;
}

/*
 * Elements that a whole job over a width x depth grid reaches in a view;
 * 0 for a value outside the table. Counted in 32 bits: the grid must pass
 * GridMeshGridFits.
 */
static inline int32_t GridMeshViewLength(int view, int32_t width, int32_t depth) {
  switch (view) {
#define GRIDMESH_VIEW_LENGTH_(name, type, size, offset, access, count) \
  case GRIDMESH_VIEW_##name:                                           \
    return GRIDMESH_COUNT_##count(width, depth);
    GRIDMESH_VIEWS(GRIDMESH_VIEW_LENGTH_)
#undef GRIDMESH_VIEW_LENGTH_
    default:
      return 0;
  }
}

/* A view over `length` elements at `buffer`, every element permitted. */
static inline GridMeshArrayView GridMeshWholeView(void* buffer, int32_t length,
                                                  GridMeshAccessHandle safety) {
  GridMeshArrayView view;
  view.buffer = buffer;
  view.length = length;
  view.minIndex = 0;
  view.maxIndex = length - 1;
  view.reserved20 = 0;
  view.safety = safety;
  view.reserved40 = 0;
  return view;
}

/* The six buffers of one job, named as the record's views; the job only reads the first two. */
#define GRIDMESH_BUFFER_FIELD_(name, type, size, offset, access, count) \
  GRIDMESH_CONST_##access type* name;
typedef struct GridMeshJobBuffers {
  GRIDMESH_VIEWS(GRIDMESH_BUFFER_FIELD_)
} GridMeshJobBuffers;
#undef GRIDMESH_BUFFER_FIELD_

/*
 * Writes a whole record for a width x depth grid: the grid size and scale,
 * and each view over its buffer in `buffers` with the length of
 * GridMeshViewLength and every element permitted; every other byte zero.
 * Each buffer must hold that many elements (an empty one may be NULL).
 * `handles` is NULL, which leaves every handle zero for the host to bind
 * (until it does, every access goes to the host's check), or
 * GRIDMESH_VIEW_COUNT handles in table order, copied into the views.
 * Width and depth as for GridMeshViewLength; the job refuses a record
 * whose width or depth is below 1.
 */
static inline void GridMeshFillJob(GridMeshJob* job, int32_t width, int32_t depth,
                                   GridMeshFloat3 scale, const GridMeshJobBuffers* buffers,
                                   const GridMeshAccessHandle* handles) {
  static const GridMeshAccessHandle kNoHandle = {NULL, 0, 0};
  job->width = width;
  job->depth = depth;
  job->scale = scale;
  job->reserved116 = 0;
#define GRIDMESH_FILL_VIEW_(name, type, size, offset, access, count)                    \
  job->name = GridMeshWholeView((void*)buffers->name,                                   \
                                GridMeshViewLength(GRIDMESH_VIEW_##name, width, depth), \
                                handles != NULL ? handles[GRIDMESH_VIEW_##name] : kNoHandle);
  GRIDMESH_VIEWS(GRIDMESH_FILL_VIEW_)
#undef GRIDMESH_FILL_VIEW_
}

#ifdef __cplusplus
}
#endif

#endif /* __ASSEMBLER__ */

#endif /* GRIDMESH_GRIDMESH_H */
