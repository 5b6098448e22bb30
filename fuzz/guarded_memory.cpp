/*
 * Maps a page-aligned region between two inaccessible pages and hands out one buffer at a time,
 * flush against one of them. The constructor fills the region with canary bytes, each placement
 * restores them around the previous buffer, and the integrity check looks for changes near the
 * current one. Under AddressSanitizer everything outside the buffer is also poisoned, so code here
 * that touches the canary must unpoison the region first.
 */
#include "guarded_memory.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define GRIDMESH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GRIDMESH_ASAN 1
#endif
#endif
#if GRIDMESH_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace gridmesh::reliability {

namespace {

constexpr uint8_t kCanary = 0xcb;
// Canary bytes checked on each side of a buffer.
constexpr size_t kCanarySpan = 256;

// The platform's page mapping: read-write pages, guard pages, unmapping.
#ifdef _WIN32
size_t PageSize() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}
void* MapPages(size_t bytes) {
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}
bool MakeGuard(uint8_t* page, size_t bytes) {
  DWORD old = 0;
  return VirtualProtect(page, bytes, PAGE_NOACCESS, &old) != 0;
}
void UnmapPages(void* base, size_t) {
  // MEM_RELEASE requires a size of zero and frees the whole reservation, so the byte count goes
  // unused.
  VirtualFree(base, 0, MEM_RELEASE);
}
#else
size_t PageSize() {
  return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}
void* MapPages(size_t bytes) {
  void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // MAP_FAILED is not null; converting it gives both platforms the same failure value.
  return map == MAP_FAILED ? nullptr : map;
}
bool MakeGuard(uint8_t* page, size_t bytes) {
  return mprotect(page, bytes, PROT_NONE) == 0;
}
void UnmapPages(void* base, size_t bytes) {
  munmap(base, bytes);
}
#endif

}  // namespace

GuardedSlot::GuardedSlot(size_t capacity) {
  const size_t page = PageSize();
  // Rounds up to whole pages, at least one: with 4096-byte pages, 5000 becomes 8192 and 0 becomes
  // 4096.
  capacity_ = (std::max<size_t>(capacity, 1) + page - 1) / page * page;
  void* map = MapPages(capacity_ + 2 * page);
  if (map == nullptr) {
    std::perror("gridmesh fuzz harness: mmap of a guarded buffer");
    std::abort();
  }
  auto* base = static_cast<uint8_t*>(map);
  if (!MakeGuard(base, page) || !MakeGuard(base + page + capacity_, page)) {
    std::perror("gridmesh fuzz harness: mprotect of a guard page");
    std::abort();
  }
  region_ = base + page;
  std::memset(region_, kCanary, capacity_);
}

GuardedSlot::~GuardedSlot() {
  const size_t page = PageSize();
#if GRIDMESH_ASAN
  // Poisoning marks addresses, so it is cleared before they go back to the system for reuse.
  ASAN_UNPOISON_MEMORY_REGION(region_, capacity_);
#endif
  UnmapPages(region_ - page, capacity_ + 2 * page);
}

uint8_t* GuardedSlot::Place(size_t bytes, bool guardBelow) {
  if (bytes > capacity_) std::abort();
#if GRIDMESH_ASAN
  ASAN_UNPOISON_MEMORY_REGION(region_, capacity_);
#endif
  // Put the canary back where the previous buffer was.
  if (buffer_ != nullptr) {
    uint8_t* lo = std::max(region_, buffer_ - kCanarySpan);
    uint8_t* hi = std::min(region_ + capacity_, buffer_ + bytes_ + kCanarySpan);
    std::memset(lo, kCanary, static_cast<size_t>(hi - lo));
  }
  // With a capacity of 4096, a 100-byte buffer starts at offset 0 or 3996, so one end always
  // touches a guard page.
  buffer_ = guardBelow ? region_ : region_ + capacity_ - bytes;
  bytes_ = bytes;
#if GRIDMESH_ASAN
  ASAN_POISON_MEMORY_REGION(region_, capacity_);
  ASAN_UNPOISON_MEMORY_REGION(buffer_, bytes_);
#endif
  return buffer_;
}

void GuardedSlot::Permit(size_t first, size_t end) {
#if GRIDMESH_ASAN
  // Clamping the end first keeps first <= end <= bytes_; for 100 bytes, a request of [120, 200)
  // becomes the empty range [100, 100).
  end = std::min(end, bytes_);
  first = std::min(first, end);
  ASAN_POISON_MEMORY_REGION(buffer_, bytes_);
  ASAN_UNPOISON_MEMORY_REGION(buffer_ + first, end - first);
#else
  (void)first;
  (void)end;
#endif
}

bool GuardedSlot::Intact() const {
#if GRIDMESH_ASAN
  // The canary lies in poisoned memory: unpoison it while looking.
  ASAN_UNPOISON_MEMORY_REGION(region_, capacity_);
#endif
  bool intact = true;
  // Clipping to the region leaves nothing to check on the side that touches a guard page.
  const uint8_t* lo = std::max(region_, buffer_ - kCanarySpan);
  const uint8_t* hi = std::min(region_ + capacity_, buffer_ + bytes_ + kCanarySpan);
  for (const uint8_t* p = lo; p < buffer_; ++p) intact &= *p == kCanary;
  for (const uint8_t* p = buffer_ + bytes_; p < hi; ++p) intact &= *p == kCanary;
#if GRIDMESH_ASAN
  // This reopens the whole buffer, so a narrower range set by Permit does not survive the check.
  ASAN_POISON_MEMORY_REGION(region_, capacity_);
  ASAN_UNPOISON_MEMORY_REGION(buffer_, bytes_);
#endif
  return intact;
}

}  // namespace gridmesh::reliability
