/*
 * Replays one job entry in scalar code and records what it does. RunReferenceJob resets the run
 * and fills the buffers, then Model walks the ranges and sends each element access through Access,
 * which tests it before any byte moves. Events, outcome, buffers and permitted ranges collect in
 * the caller's ReferenceRun, so writes made before a failure stay there. A failure sets the
 * outcome and throws Stop, which Run catches.
 */
#include "reference_job.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

namespace gridmesh::reliability {

namespace {

// Signed 32-bit arithmetic with two's-complement wrap, one operation at a time.
int32_t W(int64_t v) {
  // Callers widen to 64 bits first because int32_t overflow is undefined; this keeps the low 32
  // bits, so 2147483647 + 1 gives -2147483648.
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}
int32_t Add(int32_t a, int32_t b) {
  return W(int64_t{a} + b);
}
int32_t Sub(int32_t a, int32_t b) {
  return W(int64_t{a} - b);
}
int32_t Mul(int32_t a, int32_t b) {
  return W(int64_t{a} * b);
}

const char kAdvice[] =
    "Buffers that a parallel job writes may be read and written only at the job index. Use "
    "double buffering to avoid races when the same elements are read and written in parallel.";

struct Stop {};  // the entry does not return: a failure ended it

class Model {
 public:
  Model(const JobInput& job, const HostAddresses& addresses, ReferenceRun& run)
      : job_(job), addresses_(addresses), run_(run) {
    // Access tests against the ranges in run, not those in job, because ApplyPatch may change them
    // for each range.
    for (int slot = 0; slot < kViewCount; ++slot) {
      length_[slot] = job.views[slot].length;
      run.minIndex[slot] = job.views[slot].minIndex;
      run.maxIndex[slot] = job.views[slot].maxIndex;
    }
    std::memcpy(scale_, job.scaleBits, sizeof scale_);
  }

  void Run() {
    run_.events.push_back({EventKind::kHead});
    try {
      RunRanges();
      run_.events.push_back({EventKind::kHead});
      run_.outcome = Outcome{};
    } catch (const Stop&) {
    }
  }

 private:
  void RunRanges() {
    int32_t begin = 0, end = 0;
    size_t next = 0;
    for (;;) {
      // Logged before the test for a remaining range, so n ranges give n + 1 requests, the last
      // carrying the final range's begin and end.
      run_.events.push_back({EventKind::kRequest, begin, end, addresses_.ranges,
                             static_cast<uint32_t>(job_.jobIndex)});
      if (next == job_.ranges.size()) return;
      const RangeInput& range = job_.ranges[next++];
      begin = range.begin;
      end = range.end;
      run_.events.push_back(
          {EventKind::kPatch, begin, Sub(end, begin), addresses_.patchData, addresses_.record});
      ApplyPatch(range, length_, run_.minIndex, run_.maxIndex);
      if (begin >= end) continue;
      // Tested only for a range with indices, and before ProcessIndex divides by width.
      if (job_.width < 1 || job_.depth < 1) {
        Abort("System.ArgumentException", "GridMeshJob width and depth must be at least 1 (width " +
                                              std::to_string(job_.width) + ", depth " +
                                              std::to_string(job_.depth) + ").");
      }
      for (int32_t i = begin;; ++i) {
        ProcessIndex(i);
        if (i == end - 1) break;
      }
    }
  }

  [[noreturn]] void Abort(const std::string& typeName, const std::string& message) {
    run_.events.push_back({EventKind::kHead});  // the trampoline finds the frame
    run_.events.push_back({EventKind::kAbort});
    run_.outcome.kind = Outcome::kAborted;
    run_.outcome.typeName = typeName;
    run_.outcome.message = message;
    throw Stop{};
  }

