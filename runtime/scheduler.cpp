/*
 * Shares an index space among workers without locks. Each worker's remaining range is one atomic
 * 64-bit word, so a single compare-and-swap moves either bound and no index is handed out twice.
 * Reset must finish before workers call Next, which takes batches from the front of the worker's
 * own share, then steals from the back of the fullest other one.
 */
#include "scheduler.h"

#include <algorithm>

namespace gridmesh::runtime::detail {

void StealingScheduler::Reset(int workers, int32_t total, int32_t batch) {
  if (workers > capacity_) {
    shares_ = std::make_unique<Share[]>(static_cast<size_t>(workers));
    capacity_ = workers;
  }
  workers_ = workers;
  batch_ = std::max<int32_t>(batch, 1);
  const int64_t n = std::max<int32_t>(total, 0);
  for (int w = 0; w < workers; ++w) {
    // Neighbouring shares meet exactly: 10 indices over 3 workers give 0-3, 3-6 and 6-10.
    const auto begin = static_cast<int32_t>(n * w / workers);
    const auto end = static_cast<int32_t>(n * (w + 1) / workers);
    shares_[static_cast<size_t>(w)].word.store(Pack(begin, end), std::memory_order_relaxed);
  }
}

bool StealingScheduler::Next(int worker, int32_t& begin, int32_t& end) {
  Share& own = shares_[static_cast<size_t>(worker)];
  uint64_t word = own.word.load(std::memory_order_acquire);
  while (Begin(word) < End(word)) {
    const int32_t b = Begin(word);
    const int32_t e = End(word);
    const int32_t take = std::min(batch_, e - b);
    // On failure the exchange reloads word, so the next round sees what a thief left.
    if (own.word.compare_exchange_weak(word, Pack(b + take, e), std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
      begin = b;
      end = b + take;
      return true;
    }
  }

  // Own share is empty. Only this worker refills it, and a thief holding an old value of it
  // cannot match the new one: the old front index has been handed out by then.
  for (;;) {
    int victim = -1;
    uint64_t victimWord = 0;
    int32_t most = 0;
    for (int w = 0; w < workers_; ++w) {
      if (w == worker) continue;
      const uint64_t v = shares_[static_cast<size_t>(w)].word.load(std::memory_order_acquire);
      if (End(v) - Begin(v) > most) {
        most = End(v) - Begin(v);
        victim = w;
        victimWord = v;
      }
    }
    if (victim < 0) return false;  // everything left has been claimed by some worker

    const int32_t vb = Begin(victimWord);
    const int32_t ve = End(victimWord);
    // Rounds up so that even a single index can be stolen: from 10-15 it takes 3, leaving 10-12.
    const int32_t stolen = (ve - vb) - (ve - vb) / 2;
    const int32_t from = ve - stolen;
    if (!shares_[static_cast<size_t>(victim)].word.compare_exchange_strong(
            victimWord, Pack(vb, from), std::memory_order_acq_rel, std::memory_order_acquire)) {
      continue;
    }
    const int32_t take = std::min(batch_, stolen);
    // Publishes the rest of the loot, which others may steal in turn.
    own.word.store(Pack(from + take, ve), std::memory_order_release);
    begin = from;
    end = from + take;
    return true;
  }
}

int32_t StealingScheduler::AutomaticBatch(int workers, int32_t total) {
  const int64_t perWorker = static_cast<int64_t>(std::max(total, 0)) / std::max(workers, 1);
  // 100000 indices over 8 workers give 12500 / 32 = 390; 1000 give 3, raised to 64.
  return static_cast<int32_t>(std::clamp<int64_t>(perWorker / 32, 64, 4096));
}

}  // namespace gridmesh::runtime::detail
