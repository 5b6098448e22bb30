// Checked element access: the order of the range test, the permission test
// and the access; the version-word comparisons; the two failure messages.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "fake_host.h"
#include "job/array_view.h"
#include "job/failure_texts.h"

namespace gridmesh {
namespace {

using testing::CheckCall;
using testing::FakeHost;
using testing::HostAbort;
using testing::HostRefusal;

// The second line of a range failure, which Range() appends after the line break.
// LongestLineIs102BytesPlusTheAdvice pins its length at 174 bytes, so a change of wording needs
// that number changed too.
const std::string kAdvice =
    "Buffers that a parallel job writes may be read and written only at the job index. Use "
    "double buffering to avoid races when the same elements are read and written in parallel.";

// The view points into this object's own data and versionWord, so a copied fixture would hold a
// view of the original. The version word equals the handle's version, 8, so accesses pass without
// a host check until a test changes the word.
struct ViewFixture {
  std::vector<int32_t> data = std::vector<int32_t>(10, 0);
  uint32_t versionWord = 8;
  ArrayView<int32_t> view{data.data(), 10, 0, 9, 0, {&versionWord, 8, 77}, 0};
};

// Runs the call and returns a copy of the abort it raised. If nothing is thrown the test is marked
// failed but goes on with an empty HostAbort, so the caller's comparisons fail too. A HostRefusal
// is not caught here and would leave the test.
HostAbort ExpectAbort(const auto& call) {
  try {
    call();
  } catch (const HostAbort& failure) {
    return failure;
  }
  ADD_FAILURE() << "no abort";
  return {};
}

TEST(ArrayViewTest, RangeBoundsAreInclusive) {
  FakeHost host;
  ViewFixture f;
  f.view.minIndex = 3;
  f.view.maxIndex = 6;
  for (int32_t i = 3; i <= 6; ++i) f.data[i] = 100 + i;
  EXPECT_EQ(ReadElement(f.view, 3), 103);
  EXPECT_EQ(ReadElement(f.view, 6), 106);
  WriteElement(f.view, 3, -1);
  WriteElement(f.view, 6, -2);
  EXPECT_EQ(f.data[3], -1);
  EXPECT_EQ(f.data[6], -2);
  // 2 and 7 lie one step outside 3..6; INT_MIN and INT_MAX would expose bounds arithmetic that
  // wraps.
  for (int32_t bad : {2, 7, INT_MIN, INT_MAX}) {
    EXPECT_EQ(ExpectAbort([&] { ReadElement(f.view, bad); }).typeName,
              "System.IndexOutOfRangeException");
    EXPECT_EQ(ExpectAbort([&] { WriteElement(f.view, bad, 5); }).typeName,
              "System.IndexOutOfRangeException");
  }
  // The version word matches the handle throughout, so neither the good nor the bad accesses
  // called the host.
  EXPECT_TRUE(host.checks.empty());
}

TEST(ArrayViewTest, EmptyPermittedRangeRefusesEveryIndex) {
  FakeHost host;
  ViewFixture f;
  // With 5 as the minimum and 4 as the maximum no index meets both bounds. Index 4 meets only the
  // upper one and 5 only the lower, so a test of a single bound would let one of them through.
  f.view.minIndex = 5;
  f.view.maxIndex = 4;
  for (int32_t i : {-1, 0, 4, 5, 9}) {
    ExpectAbort([&] { ReadElement(f.view, i); });
    ExpectAbort([&] { WriteElement(f.view, i, 1); });
  }
  EXPECT_EQ(f.data, std::vector<int32_t>(10, 0));
}

// The word is what the handle's versionPtr points at; the handle itself keeps version 8. The two
// flags say which kind of access must ask the host.
struct VersionCase {
  uint32_t word;
  bool readGoesToHost;
  bool writeGoesToHost;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print a failing
// parameter.
void PrintTo(const VersionCase& c, std::ostream* os) {
  *os << "word " << c.word;
}

class VersionWordTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionWordTest, FastTestOrHostCheckThenAccess) {
  const VersionCase c = GetParam();
  FakeHost host;
  ViewFixture f;
  f.versionWord = c.word;
  f.data[4] = 44;

