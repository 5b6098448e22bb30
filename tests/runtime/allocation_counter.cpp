/*
 * Replaces the global operator new and delete with malloc and free, and counts the calls each
 * thread makes between its start and its stop.
 */
#include "allocation_counter.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool tCounting = false;
thread_local int64_t tAllocations = 0;
}  // namespace

void* operator new(size_t size) {
  if (tCounting) ++tAllocations;
  // malloc(0) may return null, which would pass for a failure, so it asks for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace gridmesh::runtime::test {

void StartCountingAllocations() {
  tAllocations = 0;
  tCounting = true;
}

int64_t StopCountingAllocations() {
  tCounting = false;
  return tAllocations;
}

}  // namespace gridmesh::runtime::test
