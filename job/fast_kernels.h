// The interface between the range proof (job/fast_path.cpp) and the
// unchecked kernels, one file per instruction set (job/simd_*.cpp).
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
  int32_t rowBase;  // z * width: vertex index of the row's first point
  float scaleX, scaleY, scaleZ;
  float floatWidth;  // float(width)
  float vertexZ;     // float(z) * scale.z
  float uvV;         // float(z) / float(depth)
};

// Writes the outputs of points x0 .. x1 - 1 of `row` at vertices, uvs and
// normals (the point x0 first, packed as in the buffers) and, for each of
// those points that is a quad's first corner, its six slots at triangles.
using ComputeRowBlockFn = void (*)(const FastRow& row, int32_t x0, int32_t x1, float* vertices,
                                   float* uvs, float* normals, int32_t* triangles);

// Copies `lines` 64-byte lines from src to the 64-byte aligned dst with
// non-temporal stores.
using StreamLinesFn = void (*)(void* dst, const void* src, int32_t lines);

// Orders the non-temporal stores before every later store.
using StoreFenceFn = void (*)();

struct FastKernels {
  ComputeRowBlockFn computeRowBlock;
  StreamLinesFn streamLines;  // null: the kernel stores in place only
  StoreFenceFn storeFence;    // null with streamLines
  int32_t lanes;              // points per vector step, for blocking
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
