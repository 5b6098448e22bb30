// The five exports and the frame chain, driven as a host drives them.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "host/abort_frame.h"
#include "host/exports.h"
#include "test_grid.h"

namespace gridmesh {
namespace {

using testing::FakeHost;
using testing::HostAbort;
using testing::TestGrid;

// Distinct fake addresses for the five resolved operations.
std::vector<std::string> gResolved;
void* Resolver(const char* name) {
  gResolved.emplace_back(name);
  return reinterpret_cast<void*>(0x1000 * gResolved.size());
}

void** SomeHead() {
  return nullptr;
}

class EntryPointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = gHostFunctions;
    gHostFunctions = HostFunctionTable{};
    gResolved.clear();
  }
  void TearDown() override { gHostFunctions = saved_; }
  HostFunctionTable saved_;
};

void* Address(auto fn) {
  return reinterpret_cast<void*>(fn);
}

TEST_F(EntryPointsTest, InitialiseResolvesFiveNamesInOrder) {
  GridMeshJobsInitialize(Resolver);
  EXPECT_EQ(gResolved, (std::vector<std::string>{
                           "jobs_abort", "Engine.Jobs.LowLevel.JobScheduler::NextWorkRange",
                           "Engine.Jobs.LowLevel.JobScheduler::PatchViewRanges",
                           "Engine.Collections.LowLevel.AccessHandle::CheckReadOrThrow",
                           "Engine.Collections.LowLevel.AccessHandle::CheckWriteOrThrow"}));
  EXPECT_EQ(Address(gHostFunctions.abort), reinterpret_cast<void*>(0x1000));
  EXPECT_EQ(Address(gHostFunctions.nextWorkRange), reinterpret_cast<void*>(0x2000));
  EXPECT_EQ(Address(gHostFunctions.patchViewRanges), reinterpret_cast<void*>(0x3000));
  EXPECT_EQ(Address(gHostFunctions.checkRead), reinterpret_cast<void*>(0x4000));
  EXPECT_EQ(Address(gHostFunctions.checkWrite), reinterpret_cast<void*>(0x5000));
  EXPECT_EQ(gHostFunctions.frameChainHead, nullptr);
  EXPECT_EQ(gHostFunctions.hostAbort, nullptr);
}

TEST_F(EntryPointsTest, ExternalsThenStaticsIsTheSameAsInitialise) {
  GridMeshJobsInitialize(Resolver);
  const HostFunctionTable once = gHostFunctions;
  gHostFunctions = HostFunctionTable{};
  gResolved.clear();
  GridMeshJobsInitializeExternals(Resolver);
  GridMeshJobsInitializeStatics();
  EXPECT_EQ(std::memcmp(&once, &gHostFunctions, sizeof once), 0);
}

TEST_F(EntryPointsTest, StaticsAloneChangeNothing) {
  GridMeshJobsInitializeStatics();
  const HostFunctionTable zero{};
  EXPECT_EQ(std::memcmp(&zero, &gHostFunctions, sizeof zero), 0);
}

TEST_F(EntryPointsTest, SetupExtraPutsTheTrampolineInFrontOfTheHostAbort) {
  GridMeshJobsInitialize(Resolver);
  const HostFunctionTable initialised = gHostFunctions;
  GridMeshJobsSetupExtra(SomeHead);
  EXPECT_EQ(gHostFunctions.frameChainHead, SomeHead);
  EXPECT_EQ(Address(gHostFunctions.hostAbort), Address(initialised.abort));
  EXPECT_NE(Address(gHostFunctions.abort), Address(initialised.abort));
  EXPECT_NE(gHostFunctions.abort, nullptr);
  // The other four stay as resolved.
  EXPECT_EQ(gHostFunctions.checkRead, initialised.checkRead);
  EXPECT_EQ(gHostFunctions.checkWrite, initialised.checkWrite);
  EXPECT_EQ(gHostFunctions.nextWorkRange, initialised.nextWorkRange);
  EXPECT_EQ(gHostFunctions.patchViewRanges, initialised.patchViewRanges);
}

// A host made ready through the real exports, on the fake host's operations.
struct ReadyHost {
  FakeHost host;
  void* const outside = reinterpret_cast<void*>(0x5eed);

