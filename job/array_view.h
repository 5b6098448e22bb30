// Checked array views: the only way the job reaches a host buffer.
//
// Layout (48 bytes, written by the host, never by the library):
//    0  buffer     address of element 0
//    8  length     elements in the buffer; read only by the failure report
//   12  minIndex   lowest index the job may touch now
//   16  maxIndex   highest index the job may touch now
//   20  -          not read
//   24  safety     AccessHandle (16 bytes): versionPtr, version, handleId
//   40  -          not read
//
// Every access runs, in this order:
//   1. range test: minIndex <= i <= maxIndex, else ReportIndexOutOfRange;
//   2. permission test: the host's version word with bits 1 and 2 cleared
//      (read) or bits 0 and 2 cleared (write) must equal `version`, else the
//      host's checkRead/checkWrite gets a 16-byte copy of the handle and
//      either raises its own failure or returns;
//   3. the load or store of element i.
// The common path makes no call; the slow paths are out of line and cold.
// Accesses never compare with `length`: the host keeps every permitted
// range inside its buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "gridmesh/gridmesh.h"
#include "job/host_calls.h"

namespace gridmesh {

// The public header's handle, which the host's checks receive a copy of.
using AccessHandle = ::GridMeshAccessHandle;

static_assert(std::is_trivially_copyable_v<AccessHandle> &&
              std::is_standard_layout_v<AccessHandle>);

// GridMeshArrayView with its element type: the same bytes, field by field.
template <typename T>
struct ArrayView {
  T* buffer;
  int32_t length;
  int32_t minIndex;
  int32_t maxIndex;
  uint32_t reserved20;
  AccessHandle safety;
  uint64_t reserved40;
};

template <typename T>
constexpr bool IsArrayViewLayout() {
  using View = ArrayView<T>;
  using C = ::GridMeshArrayView;
  return sizeof(View) == sizeof(C) && alignof(View) == alignof(C) &&
         offsetof(View, buffer) == offsetof(C, buffer) &&
         offsetof(View, length) == offsetof(C, length) &&
         offsetof(View, minIndex) == offsetof(C, minIndex) &&
         offsetof(View, maxIndex) == offsetof(C, maxIndex) &&
         offsetof(View, reserved20) == offsetof(C, reserved20) &&
         offsetof(View, safety) == offsetof(C, safety) &&
         offsetof(View, reserved40) == offsetof(C, reserved40) &&
         std::is_trivially_copyable_v<View> && std::is_standard_layout_v<View>;
}
static_assert(IsArrayViewLayout<float>());
static_assert(IsArrayViewLayout<uint8_t>());
static_assert(IsArrayViewLayout<int32_t>());

// Bits of the version word that each comparison ignores.
inline constexpr uint32_t kReadIgnoredBits = 6;   // bits 1 and 2
inline constexpr uint32_t kWriteIgnoredBits = 5;  // bits 0 and 2

// A fixed-capacity text on the stack. `count` is the running position while
// the text is assembled; it never passes Capacity, which leaves room for the
// terminating nul.
template <int32_t Capacity>
struct MessageText {
  uint16_t count;
  char text[Capacity + 1];
};

template <int32_t Capacity>
void AppendText(MessageText<Capacity>& message, const char* literal, int32_t length) {
  int32_t k = Capacity - message.count;
  if (length < k) k = length;
  for (int32_t n = 0; n < k; ++n) message.text[message.count + n] = literal[n];
  if (k > 0) message.count = static_cast<uint16_t>(message.count + k);
}

// Plain signed decimal; -2147483648 in full.
template <int32_t Capacity>
void AppendInt(MessageText<Capacity>& message, int32_t value) {
  char digits[10];
  int32_t count = 0;
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0 && message.count < Capacity) message.text[message.count++] = '-';
  while (count > 0 && message.count < Capacity) message.text[message.count++] = digits[--count];
}

template <int32_t Capacity>
void FinishText(MessageText<Capacity>& message) {
  message.text[message.count] = '\0';
}

// Builds the length or the restricted-range message and hands it with
// "System.IndexOutOfRangeException" to the table's abort. Reads nothing of
// the view but these three fields, so one report serves every element type.
[[noreturn, gnu::cold, gnu::noinline]] void ReportIndexOutOfRange(int32_t length, int32_t minIndex,
                                                                  int32_t maxIndex, int32_t index);

template <typename T>
[[noreturn]] inline void ReportIndexOutOfRange(const ArrayView<T>& view, int32_t index) {
  ReportIndexOutOfRange(view.length, view.minIndex, view.maxIndex, index);
}

// Hand a copy of the handle to the host's check; return means allowed.
[[gnu::cold, gnu::noinline]] void CallCheckRead(const AccessHandle& handle);
[[gnu::cold, gnu::noinline]] void CallCheckWrite(const AccessHandle& handle);

// The fast permission tests. A handle with no version word (a record whose
// handles were never bound) fails them, so the host's check decides instead
// of the job reading address 0.
[[gnu::always_inline]] inline bool ReadPasses(const AccessHandle& handle) {
  return handle.versionPtr != nullptr && (*handle.versionPtr & ~kReadIgnoredBits) == handle.version;
}
[[gnu::always_inline]] inline bool WritePasses(const AccessHandle& handle) {
  return handle.versionPtr != nullptr &&
         (*handle.versionPtr & ~kWriteIgnoredBits) == handle.version;
}

template <typename T>
[[gnu::always_inline]] inline T ReadElement(const ArrayView<T>& view, int32_t index) {
  if (index < view.minIndex || index > view.maxIndex) [[unlikely]] {
    ReportIndexOutOfRange(view, index);
  }
  if (!ReadPasses(view.safety)) [[unlikely]] {
    CallCheckRead(view.safety);
  }
  return view.buffer[static_cast<ptrdiff_t>(index)];
}

template <typename T>
[[gnu::always_inline]] inline void WriteElement(const ArrayView<T>& view, int32_t index, T value) {
  if (index < view.minIndex || index > view.maxIndex) [[unlikely]] {
    ReportIndexOutOfRange(view, index);
  }
  if (!WritePasses(view.safety)) [[unlikely]] {
    CallCheckWrite(view.safety);
  }
  view.buffer[static_cast<ptrdiff_t>(index)] = value;
}

}  // namespace gridmesh
