// Signed 32-bit index arithmetic that wraps instead of overflowing.
//
// The host keeps width * depth and 6 * (width - 1) * (depth - 1) below 2^31,
// so on a well-formed record these never wrap. On a malformed one they give
// the two's-complement result (C++20 defines the conversion), and the range
// test of the access that uses the index then rejects it, instead of the
// compiler being free to assume the overflow away.
#pragma once

#include <cstdint>

namespace gridmesh {

constexpr int32_t WrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

constexpr int32_t WrapSub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

constexpr int32_t WrapMul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

}  // namespace gridmesh
