// Output buffers made ready before a job writes them.
#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>

#include "gridmesh/terrain/parallel.h"

namespace gridmesh::terrain {

// Faults in the pages of `size` bytes at `bytes` in shares on `loop`'s
// workers, as transparent huge pages where the system allows, writing a zero
// to each page.
void FaultInPages(unsigned char* bytes, size_t size, const ParallelLoop& loop);

// Sizes `buffer` to `count` zeroed elements with its pages already faulted
// in through `loop`, so that a job writes into memory that is ready rather
// than taking a page fault every 4 KiB on its own clock. The runtime keeps a
// buffer of the right size as it is.
template <typename T>
void PrepareBuffer(std::vector<T>& buffer, size_t count, const ParallelLoop& loop) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::vector<T>().swap(buffer);
  buffer.reserve(count);
  // The reserved storage of a trivially copyable type: raw bytes.
  FaultInPages(reinterpret_cast<unsigned char*>(buffer.data()), count * sizeof(T), loop);
  buffer.resize(count);  // zeroes memory that is already there
}

}  // namespace gridmesh::terrain
