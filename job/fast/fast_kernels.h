// The interface between the range proof (job/fast/fast_path.cpp) and the
// unchecked kernels, one file per instruction set (job/fast/simd_*.cpp).
//
// A kernel fills the outputs of the points x0 .. x1 - 1 of one grid row,
// every element of which the proof has shown to pass its range test and its
// fast permission test, with no output overlapping anything else. It makes
// exactly the float operations of ProcessIndex, in the same order, lane by
// lane, so its outputs are the same to the bit.
#pragma once

#include <cstdint>

namespace gridmesh {

// One grid row as the kernels see it.
struct FastRow {
  const float* below;   // heights of row clamp(z - 1)
  const float* center;  // heights of row z
  const float* above;   // heights of row clamp(z + 1)
  const uint8_t* mask;  // quadMask of the row's first quad; null when the row has none
  int32_t width;
  int32_t rowBase;   // z * width: vertex index of the row's first point
  int32_t quadBase;  // z * (width - 1): index of the row's first quad
  float scaleX, scaleY, scaleZ;
  float floatWidth;  // float(width)
  float vertexZ;     // float(z) * scale.z
  float uvV;         // float(z) / float(depth)
  // What depends on the column alone, when a range spans enough rows to
  // share it: columnU[x] = float(x) / float(width) and columnX[x] =
  // float(x) * scale.x for the columns of the row; null to compute them per
  // point.
  const float* columnU;
  const float* columnX;
};

// Columns of the shared column values at most (grids up to 513 points
// wide, the terrain chunks an engine brings: 4.3 KiB of stack), and the
// floats of each table with the padding for a whole last vector.
inline constexpr int32_t kColumnTable = 528;
inline constexpr int32_t kColumnTableFloats = kColumnTable + 16;

// Points per kernel call at most, and the words of the bitmap in which a
// call marks its points whose normal holds a NaN (one word more than they need, so
// that a run of bits can be merged in at any offset).
inline constexpr int32_t kMaxRowPoints = 256;
inline constexpr int32_t kNanPointWords = kMaxRowPoints / 64 + 1;

// Writes vertices, uvs and normals of the points x0 .. x1 - 1 of `row`
// (x1 - x0 <= kMaxRowPoints), the point x0 first, packed as in the buffers.
// Sets bit x - x0 of nanPoints (kNanPointWords words, zero on entry) for
// every point whose normal holds a NaN: where two different NaNs meet, which
// one comes out depends on operand order, so those points are done again by
// the checked path (job/fast/fast_path.cpp).
//
// With `stream`, linePhase >= 0 tells that the points whose index
// rowBase + x is linePhase modulo 16 start 64-byte lines in all three
// outputs: from the first such point on, whole groups of 16 points (3, 2
// and 3 lines) go out with non-temporal stores, the rest with ordinary
// stores.
using ComputeRowPointsFn = void (*)(const FastRow& row, int32_t x0, int32_t x1, float* vertices,
                                    float* uvs, float* normals, int32_t linePhase, bool stream,
                                    uint64_t* nanPoints);

// Writes the six slots of the quads whose first corners are x0 .. x1 - 1
// (x1 <= width - 1) of a row that has quads. With `stream`, from the first
// quad whose index quadBase + x is linePhase modulo 8 on (8 quads fill 3
// lines), whole lines go out with non-temporal stores.
using ComputeRowQuadsFn = void (*)(const FastRow& row, int32_t x0, int32_t x1, int32_t* slots,
                                   int32_t linePhase, bool stream);

// Orders the non-temporal stores before every later store.
using StoreFenceFn = void (*)();

// Fills u[x] = float(x) / float(width) and vx[x] = float(x) * scaleX for
// x in 0 .. width - 1 (width <= kColumnTable), in whole vectors.
using FillColumnsFn = void (*)(int32_t width, float scaleX, float* u, float* vx);

struct FastKernels {
  ComputeRowPointsFn computeRowPoints;
  ComputeRowQuadsFn computeRowQuads;
  FillColumnsFn fillColumns;
  StoreFenceFn storeFence;  // null: the kernels never stream
};

// Each is defined only where its instruction set can be built.
const FastKernels& ScalarKernels();
#if defined(__x86_64__) && !defined(GRIDMESH_FORCE_SCALAR)
const FastKernels& Sse2Kernels();
const FastKernels& Avx2Kernels();
#endif
#if defined(__aarch64__) && !defined(GRIDMESH_FORCE_SCALAR)
const FastKernels& NeonKernels();
#endif

}  // namespace gridmesh
