// Counts the calls of the global operator new made on threads that ask for it. The
// replacement lives in allocation_counter.cpp, out of line of every caller.
#ifndef GRIDMESH_TESTS_RUNTIME_ALLOCATION_COUNTER_H
#define GRIDMESH_TESTS_RUNTIME_ALLOCATION_COUNTER_H

#include <cstdint>

namespace gridmesh::runtime::test {

// Starts counting on the calling thread from zero.
void StartCountingAllocations();
// Stops counting on the calling thread and returns the count since the start.
int64_t StopCountingAllocations();

}  // namespace gridmesh::runtime::test

#endif  // GRIDMESH_TESTS_RUNTIME_ALLOCATION_COUNTER_H
