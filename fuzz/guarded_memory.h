// Buffers with inaccessible memory right beside them, so that any access
// past either end of a buffer faults at once: each slot is a fixed region
// between two PROT_NONE guard pages, mapped once, and a buffer is placed
// either at the region's start (just after the lower guard page) or at its
// end (just before the upper one). Under AddressSanitizer the rest of the
// region is poisoned too, which catches the bytes between a buffer and the
// far guard page as well. The bytes around a buffer inside the region hold
// a canary that Intact() checks after a run. Under ASan the buffer itself
// can be narrowed to a view's permitted elements, which catches an access
// outside the permitted range even where it lies inside the buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gridmesh::reliability {

class GuardedSlot {
 public:
  explicit GuardedSlot(size_t capacity);
  ~GuardedSlot();
  GuardedSlot(const GuardedSlot&) = delete;
  GuardedSlot& operator=(const GuardedSlot&) = delete;

  // Places `bytes` bytes (at most the capacity) right after the lower guard
  // page or right before the upper one; the old placement is dropped.
  uint8_t* Place(size_t bytes, bool guardBelow);
  // Under AddressSanitizer: make only bytes [first, end) of the buffer
  // accessible (the elements that a view permits now), or all of it again.
  // ASan tracks 8-byte granules, so the lower bound is exact only where it
  // falls on one; the upper bound is exact. No-ops in other builds.
  void Permit(size_t first, size_t end);
  void PermitAll() { Permit(0, bytes_); }
  // Whether the canary around the current buffer is untouched.
  bool Intact() const;
  // An address inside a guard page: reading or writing it faults.
  const void* Guard() const { return region_ - 1; }

 private:
  uint8_t* region_ = nullptr;  // first accessible byte
  size_t capacity_ = 0;        // accessible bytes, whole pages
  uint8_t* buffer_ = nullptr;
  size_t bytes_ = 0;
};

}  // namespace gridmesh::reliability
