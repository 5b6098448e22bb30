// Every exception name and message fragment the library hands to the host,
// in one place, each with its byte length pinned at compile time. The
// exception names are the public header's.
#pragma once

#include <cstdint>

#include "gridmesh/gridmesh.h"

namespace gridmesh {

struct TextLiteral {
  const char* text;
  int32_t length;  // bytes, without the terminating nul
};

// X(name, text, length)
#define GRIDMESH_FAILURE_TEXTS(X)                                                     \
  X(kIndexOutOfRangeException, GRIDMESH_INDEX_OUT_OF_RANGE, 31)                       \
  X(kArgumentException, GRIDMESH_ARGUMENT_EXCEPTION, 24)                              \
  X(kIndexPrefix, "Index ", 6)                                                        \
  X(kOutsideBufferOfLength, " is outside a buffer of length ", 31)                    \
  X(kFullStop, ".", 1)                                                                \
  X(kOutsideTheRange, " is outside the range [", 23)                                  \
  X(kRangeDots, "...", 3)                                                             \
  X(kRangeEnd, "] that this parallel job may access.\n", 37)                          \
  X(kParallelWriteAdvice,                                                             \
    "Buffers that a parallel job writes may be read and written only at the job "     \
    "index. Use double buffering to avoid races when the same elements are read and " \
    "written in parallel.",                                                           \
    174)                                                                              \
  X(kGridSizePrefix, GRIDMESH_GRID_SIZE_TEXT_WIDTH, 54)                               \
  X(kGridSizeDepth, GRIDMESH_GRID_SIZE_TEXT_DEPTH, 8)                                 \
  X(kGridSizeEnd, GRIDMESH_GRID_SIZE_TEXT_END, 2)

#define GRIDMESH_DEFINE_TEXT(name, literal, bytes)                 \
  inline constexpr TextLiteral name{literal, sizeof(literal) - 1}; \
  static_assert(sizeof(literal) - 1 == (bytes), #name " has the wrong length");
GRIDMESH_FAILURE_TEXTS(GRIDMESH_DEFINE_TEXT)
#undef GRIDMESH_DEFINE_TEXT

// The longest signed 32-bit decimal, "-2147483648".
inline constexpr int32_t kMaxIntChars = 11;

// Capacities of the message records: each message fits with room to spare,
// so no text is ever cut.
inline constexpr int32_t kLengthMessageCapacity = 61;
inline constexpr int32_t kRangeLineCapacity = 103;
inline constexpr int32_t kGridSizeMessageCapacity = 95;

static_assert(kIndexPrefix.length + kMaxIntChars + kOutsideBufferOfLength.length + kMaxIntChars +
                  kFullStop.length ==
              kLengthMessageCapacity - 1);
static_assert(kIndexPrefix.length + kMaxIntChars + kOutsideTheRange.length + kMaxIntChars +
                  kRangeDots.length + kMaxIntChars + kRangeEnd.length ==
              kRangeLineCapacity - 1);
static_assert(kGridSizePrefix.length + kMaxIntChars + kGridSizeDepth.length + kMaxIntChars +
                  kGridSizeEnd.length <
              kGridSizeMessageCapacity);

}  // namespace gridmesh
