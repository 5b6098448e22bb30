// GridMeshJob: a grid of heights in, the buffers of a triangle mesh out.
//
// Record (312 bytes, written by the host; the library never writes it):
//     0  heights    ArrayView<float>    read, element x + z*width
//    48  quadMask   ArrayView<uint8_t>  read, element x + z*(width-1); bit 0 draws
//    96  width      int32               points per row (x)
//   100  depth      int32               rows (z)
//   104  scale      float3              factors for x, heights, z
//   116  -                              not read
//   120  vertices   ArrayView<float3>   written at the job index
//   168  uvs        ArrayView<float2>   written at the job index
//   216  normals    ArrayView<float3>   written at the job index
//   264  triangles  ArrayView<int32>    six slots per quad: a, d, b, a, c, d
//
// Index i is grid point (x, z) = (i mod width, i div width). The host may
// narrow vertices, uvs and normals to each range it hands out; heights,
// quadMask and triangles are reached outside the range (neighbours, the
// quad's slots) and keep their whole length as permitted range.
//
// Every float operation is a single IEEE binary32 operation, rounded on its
// own, in the order written: this file is built with -ffp-contract=off
// (no fused multiply-add) and never with fast-math, so the outputs are
// reproducible to the bit on every compiler and target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "gridmesh/gridmesh.h"
#include "job/array_view.h"

namespace gridmesh {

using float2 = ::GridMeshFloat2;
using float3 = ::GridMeshFloat3;

static_assert(offsetof(float2, y) == 4);
static_assert(offsetof(float3, y) == 4 && offsetof(float3, z) == 8);

// ::GridMeshJob with each view's element type, so that ReadElement and
// WriteElement know it: the same bytes, field by field.
struct GridMeshJob {
  ArrayView<float> heights;
  ArrayView<uint8_t> quadMask;
  int32_t width;
  int32_t depth;
  float3 scale;
  uint32_t reserved116;
  ArrayView<float3> vertices;
  ArrayView<float2> uvs;
  ArrayView<float3> normals;
  ArrayView<int32_t> triangles;
};

static_assert(sizeof(GridMeshJob) == sizeof(::GridMeshJob) &&
              alignof(GridMeshJob) == alignof(::GridMeshJob));
static_assert(offsetof(GridMeshJob, width) == offsetof(::GridMeshJob, width));
static_assert(offsetof(GridMeshJob, depth) == offsetof(::GridMeshJob, depth));
static_assert(offsetof(GridMeshJob, scale) == offsetof(::GridMeshJob, scale));
static_assert(offsetof(GridMeshJob, reserved116) == offsetof(::GridMeshJob, reserved116));
#define GRIDMESH_SAME_VIEW_(name, type, size, offset, access, count)                  \
  static_assert(offsetof(GridMeshJob, name) == offsetof(::GridMeshJob, name), #name); \
  static_assert(std::is_same_v<decltype(GridMeshJob::name), ArrayView<type>>, #name); \
  static_assert(IsArrayViewLayout<type>(), #name);
GRIDMESH_VIEWS(GRIDMESH_SAME_VIEW_)
#undef GRIDMESH_SAME_VIEW_
static_assert(std::is_trivially_copyable_v<GridMeshJob> && std::is_standard_layout_v<GridMeshJob>);

// The record as the host's patchViewRanges receives it: the same bytes.
inline ::GridMeshJob* HostRecord(GridMeshJob* record) {
  return reinterpret_cast<::GridMeshJob*>(record);
}

// Writes everything that belongs to point i: vertex, uv, normal and, when i
// is a quad's first corner, that quad's six indices. 16 checked accesses, or
// 23 at a first corner; the first failing check ends the call.
void ProcessIndex(const GridMeshJob* record, int32_t i);

// Sobel normal at (x, z) from its eight clamped neighbours: twelve checked
// reads of `heights` (the four corners twice), the point itself not read.
float3 EstimateNormal(ArrayView<float> heights, int32_t x, int32_t z, int32_t width, int32_t depth,
                      float3 scale);

// ProcessIndex for begin, begin + 1, ..., end - 1, as the host observes it:
// a proven prefix of the range goes through the unchecked kernel of
// job/fast/fast_path.h, the rest through ProcessIndex.
void ProcessRange(const GridMeshJob* record, int32_t begin, int32_t end);

// Width and depth below 1 lie outside the grid model (the column of an index
// comes from a division by width); such a record is refused before its first
// index with "System.ArgumentException".
inline bool HasValidGridSize(const GridMeshJob* record) {
  return record->width >= 1 && record->depth >= 1;
}
[[noreturn, gnu::cold, gnu::noinline]] void ReportInvalidGridSize(int32_t width, int32_t depth);

}  // namespace gridmesh
