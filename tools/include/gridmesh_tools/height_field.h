// A grid of heights as the tool reads it from a file or makes it, before the
// job turns it into a mesh.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace gridmesh::tools {

// A problem with what the user gave the tool: a file, an option, a size.
// The message is one line that says what was wrong and what to do about it.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HeightField {
  int32_t width = 0;  // points per row, along x
  int32_t depth = 0;  // rows, along z
  // Row-major: the height of point (x, z) is heights[x + z * width].
  std::vector<float> heights;
  // One byte per quad, (width - 1) * (depth - 1), nonzero drawing the quad;
  // empty when every quad is drawn.
  std::vector<uint8_t> quadMask;
};

// The largest grids the job's signed 32-bit index arithmetic holds:
// width * depth and 6 * (width - 1) * (depth - 1) both stay below 2^31.
bool GridFitsIndexLimits(int64_t width, int64_t depth);

// Throws InputError when width or depth is below 1 or the grid exceeds the
// index limits. `source` names where the size came from, for the message.
void CheckGridSize(int64_t width, int64_t depth, const std::string& source);

// Mirrors the rows (z becomes depth - 1 - z), heights and quad mask alike.
void FlipRows(HeightField& field);

// Clears the mask bit of every quad whose four corners all lie below `level`.
void DropQuadsBelow(HeightField& field, float level);

// Number of quads that the mask draws.
int64_t CountDrawnQuads(const HeightField& field);

}  // namespace gridmesh::tools
