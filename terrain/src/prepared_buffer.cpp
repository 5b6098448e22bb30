/*
 * Writes a zero into a buffer at page-sized steps from the loop's workers, so that page faults are
 * taken here in parallel. It must run before the buffer holds data.
 */
#include "gridmesh/terrain/prepared_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace gridmesh::terrain {

void FaultInPages(unsigned char* bytes, size_t size, const ParallelLoop& loop) {
  constexpr size_t kHuge = size_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(bytes);
  const uintptr_t alignedBegin = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = begin + size;
  // Only whole aligned 2 MiB blocks are advised; the result is ignored, since this is a hint.
  if (alignedBegin + kHuge <= end) {
    madvise(reinterpret_cast<void*>(alignedBegin), (end - alignedBegin) & ~(kHuge - 1),
            MADV_HUGEPAGE);
  }
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // At least one page, so the division below never meets zero.
  const size_t share =
      std::max(page, (size / static_cast<size_t>(loop.workers()) + page - 1) / page * page);
  loop(static_cast<int64_t>((size + share - 1) / share), [=](int64_t s, int) {
    const size_t start = static_cast<size_t>(s) * share;
    for (size_t at = start; at < std::min(size, start + share); at += page) bytes[at] = 0;
  });
}

}  // namespace gridmesh::terrain
