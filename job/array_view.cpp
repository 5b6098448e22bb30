/*
 * Assembles the out-of-range failure text in stack buffers and passes it to the host's abort, and
 * passes failed permission tests on to the host's checks. The report never returns to the access
 * that failed. The two check calls do return when the host's check does, and the access then goes
 * ahead.
 */
#include "job/array_view.h"

#include "job/failure_texts.h"
#include "job/int32_math.h"

namespace gridmesh {

namespace {

template <int32_t Capacity>
void Append(MessageText<Capacity>& message, TextLiteral literal) {
  AppendText(message, literal.text, literal.length);
}

}  // namespace

void ReportIndexOutOfRange(int32_t length, int32_t minIndex, int32_t maxIndex, int32_t index) {
  // With length 10 and range 4 to 7, index 8 or -1 gets the range message, while index 12 gets the
  // length message.
  const bool restricted = index < length && (minIndex != 0 || maxIndex != WrapSub(length, 1));
  if (!restricted) {
    MessageText<kLengthMessageCapacity> message{};
    Append(message, kIndexPrefix);
    AppendInt(message, index);
    Append(message, kOutsideBufferOfLength);
    AppendInt(message, length);
    Append(message, kFullStop);
    FinishText(message);
    gHostFunctions.abort(kIndexOutOfRangeException.text, message.text);
    // Keeps the noreturn promise should abort come back.
    __builtin_trap();
  }

  // Only the count needs a start value; clearing the whole text first would
  // be a memset call on AArch64.
  MessageText<kRangeLineCapacity> line;
  line.count = 0;
  Append(line, kIndexPrefix);
  AppendInt(line, index);
  Append(line, kOutsideTheRange);
  AppendInt(line, minIndex);
  Append(line, kRangeDots);
  AppendInt(line, maxIndex);
  Append(line, kRangeEnd);
  FinishText(line);

  // The line, then the advice sentence at once, as one nul-terminated text.
  char message[kRangeLineCapacity - 1 + kParallelWriteAdvice.length + 1];
  // At most 102 + 174 characters and the nul, exactly the 277 bytes of the array.
  int32_t position = 0;
  for (int32_t n = 0; n < line.count; ++n) message[position++] = line.text[n];
  for (int32_t n = 0; n < kParallelWriteAdvice.length; ++n) {
    message[position++] = kParallelWriteAdvice.text[n];
  }
  message[position] = '\0';
  gHostFunctions.abort(kIndexOutOfRangeException.text, message);
  __builtin_trap();
}

void CallCheckRead(const AccessHandle& handle) {
  const AccessHandle copy = handle;
  gHostFunctions.checkRead(&copy);
}

void CallCheckWrite(const AccessHandle& handle) {
  const AccessHandle copy = handle;
  gHostFunctions.checkWrite(&copy);
}

}  // namespace gridmesh