  [[noreturn]] void IndexOutOfRange(int slot, int32_t index) {
    const int64_t length = length_[slot];
    const int32_t lo = run_.minIndex[slot], hi = run_.maxIndex[slot];
    // With length 10 and range 2...5, index 7 gets the range message and index 12 the length
    // message. With the full range 0...9, index -1 also gets the length message.
    const bool restricted = index < length && (lo != 0 || hi != length - 1);
    std::string message = "Index " + std::to_string(index);
    if (restricted) {
      message += " is outside the range [" + std::to_string(lo) + "..." + std::to_string(hi) +
                 "] that this parallel job may access.\n" + kAdvice;
    } else {
      message += " is outside a buffer of length " + std::to_string(length) + ".";
    }
    Abort("System.IndexOutOfRangeException", message);
  }

  // The range test, the permission test, and the offset of the element.
  size_t Access(int slot, int32_t index, bool write) {
    if (index < run_.minIndex[slot] || index > run_.maxIndex[slot]) IndexOutOfRange(slot, index);
    const ViewInput& view = job_.views[slot];
    // A write ignores bits 0 and 2 of the word, a read bits 1 and 2. With version 8 and word 10, a
    // read passes but a write goes to the host's check.
    const uint32_t ignored = write ? 5u : 6u;
    if ((view.versionWord & ~ignored) != view.version) {
      // Numbers the host checks from 1 across all views and ranges, reads and writes together. The
      // event is logged before the comparison, so a refused check still appears in the trace.
      const uint32_t ordinal = ++checks_;
      run_.events.push_back({write ? EventKind::kCheckWrite : EventKind::kCheckRead, 0, 0,
                             addresses_.versionPtr[slot],
                             view.version | uint64_t{view.handleId} << 32});
      if (ordinal == job_.refuseCheck) {
        run_.outcome.kind = Outcome::kRefused;
        run_.outcome.refusedWrite = write;
        run_.outcome.refusedHandleId = view.handleId;
        // Bypasses Abort: a refusal leaves from inside the host's check, so no head or abort event
        // follows.
        throw Stop{};
      }
    }
    // A permitted index lies inside the buffer: the host keeps it so.
    return static_cast<size_t>(index) * GridMeshViewElementSize(slot);
  }

  float ReadHeight(int32_t index) {
    const size_t at = Access(GRIDMESH_VIEW_heights, index, false);
    float h = 0.0f;
    std::memcpy(&h, run_.buffers[GRIDMESH_VIEW_heights].data() + at, 4);
    return h;
  }

  uint8_t ReadMask(int32_t index) {
    return run_.buffers[GRIDMESH_VIEW_quadMask][Access(GRIDMESH_VIEW_quadMask, index, false)];
  }

  template <size_t N>
  void Write(int slot, int32_t index, const float (&value)[N]) {
    // Access comes first, so a failing write leaves the element's bytes as they were.
    const size_t at = Access(slot, index, true);
    std::memcpy(run_.buffers[slot].data() + at, value, sizeof value);
  }

  void WriteIndex(int32_t index, int32_t value) {
    const size_t at = Access(GRIDMESH_VIEW_triangles, index, true);
    std::memcpy(run_.buffers[GRIDMESH_VIEW_triangles].data() + at, &value, 4);
  }

  static int32_t Clamp(int32_t v, int32_t hi) { return std::max(0, std::min(v, hi)); }