  ReadyHost() {
    GridMeshJobsInitialize([](const char* name) -> void* {
      const std::string n = name;
      if (n == "jobs_abort") return reinterpret_cast<void*>(FakeHost::Abort);
      if (n == "Engine.Jobs.LowLevel.JobScheduler::NextWorkRange") {
        return reinterpret_cast<void*>(FakeHost::NextWorkRange);
      }
      if (n == "Engine.Jobs.LowLevel.JobScheduler::PatchViewRanges") {
        return reinterpret_cast<void*>(FakeHost::PatchViewRanges);
      }
      if (n == "Engine.Collections.LowLevel.AccessHandle::CheckReadOrThrow") {
        return reinterpret_cast<void*>(FakeHost::CheckRead);
      }
      return reinterpret_cast<void*>(FakeHost::CheckWrite);
    });
    GridMeshJobsSetupExtra(FakeHost::FrameChainHead);
    *FakeHost::ChainHead() = outside;
  }
  ~ReadyHost() { *FakeHost::ChainHead() = nullptr; }
};

TEST_F(EntryPointsTest, EntryThatReturnsLinksAndUnlinksItsFrame) {
  for (const auto& ranges :
       std::vector<std::vector<std::pair<int32_t, int32_t>>>{{}, {{0, 2}, {2, 6}}}) {
    ReadyHost ready;
    TestGrid grid(3, 2);
    ready.host.ranges = ranges;
    // The frame is read while the job runs: once the entry has returned, its
    // stack storage is gone.
    static void* headDuringPatch;
    static void* previousDuringPatch;
    ready.host.onPatch = [](GridMeshJob*, int32_t, int32_t) {
      headDuringPatch = *FakeHost::ChainHead();
      previousDuringPatch = static_cast<AbortFrame*>(headDuringPatch)->previous;
    };
    headDuringPatch = previousDuringPatch = nullptr;
    GridMeshJobEntry(&grid.record, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(ready.host.headCalls, 2);
    EXPECT_EQ(*FakeHost::ChainHead(), ready.outside);
    if (!ranges.empty()) {
      // While the job ran, the word pointed at a frame whose previous was
      // the value from before, and the frame was 32-byte aligned.
      ASSERT_NE(headDuringPatch, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(headDuringPatch) % 32, 0u);
      EXPECT_EQ(previousDuringPatch, ready.outside);
      EXPECT_EQ(grid.triangles, (std::vector<int32_t>{0, 4, 1, 0, 3, 4, 1, 5, 2, 1, 4, 5}));
    }
  }
}

TEST_F(EntryPointsTest, FailurePopsTheFrameBeforeTheHostAbort) {
  ReadyHost ready;
  TestGrid grid(3, 2);
  ready.host.ranges = {{0, 7}};
  const char* typeNameSeen = nullptr;
  const char* messageSeen = nullptr;
  static const char* passedType;
  static const char* passedMessage;
  // Watch the texts on their way in: wrap the trampoline.
  static AbortFn trampoline;
  trampoline = gHostFunctions.abort;
  gHostFunctions.abort = [](const char* t, const char* m) {
    passedType = t;
    passedMessage = m;
    trampoline(t, m);
  };
  try {
    GridMeshJobEntry(&grid.record, nullptr, nullptr, nullptr, 0);
    FAIL() << "no failure";
  } catch (const HostAbort& failure) {
    typeNameSeen = failure.typeNameAddress;
    messageSeen = failure.messageAddress;
    EXPECT_EQ(failure.chainHeadAtAbort, ready.outside);
    EXPECT_EQ(failure.message, "Index 6 is outside a buffer of length 6.");
  }
  EXPECT_EQ(typeNameSeen, passedType);
  EXPECT_EQ(messageSeen, passedMessage);
  EXPECT_EQ(ready.host.headCalls, 2);  // one from the entry, one from the trampoline
  EXPECT_EQ(*FakeHost::ChainHead(), ready.outside);
}

TEST_F(EntryPointsTest, RefusalInsideTheHostCheckLeavesTheFrameToTheHost) {
  ReadyHost ready;
  TestGrid grid(3, 2);
  grid.versionWords[2] = 16;
  ready.host.refuseWrites = true;
  ready.host.ranges = {{0, 6}};
  // The frame lives in the entry's stack storage, which the refusal unwinds:
  // look at it while the entry still runs.
  static void* frameDuringPatch;
  static void* previousDuringPatch;
  ready.host.onPatch = [](GridMeshJob*, int32_t, int32_t) {
    frameDuringPatch = *FakeHost::ChainHead();
    previousDuringPatch = static_cast<AbortFrame*>(frameDuringPatch)->previous;
  };
  EXPECT_THROW(GridMeshJobEntry(&grid.record, nullptr, nullptr, nullptr, 0), testing::HostRefusal);
  EXPECT_EQ(ready.host.headCalls, 1);
  void* top = *FakeHost::ChainHead();
  ASSERT_NE(top, ready.outside);  // the library popped nothing
  EXPECT_EQ(top, frameDuringPatch);
  EXPECT_EQ(previousDuringPatch, ready.outside);
}

// A host abort that leaves by longjmp: the frame is off the chain and the
// next entry on the thread runs as usual.
struct LongjmpHost {
  static inline std::jmp_buf back;
  static inline std::string message;
  static void Abort(const char*, const char* text) {
    message = text;
    std::longjmp(back, 1);
  }
};

TEST_F(EntryPointsTest, HostAbortMayLeaveByLongjmp) {
  ReadyHost ready;
  gHostFunctions.hostAbort = LongjmpHost::Abort;
  static TestGrid* grid;
  grid = new TestGrid(3, 2);
  ready.host.ranges = {{0, 7}};
  if (setjmp(LongjmpHost::back) == 0) {
    GridMeshJobEntry(&grid->record, nullptr, nullptr, nullptr, 0);
    FAIL() << "no failure";
  }
  EXPECT_EQ(LongjmpHost::message, "Index 6 is outside a buffer of length 6.");
  EXPECT_EQ(*FakeHost::ChainHead(), ready.outside);
  ready.host.ranges = {{0, 6}};
  ready.host.rangesHandedOut = 0;
  GridMeshJobEntry(&grid->record, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(*FakeHost::ChainHead(), ready.outside);
  EXPECT_EQ(grid->triangles, (std::vector<int32_t>{0, 4, 1, 0, 3, 4, 1, 5, 2, 1, 4, 5}));
  delete grid;
}

// Before "jobs.initialize" and "jobs.setup_extra" the entry has no host to
// call: it returns at once, asks for no range and writes nothing.
TEST_F(EntryPointsTest, EntryBeforeInitialiseOrSetupRunsNothing) {
  FakeHost host;  // records calls, but its table is taken away below
  host.ranges = {{0, 6}};
  for (bool initialised : {false, true}) {
    gHostFunctions = HostFunctionTable{};
    if (initialised) {
      GridMeshJobsInitialize([](const char* name) -> void* {
        const std::string n = name;
        if (n == "Engine.Jobs.LowLevel.JobScheduler::NextWorkRange") {
          return reinterpret_cast<void*>(FakeHost::NextWorkRange);
        }
        return nullptr;
      });
    }
    TestGrid grid(3, 2);
    const std::vector<int32_t> before = grid.triangles;
    GridMeshJobEntry(&grid.record, nullptr, nullptr, nullptr, 0);
    EXPECT_TRUE(host.log.empty()) << "initialised " << initialised;
    EXPECT_EQ(host.headCalls, 0);
    EXPECT_EQ(grid.triangles, before);
  }
}

// A handle without a version word (GridMeshFillJob with handles = NULL)
// fails the fast test: the host's check gets it instead of the job reading
// address 0, and decides.
TEST_F(EntryPointsTest, UnboundHandleGoesToTheHostsCheck) {
  for (bool refuse : {true, false}) {
    ReadyHost ready;
    TestGrid grid(3, 2);
    grid.record.uvs.safety.versionPtr = nullptr;
    ready.host.ranges = {{0, 6}};
    ready.host.refuseWrites = refuse;
    if (refuse) {
      try {
        GridMeshJobEntry(&grid.record, nullptr, nullptr, nullptr, 0);
        FAIL() << "no refusal";
      } catch (const testing::HostRefusal& refusal) {
        EXPECT_TRUE(refusal.write);
        EXPECT_EQ(refusal.handle.versionPtr, nullptr);
        EXPECT_EQ(refusal.handle.handleId, grid.record.uvs.safety.handleId);
      }
      ASSERT_EQ(ready.host.checks.size(), 1u);
      *FakeHost::ChainHead() = ready.outside;  // a refusal leaves the frame to the host
      continue;
    }
    GridMeshJobEntry(&grid.record, nullptr, nullptr, nullptr, 0);
    // Allowed, each uv write went to the host and was made.
    ASSERT_EQ(ready.host.checks.size(), 6u);
    for (const testing::CheckCall& call : ready.host.checks) {
      EXPECT_TRUE(call.write);
      EXPECT_EQ(call.handle.versionPtr, nullptr);
    }
    EXPECT_EQ(grid.uvs[5].x, 2.0f / 3.0f);
    EXPECT_EQ(grid.uvs[5].y, 0.5f);
    EXPECT_EQ(grid.triangles, (std::vector<int32_t>{0, 4, 1, 0, 3, 4, 1, 5, 2, 1, 4, 5}));
  }
}

// A job entry run from inside the host's patch call of another entry on
// the same thread: frames link and unlink last-in, first-out.
struct NestedRun {
  static inline TestGrid* inner = nullptr;
  static inline void* outerFrame = nullptr;
  static inline void* innerPrevious = nullptr;
  static inline void* afterInner = nullptr;
  static inline bool innerFailed = false;
  static inline bool done = false;
};

TEST_F(EntryPointsTest, NestedEntriesOnOneThread) {
  for (bool innerFails : {false, true}) {
    ReadyHost ready;
    TestGrid outer(3, 2), inner(3, 2);
    if (innerFails) inner.record.heights.maxIndex = 2;
    NestedRun::inner = &inner;
    NestedRun::done = false;
    NestedRun::innerFailed = false;
    ready.host.ranges = {{0, 6}, {0, 6}, {0, 6}};  // outer's, inner's, outer's again
    ready.host.onPatch = [](GridMeshJob* record, int32_t, int32_t) {
      if (NestedRun::done || record == &NestedRun::inner->record) {
        if (record == &NestedRun::inner->record) {
          NestedRun::innerPrevious = static_cast<AbortFrame*>(*FakeHost::ChainHead())->previous;
        }
        return;
      }
      NestedRun::done = true;
      NestedRun::outerFrame = *FakeHost::ChainHead();
      try {
        GridMeshJobEntry(&NestedRun::inner->record, nullptr, nullptr, nullptr, 1);
      } catch (const HostAbort&) {
        NestedRun::innerFailed = true;
      }
      NestedRun::afterInner = *FakeHost::ChainHead();
    };
    GridMeshJobEntry(&outer.record, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(NestedRun::innerPrevious, NestedRun::outerFrame);
    EXPECT_EQ(NestedRun::afterInner, NestedRun::outerFrame);  // the outer one on top again
    EXPECT_EQ(NestedRun::innerFailed, innerFails);
    EXPECT_EQ(*FakeHost::ChainHead(), ready.outside);
    EXPECT_EQ(outer.triangles, (std::vector<int32_t>{0, 4, 1, 0, 3, 4, 1, 5, 2, 1, 4, 5}));
  }
}

// Two threads at once: each thread's word only ever points at its own frames.
TEST_F(EntryPointsTest, EntriesOnTwoThreadsKeepTheirOwnChains) {
  ReadyHost ready;
  struct Shared {
    static uint8_t Next(void* ranges, int32_t, int32_t* begin, int32_t* end) {
      // ranges is this thread's own counter of ranges left.
      int* left = static_cast<int*>(ranges);
      if (*left == 0) return 0;
      --*left;
      *begin = 0;
      *end = 6;
      return 1;
    }
    static void Patch(void*, ::GridMeshJob*, int32_t, int32_t) {
      auto* frame = static_cast<AbortFrame*>(*FakeHost::ChainHead());
      // This thread's frame lies on this thread's stack, near this local.
      int here = 0;
      const auto distance = reinterpret_cast<intptr_t>(frame) - reinterpret_cast<intptr_t>(&here);
      if (distance < 0 || distance > (1 << 20)) std::abort();
      if (frame->previous != nullptr) std::abort();
    }
  };
  gHostFunctions.nextWorkRange = Shared::Next;
  gHostFunctions.patchViewRanges = Shared::Patch;
  *FakeHost::ChainHead() = nullptr;
  auto work = [] {
    TestGrid grid(3, 2);
    int left = 200;
    *FakeHost::ChainHead() = nullptr;
    GridMeshJobEntry(&grid.record, nullptr, nullptr, &left, 0);
    if (*FakeHost::ChainHead() != nullptr) std::abort();
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
}

}  // namespace
}  // namespace gridmesh
