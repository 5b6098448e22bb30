// Work-stealing hand-out of an index space to a fixed number of workers.
#ifndef GRIDMESH_RUNTIME_SCHEDULER_H
#define GRIDMESH_RUNTIME_SCHEDULER_H

#include <atomic>
#include <cstdint>
#include <memory>

namespace gridmesh::runtime::detail {

// [0, total) is split into one contiguous share per worker. A worker takes batches from the
// front of its own share; when its share is empty it steals the back half of the largest other
// share, takes a batch of it and keeps the rest as its new share. Each share is one 64-bit word,
// begin in the low half and end in the high half, changed only by compare-and-swap, so owner
// and thieves agree without locks.
class StealingScheduler {
 public:
  // Allocates; call before the workers start.
  void Reset(int workers, int32_t total, int32_t batch);

  // The worker's next range, or false when no index is left anywhere.
  bool Next(int worker, int32_t& begin, int32_t& end);

  // A batch size that gives each worker a few dozen ranges, so stealing can even out the end.
  static int32_t AutomaticBatch(int workers, int32_t total);

 private:
  struct alignas(64) Share {
    std::atomic<uint64_t> word{0};
  };
  static uint64_t Pack(int32_t begin, int32_t end) {
    return static_cast<uint32_t>(begin) | (static_cast<uint64_t>(static_cast<uint32_t>(end)) << 32);
  }
  static int32_t Begin(uint64_t word) { return static_cast<int32_t>(static_cast<uint32_t>(word)); }
  static int32_t End(uint64_t word) {
    return static_cast<int32_t>(static_cast<uint32_t>(word >> 32));
  }

  std::unique_ptr<Share[]> shares_;
  int capacity_ = 0;
  int workers_ = 0;
  int32_t batch_ = 1;
};

}  // namespace gridmesh::runtime::detail

#endif  // GRIDMESH_RUNTIME_SCHEDULER_H