  void ProcessIndex(int32_t i) {
    const int32_t width = job_.width, depth = job_.depth;
    // Division truncates toward zero, so x + z * width gives i back even when i is negative. With
    // width 4, i = 7 gives x = 3, z = 1.
    const int32_t x = i % width;
    const int32_t z = i / width;
    const float sx = scale_[0], sy = scale_[1], sz = scale_[2];

    const float h = ReadHeight(Add(x, Mul(z, width)));
    const float fx = static_cast<float>(x), fz = static_cast<float>(z);
    Write(GRIDMESH_VIEW_vertices, i, {fx * sx, h * sy, fz * sz});
    Write(GRIDMESH_VIEW_uvs, i, {fx / static_cast<float>(width), fz / static_cast<float>(depth)});

    // Sobel normal from the clamped neighbourhood, twelve reads in table order.
    const int32_t xl = Clamp(Sub(x, 1), Sub(width, 1)), xc = Clamp(x, Sub(width, 1)),
                  xr = Clamp(Add(x, 1), Sub(width, 1));
    const int32_t zb = Clamp(Sub(z, 1), Sub(depth, 1)), zc = Clamp(z, Sub(depth, 1)),
                  zt = Clamp(Add(z, 1), Sub(depth, 1));
    // The four corners appear twice and are read twice: each read can log its own check, so
    // reusing a value would shift the check numbers.
    const int32_t reads[12][2] = {{xl, zb}, {xl, zc}, {xl, zt}, {xr, zb}, {xr, zc}, {xr, zt},
                                  {xl, zb}, {xc, zb}, {xr, zb}, {xl, zt}, {xc, zt}, {xr, zt}};
    float s[13];
    for (int k = 0; k < 12; ++k) {
      s[k + 1] = ReadHeight(Add(reads[k][0], Mul(reads[k][1], width))) * sy;
    }
    // The grouping fixes the rounding order, so regrouping can change result bits. Away from the
    // edges, scaled heights rising by 1 per column give tx = 8, which matches ny = 8 for a
    // 45-degree slope when sx is 1.
    const float tx = ((((s[2] * -2.0f - s[1]) - s[3]) + s[4]) + (s[5] + s[5])) + s[6];
    const float tz = ((((s[8] * -2.0f - s[7]) - s[9]) + s[10]) + (s[11] + s[11])) + s[12];
    const float nx = -tx / sx, ny = 8.0f, nz = -tz / sz;
    const float len = std::sqrt((nx * nx + ny * ny) + nz * nz);
    const float r = 1.0f / len;
    Write(GRIDMESH_VIEW_normals, i, {nx * r, ny * r, nz * r});

    if (x >= Sub(width, 1) || z >= Sub(depth, 1)) return;
    // Quad rows are one shorter than point rows. With width 4, x = 2, z = 1: q = 5, a = 6, and
    // slots 30 to 35 receive 6, 11, 7, 6, 10, 11.
    const int32_t q = Add(x, Mul(z, Sub(width, 1)));
    const uint8_t m = ReadMask(q);
    // These zeros are still written when bit 0 is clear, with the same six checked accesses.
    int32_t a = 0, b = 0, c = 0, d = 0;
    if (m & 1) {
      a = Add(x, Mul(z, width));
      b = Add(a, 1);
      c = Add(a, width);
      d = Add(Add(a, width), 1);
    }
    const int32_t t = Mul(6, q);
    const int32_t slots[6] = {a, d, b, a, c, d};
    for (int k = 0; k < 6; ++k) WriteIndex(Add(t, k), slots[k]);
  }

  const JobInput& job_;
  const HostAddresses& addresses_;
  ReferenceRun& run_;
  int32_t length_[kViewCount];
  float scale_[3];
  uint32_t checks_ = 0;
};

}  // namespace

std::vector<uint8_t> InitialBufferBytes(const JobInput& job, int slot) {
  const size_t bytes = static_cast<size_t>(job.views[slot].length) * GridMeshViewElementSize(slot);
  std::vector<uint8_t> out(bytes, job.outputFill);
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (bytes == 0) return out;
  if (slot == GRIDMESH_VIEW_heights) std::memcpy(out.data(), job.heightBits.data(), bytes);
  if (slot == GRIDMESH_VIEW_quadMask) std::memcpy(out.data(), job.maskBytes.data(), bytes);
  return out;
}

void RunReferenceJob(const JobInput& job, const HostAddresses& addresses, ReferenceRun& run) {
  run.events.clear();
  run.outcome = Outcome{};
  for (int slot = 0; slot < kViewCount; ++slot) run.buffers[slot] = InitialBufferBytes(job, slot);
  Model(job, addresses, run).Run();
}

}  // namespace gridmesh::reliability
