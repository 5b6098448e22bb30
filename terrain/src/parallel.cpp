/*
 * Runs a loop body over the indices 0 to count - 1, either inline as worker 0 or through a runner
 * such as the one OnRuntime builds. That runner records each worker's context before calling the
 * body, so context() returns null for a worker that has not run an index yet.
 */
#include "gridmesh/terrain/parallel.h"

#include <algorithm>
#include <thread>

#include "gridmesh/runtime.h"

namespace gridmesh::terrain {

ParallelLoop::ParallelLoop(int workers, Runner runner)
    : workers_(std::max(1, workers)), runner_(std::move(runner)) {}

// The runner keeps a reference to `runtime`, which must outlive the loop and its copies; those
// copies share one table of contexts.
ParallelLoop ParallelLoop::OnRuntime(runtime::Runtime& runtime, int threads) {
  const int workers = ThreadCount(threads);
  auto contexts =
      std::make_shared<std::vector<runtime::WorkerContext*>>(static_cast<size_t>(workers), nullptr);
  ParallelLoop loop(workers, [&runtime, workers, contexts](int64_t count, const LoopBody& body) {
    runtime.ForEach(
        count,
        [&body, &contexts](int64_t i, runtime::WorkerContext& worker) {
          (*contexts)[static_cast<size_t>(worker.worker())] = &worker;
          body(i, worker.worker());
        },
        workers);
  });
  loop.contexts_ = std::move(contexts);
  return loop;
}

void ParallelLoop::operator()(int64_t count, const LoopBody& body) const {
  if (count <= 0) return;
  if (!runner_) {
    for (int64_t i = 0; i < count; ++i) body(i, 0);
    return;
  }
  runner_(count, body);
}

runtime::WorkerContext* ParallelLoop::context(int worker) const {
  if (!contexts_ || worker < 0 || static_cast<size_t>(worker) >= contexts_->size()) return nullptr;
  return (*contexts_)[static_cast<size_t>(worker)];
}

int ThreadCount(int threads) {
  // hardware_concurrency() may return 0 when the count is unknown, hence the minimum of 1.
  return threads > 0 ? threads
                     : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace gridmesh::terrain
