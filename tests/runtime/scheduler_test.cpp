// The work-stealing scheduler on its own: every index is handed out exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "scheduler.h"

namespace gridmesh::runtime::detail {
namespace {

struct ShareCase {
  int workers;
  int32_t total;
  int32_t batch;
};

// GoogleTest finds this by argument-dependent lookup, so a failing case prints its three numbers
// instead of raw bytes.
void PrintTo(const ShareCase& c, std::ostream* os) {
  *os << c.workers << " workers, " << c.total << " indices, batch " << c.batch;
}

class SchedulerTest : public ::testing::TestWithParam<ShareCase> {};

TEST_P(SchedulerTest, HandsOutEveryIndexExactlyOnce) {
  const ShareCase c = GetParam();
  StealingScheduler scheduler;
  // A first, smaller run leaves state behind that Reset must clear.
  scheduler.Reset(2, 10, 3);
  int32_t b = 0;
  int32_t e = 0;
  ASSERT_TRUE(scheduler.Next(0, b, e));

  scheduler.Reset(c.workers, c.total, c.batch);
  // The extra element keeps the array non-empty when total is 0. The counters start at zero.
  auto handed = std::make_unique<std::atomic<int>[]>(static_cast<size_t>(c.total) + 1);
  std::atomic<int> badRanges{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < c.workers; ++w) {
    // The worker number is captured by value because the loop changes w while threads are already
    // running. The rest is shared by reference and outlives the joins below.
    threads.emplace_back([&, w] {
      int32_t begin = 0;
      int32_t end = 0;
      while (scheduler.Next(w, begin, end)) {
        // Ranges are half-open and hold 1 to batch indices, so the last one may be short.
        if (begin < 0 || end > c.total || end - begin < 1 || end - begin > c.batch) ++badRanges;
        // Clamping keeps a bad range from writing outside the counters, so it shows up as a failed
        // expectation instead of corrupted memory.
        for (int32_t i = std::max(begin, 0); i < std::min(end, c.total); ++i) ++handed[i];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(badRanges.load(), 0);
  int wrong = 0;
  // Missed and repeated indices both count here, giving one failure instead of one per index.
  for (int32_t i = 0; i < c.total; ++i) wrong += handed[i].load() != 1 ? 1 : 0;
  EXPECT_EQ(wrong, 0) << "indices handed out zero or several times";
}

INSTANTIATE_TEST_SUITE_P(Shares, SchedulerTest,
                         ::testing::Values(ShareCase{1, 0, 1}, ShareCase{1, 1000, 7},
                                           ShareCase{4, 3, 1}, ShareCase{3, 10, 100},
                                           ShareCase{8, 100000, 1}, ShareCase{8, 100000, 13},
                                           ShareCase{15, 1 << 20, 1000}, ShareCase{16, 5000, 4096}),
                         [](const auto& info) {
                           // Test names must be unique and alphanumeric. The two cases with 8
                           // workers and 100000 indices differ only in their batch.
                           return "Workers" + std::to_string(info.param.workers) + "Total" +
                                  std::to_string(info.param.total) + "Batch" +
                                  std::to_string(info.param.batch);
                         });

// One thread plays both workers, which makes the order of takes and steals deterministic.
TEST(Scheduler, IdleWorkerStealsFromTheBackOfTheFullestShare) {
  StealingScheduler scheduler;
  scheduler.Reset(2, 100, 10);  // shares [0, 50) and [50, 100)
  int32_t b = 0;
  int32_t e = 0;
  // Worker 1 empties its own share.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(scheduler.Next(1, b, e));
  // Five batches of 10 use up [50, 100), the last being [90, 100).
  EXPECT_EQ(b, 90);
  // Then it steals [25, 50) from worker 0 and takes its first batch.
  ASSERT_TRUE(scheduler.Next(1, b, e));
  EXPECT_EQ(b, 25);
  EXPECT_EQ(e, 35);
  // Worker 0 keeps the front half.
  ASSERT_TRUE(scheduler.Next(0, b, e));
  EXPECT_EQ(b, 0);
  EXPECT_EQ(e, 10);
}

}  // namespace
}  // namespace gridmesh::runtime::detail
