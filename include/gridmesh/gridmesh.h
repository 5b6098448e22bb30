/*
 * gridmesh: the host contract of the grid mesh plug-in, in C.
 *
 * A host that loads libgridmesh.so (gridmesh.dll) needs this header and
 * nothing else. It declares:
 *   - the byte layouts the host writes: GridMeshJob with its six
 *     GridMeshArrayView records and their GridMeshAccessHandle;
 *   - the functions the host hands in and the operations it resolves;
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

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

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
/* The exception type name of a record whose width or depth is below 1. */
#define GRIDMESH_ARGUMENT_EXCEPTION "System.ArgumentException"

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
  uint32_t *versionPtr;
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
  void *buffer;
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
 */
typedef struct GridMeshJob {
  GridMeshArrayView heights;  /* float, read */
  GridMeshArrayView quadMask; /* uint8_t, read; bit 0 set draws the quad */
  int32_t width;              /* points per row, >= 1 */
  int32_t depth;              /* rows, >= 1 */
  GridMeshFloat3 scale;       /* x: column, y: height, z: row */
  uint32_t reserved116;       /* not read */
  GridMeshArrayView vertices; /* GridMeshFloat3, written */
  GridMeshArrayView uvs;      /* GridMeshFloat2, written */
  GridMeshArrayView normals;  /* GridMeshFloat3, written */
  GridMeshArrayView triangles; /* int32_t, written; six per quad */
} GridMeshJob;

/* Functions the host hands in. */
typedef void *(*GridMeshNameResolverFn)(const char *name);
typedef void **(*GridMeshFrameChainHeadFn)(void);

/* Host operations the library resolves by name. */
typedef void (*GridMeshAbortFn)(const char *typeName, const char *message);
typedef void (*GridMeshCheckFn)(const GridMeshAccessHandle *handleCopy);
typedef uint8_t (*GridMeshNextWorkRangeFn)(void *ranges, int32_t jobIndex, int32_t *begin,
                                           int32_t *end);
typedef void (*GridMeshPatchViewRangesFn)(void *patchData, GridMeshJob *record, int32_t begin,
                                          int32_t count);

/* The five exports, as the host looks them up. */
typedef void (*GridMeshInitializeFn)(GridMeshNameResolverFn resolver);
typedef void (*GridMeshInitializeStaticsFn)(void);
typedef void (*GridMeshSetupExtraFn)(GridMeshFrameChainHeadFn head);
typedef void (*GridMeshJobEntryFn)(GridMeshJob *record, void *additional, void *patchData,
                                   void *ranges, int32_t jobIndex);

/* A frame on the thread's chain: 176 bytes, 32-byte aligned. */
#define GRIDMESH_ABORT_FRAME_SIZE 176
#define GRIDMESH_ABORT_FRAME_ALIGN 32
#define GRIDMESH_SAVED_VECTOR_STATE_OFFSET 16

#if defined(__cplusplus)
#define GRIDMESH_STATIC_ASSERT static_assert
#else
#define GRIDMESH_STATIC_ASSERT _Static_assert
#endif

GRIDMESH_STATIC_ASSERT(sizeof(void *) == 8, "gridmesh needs a 64-bit host");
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
GRIDMESH_STATIC_ASSERT(offsetof(GridMeshJob, heights) == 0, "heights");
GRIDMESH_STATIC_ASSERT(offsetof(GridMeshJob, quadMask) == 48, "quadMask");
GRIDMESH_STATIC_ASSERT(offsetof(GridMeshJob, width) == 96, "width");
GRIDMESH_STATIC_ASSERT(offsetof(GridMeshJob, depth) == 100, "depth");
GRIDMESH_STATIC_ASSERT(offsetof(GridMeshJob, scale) == 104, "scale");
GRIDMESH_STATIC_ASSERT(offsetof(GridMeshJob, reserved116) == 116, "reserved116");
GRIDMESH_STATIC_ASSERT(offsetof(GridMeshJob, vertices) == 120, "vertices");
GRIDMESH_STATIC_ASSERT(offsetof(GridMeshJob, uvs) == 168, "uvs");
GRIDMESH_STATIC_ASSERT(offsetof(GridMeshJob, normals) == 216, "normals");
GRIDMESH_STATIC_ASSERT(offsetof(GridMeshJob, triangles) == 264, "triangles");

#ifdef __cplusplus
}
#endif

#endif /* GRIDMESH_GRIDMESH_H */
