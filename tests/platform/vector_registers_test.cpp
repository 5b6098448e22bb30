// The callee-saved vector registers across the job entry: stored into the
// entry's frame as they stood at the call, put back before the host's abort
// is entered, and left as they were by a job that returns.
#include "vector_registers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "fake_host.h"
#include "host/abort_frame.h"
#include "host/exports.h"
#include "test_grid.h"

extern "C" void GridMeshTestContinueHostAbort(const char* typeName, const char* message) {
  gridmesh::testing::FakeHost::Abort(typeName, message);
}

namespace gridmesh {
namespace {

using testing::FakeHost;
using testing::HostAbort;
using testing::kPreservedBytesPerRegister;
using testing::kPreservedRegisterCount;
using testing::TestGrid;

// Every byte of every register different, none of them the scramble pattern.
GridMeshTestVectorRegisters KnownValues() {
  GridMeshTestVectorRegisters values{};
  for (int r = 0; r < 10; ++r) {
    for (int b = 0; b < 16; ++b) values.slots[r][b] = static_cast<uint8_t>(0x10 * r + b + 1);
  }
  return values;
}

// The preserved registers that differ between two register sets, by name.
std::vector<std::string> Differing(const uint8_t (*actual)[16], const uint8_t (*expected)[16]) {
  std::vector<std::string> names;
  for (int r = 0; r < kPreservedRegisterCount; ++r) {
    if (std::memcmp(actual[r], expected[r], kPreservedBytesPerRegister) != 0) {
      names.emplace_back(testing::kRegisterNames[r]);
    }
  }
  return names;
}

// What the host saw of the entry's frame from inside the job (its patch
// call runs under the frame, while the frame is alive).
struct FrameSeen {
  const AbortFrame* frame = nullptr;
  AbortFrame copy{};
};
FrameSeen gFrameSeen;

enum class Inside {
  kNothing,          // the job runs to its end
  kIndexPastTheEnd,  // the kernel fails a bounds check
  kScrambledAbort,   // code under the entry fails with its own values in the registers
};

constexpr const char* kScrambledMessage = "failure with scrambled registers";

void PrintTo(Inside inside, std::ostream* os) {
  switch (inside) {
    case Inside::kNothing:
      *os << "a job that returns";
      break;
    case Inside::kIndexPastTheEnd:
      *os << "a failure in the kernel";
      break;
    case Inside::kScrambledAbort:
      *os << "a failure with scrambled registers";
      break;
  }
}

void OnPatch(GridMeshJob*, int32_t, int32_t) {
  gFrameSeen.frame = static_cast<const AbortFrame*>(*FakeHost::ChainHead());
  std::memcpy(&gFrameSeen.copy, gFrameSeen.frame, sizeof gFrameSeen.copy);
}

void OnPatchThenScrambledAbort(GridMeshJob* record, int32_t begin, int32_t count) {
  OnPatch(record, begin, count);
  GridMeshTestScrambleVectorRegistersAndCall(gHostFunctions.abort,
                                             "System.IndexOutOfRangeException", kScrambledMessage);
}

// A host made ready through the real exports, with the capturing abort as
// the host's abort behind the trampoline.
class VectorRegistersTest : public ::testing::TestWithParam<Inside> {
 protected:
  void SetUp() override {
    gHostFunctions.abort = GridMeshTestCapturingHostAbort;
    GridMeshJobsSetupExtra(FakeHost::FrameChainHead);
    *FakeHost::ChainHead() = outside_;
    gFrameSeen = {};
    std::memset(&gridMeshTestVectorRegistersAtHostAbort, 0,
                sizeof gridMeshTestVectorRegistersAtHostAbort);
  }
  void TearDown() override { *FakeHost::ChainHead() = nullptr; }

  FakeHost host_;
  void* const outside_ = reinterpret_cast<void*>(0x5eed);
};

TEST_P(VectorRegistersTest, EntryKeepsTheRegistersOfItsCall) {
  const Inside inside = GetParam();
  TestGrid grid(3, 2);
  host_.ranges = {{0, inside == Inside::kIndexPastTheEnd ? 7 : 6}};
  host_.onPatch = inside == Inside::kScrambledAbort ? OnPatchThenScrambledAbort : OnPatch;

  const GridMeshTestVectorRegisters known = KnownValues();
  GridMeshTestVectorRegisters atReturn{};
  const GridMeshTestEntryCall call{GridMeshJobEntry, &grid.record, nullptr, nullptr, nullptr, 0};
  bool aborted = false;
  try {
    GridMeshTestCallWithVectorRegisters(&call, &known, &atReturn);
  } catch (const HostAbort& failure) {
    aborted = true;
    EXPECT_EQ(failure.typeName, "System.IndexOutOfRangeException");
    EXPECT_EQ(failure.message, inside == Inside::kScrambledAbort
                                   ? kScrambledMessage
                                   : "Index 6 is outside a buffer of length 6.");
    EXPECT_EQ(failure.chainHeadAtAbort, outside_);
  }
  ASSERT_EQ(aborted, inside != Inside::kNothing);

  // The frame held the registers of the call, in register order from offset 16.
  ASSERT_NE(gFrameSeen.frame, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(gFrameSeen.frame) % kAbortFrameAlignment, 0u);
  EXPECT_EQ(gFrameSeen.copy.previous, outside_);
  uint8_t saved[10][16];
  std::memcpy(saved, gFrameSeen.copy.savedVectorState, sizeof saved);
  EXPECT_EQ(Differing(saved, known.slots), std::vector<std::string>{}) << "in the frame";

  if (aborted) {
    EXPECT_EQ(Differing(gridMeshTestVectorRegistersAtHostAbort.slots, known.slots),
              std::vector<std::string>{})
        << "on entry to the host's abort";
  } else {
    EXPECT_EQ(Differing(atReturn.slots, known.slots), std::vector<std::string>{})
        << "after the entry returned";
    EXPECT_EQ(grid.triangles, (std::vector<int32_t>{0, 4, 1, 0, 3, 4, 1, 5, 2, 1, 4, 5}));
  }
  EXPECT_EQ(*FakeHost::ChainHead(), outside_);
}

INSTANTIATE_TEST_SUITE_P(Jobs, VectorRegistersTest,
                         ::testing::Values(Inside::kNothing, Inside::kIndexPastTheEnd,
                                           Inside::kScrambledAbort),
                         [](const ::testing::TestParamInfo<Inside>& info) -> std::string {
                           switch (info.param) {
                             case Inside::kNothing:
                               return "Returns";
                             case Inside::kIndexPastTheEnd:
                               return "FailsInTheKernel";
                             case Inside::kScrambledAbort:
                               return "FailsWithScrambledRegisters";
                           }
                           return "Unknown";
                         });

}  // namespace
}  // namespace gridmesh
