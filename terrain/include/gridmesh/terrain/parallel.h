// The one parallel loop of the terrain library: body(index, worker) once for
// every index of [0, count), on the caller's workers.
//
// Everything parallel in the library (reading, scanning, simplifying, tile
// jobs, text formatting) goes through a ParallelLoop that the caller gives,
// so a thread limit set there holds everywhere. The default loop runs inline.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace gridmesh::runtime {
class Runtime;
class WorkerContext;
}  // namespace gridmesh::runtime

namespace gridmesh::terrain {

// What a loop runs: `worker` numbers the thread that runs it, 0 ... workers - 1.
using LoopBody = std::function<void(int64_t index, int worker)>;

class ParallelLoop {
 public:
  // Runs body(index, worker) for every index and returns when all have
  // returned, rethrowing the first exception (indices not yet started are
  // then skipped).
  using Runner = std::function<void(int64_t count, const LoopBody& body)>;

  // Inline: every index in order on the calling thread, as worker 0.
  ParallelLoop() = default;
  // A caller's own loop, whose bodies see worker numbers below `workers`.
  ParallelLoop(int workers, Runner runner);
  // The runtime's ForEach on `threads` of its workers (0: one per core).
  // Bodies that run jobs find the worker's job context with context().
  static ParallelLoop OnRuntime(runtime::Runtime& runtime, int threads = 0);

  int workers() const { return workers_; }
  void operator()(int64_t count, const LoopBody& body) const;

  // The job context of `worker` while a body of a runtime loop runs on it;
  // null in other loops.
  runtime::WorkerContext* context(int worker) const;

 private:
  int workers_ = 1;
  Runner runner_;
  // Per worker, the context of the task it runs now (runtime loops only).
  std::shared_ptr<std::vector<runtime::WorkerContext*>> contexts_;
};

// The number of threads `threads` stands for: itself when above 0, else one
// per core.
int ThreadCount(int threads);

}  // namespace gridmesh::terrain