  EXPECT_EQ(ReadElement(f.view, 4), 44);
  WriteElement(f.view, 5, 55);
  EXPECT_EQ(f.data[5], 55);

  // The read runs before the write, so with word 11 the list must be the read check, then the
  // write check. Both data checks above hold in every case, because the fake host allows the
  // access when asked.
  std::vector<CheckCall> expected;
  const AccessHandle handle{&f.versionWord, 8, 77};
  if (c.readGoesToHost) expected.push_back({false, handle});
  if (c.writeGoesToHost) expected.push_back({true, handle});
  EXPECT_EQ(host.checks, expected);
}

// Against version 8, word 11 differs in bits 0 and 1, so both kinds of access ask the host. 16 and
// 0 differ in bit 3, above the ignored bit 2, which also sends both.
INSTANTIATE_TEST_SUITE_P(Version8, VersionWordTest,
                         ::testing::Values(VersionCase{8, false, false},   // exact
                                           VersionCase{12, false, false},  // bit 2 is ignored
                                           VersionCase{9, true, false},    // bit 0: reads only
                                           VersionCase{10, false, true},   // bit 1: writes only
                                           VersionCase{11, true, true}, VersionCase{16, true, true},
                                           VersionCase{0, true, true}));

TEST(ArrayViewTest, RefusedCheckStopsBeforeTheAccess) {
  FakeHost host;
  ViewFixture f;
  f.versionWord = 16;
  host.refuseWrites = true;
  try {
    WriteElement(f.view, 2, 9);
    FAIL() << "the refusal did not propagate";
  } catch (const HostRefusal& refusal) {
    EXPECT_TRUE(refusal.write);
    EXPECT_EQ(refusal.handle.handleId, 77u);
  }
  // The write of 9 must not have happened: the refusal leaves through the check, before the store.
  EXPECT_EQ(f.data[2], 0);
}

TEST(ArrayViewTest, RangeFailureMakesNoPermissionCheck) {
  FakeHost host;
  ViewFixture f;
  f.versionWord = 16;  // would go to the host
  ExpectAbort([&] { ReadElement(f.view, 10); });
  ExpectAbort([&] { WriteElement(f.view, -1, 0); });
  EXPECT_TRUE(host.checks.empty());
}

TEST(ArrayViewTest, CheckGetsACopyOfTheHandle) {
  FakeHost host;
  ViewFixture f;
  f.versionWord = 16;
  // Static because a lambda must capture nothing to become a plain function pointer. The pointer
  // is only compared, never followed, since the copy it names may be gone once ReadElement
  // returns.
  static const AccessHandle* seen = nullptr;
  gHostFunctions.checkRead = [](const AccessHandle* handle) { seen = handle; };
  ReadElement(f.view, 0);
  ASSERT_NE(seen, nullptr);
  EXPECT_NE(static_cast<const void*>(seen), static_cast<const void*>(&f.view.safety));
}

struct MessageCase {
  int32_t length, minIndex, maxIndex, index;
  std::string message;
};

void PrintTo(const MessageCase& c, std::ostream* os) {
  *os << "length " << c.length << " range " << c.minIndex << ".." << c.maxIndex << " index "
      << c.index;
}

class ReportTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ReportTest, ExactText) {
  const MessageCase c = GetParam();
  FakeHost host;
  const HostAbort failure =
      ExpectAbort([&] { ReportIndexOutOfRange(c.length, c.minIndex, c.maxIndex, c.index); });
  EXPECT_EQ(failure.typeName, "System.IndexOutOfRangeException");
  EXPECT_EQ(failure.message, c.message);
}

// Builds the expected text on its own, with std::to_string, so the library's integer formatting is
// tested against a second source.
std::string Range(int32_t i, int32_t lo, int32_t hi) {
  return "Index " + std::to_string(i) + " is outside the range [" + std::to_string(lo) + "..." +
         std::to_string(hi) + "] that this parallel job may access.\n" + kAdvice;
}

// The range text is expected when the index is below the length and the range is not the whole
// buffer, 0..length-1. So -3 with range 4..5 gets it although negative, while 12 with the same
// range gets the length text, as does -1 with the full range 0..9.
INSTANTIATE_TEST_SUITE_P(
    Messages, ReportTest,
    ::testing::Values(
        MessageCase{10, 0, 9, 10, "Index 10 is outside a buffer of length 10."},
        MessageCase{10, 0, 9, -1, "Index -1 is outside a buffer of length 10."},
        MessageCase{10, 4, 5, 7, Range(7, 4, 5)}, MessageCase{10, 4, 5, -3, Range(-3, 4, 5)},
        MessageCase{10, 4, 5, 12, "Index 12 is outside a buffer of length 10."},
        MessageCase{10, 4, 5, 10, "Index 10 is outside a buffer of length 10."},
        MessageCase{10, 0, 5, 7, Range(7, 0, 5)},
        MessageCase{0, 0, -1, 0, "Index 0 is outside a buffer of length 0."},
        MessageCase{0, 0, -1, -1, "Index -1 is outside a buffer of length 0."},
        MessageCase{10, 0, 9, INT_MIN, "Index -2147483648 is outside a buffer of length 10."},
        MessageCase{10, 4, 5, INT_MIN, Range(INT_MIN, 4, 5)},
        MessageCase{INT_MAX, 0, INT_MAX - 1, INT_MAX,
                    "Index 2147483647 is outside a buffer of length 2147483647."},
        // The longest possible line, 102 bytes, arrives whole.
        MessageCase{INT_MAX, INT_MIN, INT_MIN, INT_MIN, Range(INT_MIN, INT_MIN, INT_MIN)},
        // length - 1 of the lowest length wraps; the message is still exact.
        MessageCase{INT_MIN, 0, INT_MAX, INT_MIN,
                    "Index -2147483648 is outside a buffer of length -2147483648."}));

TEST(ReportTest, LongestLineIs102BytesPlusTheAdvice) {
  FakeHost host;
  const HostAbort failure =
      ExpectAbort([&] { ReportIndexOutOfRange(INT_MAX, INT_MIN, INT_MIN, INT_MIN); });
  // INT_MIN takes 11 characters and appears three times, making 33; the fixed words and the line
  // break add 69, which gives 102.
  EXPECT_EQ(failure.message.size(), 102u + 174u);
  EXPECT_EQ(kAdvice.size(), 174u);
}

TEST(ReportTest, ViewOverloadReadsLengthAndRange) {
  FakeHost host;
  ViewFixture f;
  f.view.minIndex = 2;
  f.view.maxIndex = 3;
  // Index 4 is inside the length of 10 but past the range 2..3, so a message with the right
  // numbers shows that the view's own fields reached the report.
  EXPECT_EQ(ExpectAbort([&] { WriteElement(f.view, 4, 0); }).message, Range(4, 2, 3));
}

TEST(MessageTextTest, AppendStopsAtCapacity) {
  MessageText<8> text{};
  AppendText(text, "abcdef", 6);
  AppendInt(text, -2147483648);
  FinishText(text);
  // "abcdef" leaves room for two characters, so the number is cut to "-2" and count stops at 8.
  // The terminator needs a place beyond those eight.
  EXPECT_EQ(text.count, 8);
  EXPECT_STREQ(text.text, "abcdef-2");

  // Here the first append already overflows; later appends to a full text must add nothing.
  MessageText<4> tiny{};
  AppendText(tiny, "abcdef", 6);
  AppendText(tiny, "x", 1);
  AppendInt(tiny, 5);
  FinishText(tiny);
  EXPECT_STREQ(tiny.text, "abcd");
}

TEST(MessageTextTest, IntegersInPlainDecimal) {
  for (const auto& [value, text] :
       std::vector<std::pair<int32_t, std::string>>{{0, "0"},
                                                    {7, "7"},
                                                    {-7, "-7"},
                                                    {10, "10"},
                                                    {1000000, "1000000"},
                                                    {INT_MAX, "2147483647"},
                                                    {INT_MIN, "-2147483648"}}) {
    MessageText<61> message{};
    AppendInt(message, value);
    FinishText(message);
    // INT_MIN is the delicate value, as its magnitude does not fit in int32_t. The count is
    // checked as well as the text, since appending continues from it.
    EXPECT_EQ(std::string(message.text), text);
    EXPECT_EQ(message.count, text.size());
  }
}

}  // namespace
}  // namespace gridmesh
