// gridmesh runtime, testing hooks: runs with explicit per-worker ranges, traces of the host
// calls and probes of each worker's chain-head word. Built into the runtime library but not
// installed; the tests include it from the source tree.
#ifndef GRIDMESH_RUNTIME_TESTING_H
#define GRIDMESH_RUNTIME_TESTING_H

#include <gridmesh/runtime.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace gridmesh::runtime::testing {

struct Range {
  int32_t begin;
  int32_t end;
};

// One patch call as the host received it.
struct PatchCall {
  int32_t begin;
  int32_t count;
};

struct TestRun : JobRun {
  // When set, worker w gets exactly the ranges explicitRanges[w], in order, and no scheduler
  // runs; the number of lists is the number of workers.
  std::vector<std::vector<Range>> explicitRanges;
  // Passed to the job entry as its never-read `additional` argument.
  void* additional = nullptr;
  // Record the requests' incoming begin/end and the patch calls of each worker, up to
  // traceCapacity entries of each; 0 chooses it from the ranges a worker can expect.
  bool trace = false;
  size_t traceCapacity = 0;
  // Called on each worker thread just before and just after its call of the job entry (after a
  // failure too), e.g. to order the workers.
  std::function<void(int worker)> onWorkerStart;
  std::function<void(int worker)> onWorkerEnd;
};

struct TestWorkerReport : WorkerReport {
  void* chainHeadBefore = nullptr;  // the worker's chain-head word before the entry
  void* chainHeadAtExit = nullptr;  // as the entry left it (before the host's own restore)
  void* chainHeadAfter = nullptr;   // after the host's restore
  std::vector<PatchCall> patches;   // with trace
  std::vector<Range> requests;      // with trace: *begin/*end as each request found them
  // With trace: a list reached its capacity, and the calls after that are not in it.
  bool traceCut = false;
  GridMeshJob recordAfter{};  // the worker's copy as the run left it
};

using TestReport = BasicRunReport<TestWorkerReport>;

// Runtime::Run with the hooks above; serialised with the runtime's other runs.
TestReport Run(Runtime& runtime, const TestRun& run);

// The library at `path` loaded and its entries found, without "jobs.initialize" and
// "jobs.setup_extra": a host that forgot them. Throws LoadError.
std::shared_ptr<const Plugin> LoadUnprepared(const std::filesystem::path& path);

// Calls "jobs.initialize" and "jobs.setup_extra" of the plug-in's file again with this runtime's
// operations, taking the library back from a second host that initialised it.
void Reprepare(const Plugin& plugin);

}  // namespace gridmesh::runtime::testing

#endif  // GRIDMESH_RUNTIME_TESTING_H
