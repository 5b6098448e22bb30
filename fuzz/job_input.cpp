#include "job_input.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace gridmesh::reliability {

namespace {

// Reads fields front to back; past the end every field reads as zero.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  uint8_t U8() { return position_ < bytes_.size() ? bytes_[position_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
  uint32_t U32() { return U16() | static_cast<uint32_t>(U16()) << 16; }
  int32_t I32() { return static_cast<int32_t>(U32()); }

 private:
  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
};

// Mostly small grids; now and then a size at or past an edge of the
// 32-bit index arithmetic.
int32_t ReadDimension(Reader& in) {
  static constexpr int32_t kSpecial[] = {
      0,     -1,    -2,      INT32_MIN,     INT32_MAX, 46340,     46341,      65535,     65536,
      65537, 32768, 1 << 30, (1 << 30) + 1, 357913942, 715827883, 1073741823, 2147483646};
  constexpr int kSpecialCount = sizeof kSpecial / sizeof kSpecial[0];
  const uint8_t sel = in.U8();
  if (sel < 224) return 1 + sel % 24;
  if (sel == 255) return in.I32();
  return kSpecial[(sel - 224) % kSpecialCount];
}

uint32_t ReadScale(Reader& in) {
  static constexpr uint32_t kTable[16] = {
      0x3f800000u,  // 1
      0xbf800000u,  // -1
      0x3f000000u,  // 0.5
      0x40000000u,  // 2
      0x40400000u,  // 3
      0x3e800000u,  // 0.25
      0x00000000u,  // 0
      0x80000000u,  // -0
      0x1e3ce508u,  // 1e-20
      0x60ad78ecu,  // 1e20
      0x7f800000u,  // inf
      0xff800000u,  // -inf
      0x7fc00000u,  // nan
      0x00000001u,  // the smallest subnormal
      0x40e80000u,  // 7.25
      0xc0400000u,  // -3
  };
  const uint8_t sel = in.U8();
  if (sel < 192) return kTable[sel % 16];
  return in.U32();
}

int32_t ClampLength(int64_t length, int slot) {
  return static_cast<int32_t>(std::clamp<int64_t>(length, 0, MaxElements(slot)));
}

void ReadView(Reader& in, int slot, int32_t width, int32_t depth, ViewInput& view) {
  // Length: mostly what a whole job needs, sometimes a little less or more.
  const int32_t whole = ClampLength(WholeJobLength(width, depth, slot), slot);
  const uint8_t lengthMode = in.U8();
  if (lengthMode < 160) {
    view.length = whole;
  } else if (lengthMode < 200) {
    view.length = std::max(0, whole - 1 - lengthMode % 4);
  } else if (lengthMode < 230) {
    view.length = ClampLength(int64_t{whole} + 1 + lengthMode % 4, slot);
  } else {
    view.length = in.U8();
  }

  // Permitted range, always inside the buffer or empty.
  const uint8_t rangeMode = in.U8();
  const int32_t length = view.length;
  if (rangeMode < 176 || length == 0) {
    view.minIndex = 0;
    view.maxIndex = length - 1;
  } else if (rangeMode < 208) {
    view.minIndex = in.U8() % (length + 1);
    view.maxIndex = view.minIndex - 1 - in.U8() % 3;
  } else {
    const int32_t a = in.U16() % length;
    const int32_t b = in.U16() % length;
    view.minIndex = std::min(a, b);
    view.maxIndex = std::max(a, b);
  }

  // Version: the fast test passes, or sends reads, writes or both to the host.
  const uint8_t versionMode = in.U8();
  if (versionMode < 192) {
    view.version = 8u * (1 + versionMode % 8);
    // Bits 0 to 2 of the word: bit 2 is ignored by both tests.
    const uint8_t low = (versionMode / 8) % 16;
    view.versionWord = view.version | (low & 7u);
    if (low >= 12) view.versionWord = view.version + 8;  // neither test passes
  } else {
    view.versionWord = in.U16();
    view.version = in.U16();
  }

  const uint8_t placement = in.U8();
  view.guardBelow = (placement & 1) != 0;
  view.handleId = 0x100u * static_cast<uint32_t>(slot + 1) + placement;
  view.reserved20 = 0xdeadbeefu ^ placement;
  view.reserved40 = 0xfeedfacecafef00dull ^ placement;
}

}  // namespace

int64_t WholeJobLength(int32_t width, int32_t depth, int slot) {
  const int64_t points = int64_t{width} * depth;
  const int64_t quads = (int64_t{width} - 1) * (int64_t{depth} - 1);
  switch (slot) {
    case GRIDMESH_VIEW_quadMask:
      return quads;
    case GRIDMESH_VIEW_triangles:  // quads can pass 2^62: keep 6 * quads inside int64
      return 6 * std::clamp<int64_t>(quads, -(int64_t{1} << 40), int64_t{1} << 40);
    default:
      return points;
  }
}

void ApplyPatch(const RangeInput& range, const int32_t length[kViewCount],
                int32_t minIndex[kViewCount], int32_t maxIndex[kViewCount]) {
  const auto narrow = [&](int slot) {
    const int64_t lo = std::max<int64_t>(range.begin, 0);
    const int64_t hi = std::min<int64_t>(int64_t{range.end} - 1, int64_t{length[slot]} - 1);
    if (lo > hi) {
      minIndex[slot] = 0;
      maxIndex[slot] = -1;
    } else {
      minIndex[slot] = static_cast<int32_t>(lo);
      maxIndex[slot] = static_cast<int32_t>(hi);
    }
  };
  if (range.patch & kNarrowOutputs) {
    narrow(GRIDMESH_VIEW_vertices);
    narrow(GRIDMESH_VIEW_uvs);
    narrow(GRIDMESH_VIEW_normals);
  }
  if (range.patch & kNarrowHeights) narrow(GRIDMESH_VIEW_heights);
  if (range.patch & kNarrowQuadViews) {
    narrow(GRIDMESH_VIEW_quadMask);
    narrow(GRIDMESH_VIEW_triangles);
  }
  if (range.patch & kSetOneView) {
    const int slot = range.view % kViewCount;
    const int32_t n = length[slot];
    if (n == 0 || range.first > range.last) {
      minIndex[slot] = 0;
      maxIndex[slot] = -1;
    } else {
      minIndex[slot] = std::min(range.first, n - 1);
      maxIndex[slot] = std::min(range.last, n - 1);
    }
  }
}

JobInput DecodeJob(std::span<const uint8_t> bytes) {
  Reader in(bytes);
  JobInput job;
  const uint8_t flags = in.U8();
  job.width = ReadDimension(in);
  job.depth = ReadDimension(in);
  for (uint32_t& s : job.scaleBits) s = ReadScale(in);
  job.reserved116 = 0x11111111u * (flags >> 4);
  for (int slot = 0; slot < kViewCount; ++slot) {
    ReadView(in, slot, job.width, job.depth, job.views[slot]);
  }
  job.refuseCheck = in.U8();
  if (job.refuseCheck >= 64) job.refuseCheck = 0;  // most jobs refuse nothing
  job.jobIndex = in.I32();
  job.chainHeadBefore = in.U32();
  job.outputFill = in.U8();

  // The index count a host would give this job: the grid's points, or the
  // heights buffer's length (at least 4) when the grid has none; a few more to run past
  // the end now and then.
  const int64_t points = WholeJobLength(job.width, job.depth, GRIDMESH_VIEW_heights);
  const int64_t total = (job.width >= 1 && job.depth >= 1
                             ? std::min<int64_t>(points, 4096)
                             : std::max<int64_t>(job.views[GRIDMESH_VIEW_heights].length, 4)) +
                        (flags >> 2) % 4;
  if (flags & 1) {
    // Cut [0, total) into chunks, every range patched the same way.
    int32_t chunk = 1 + in.U8() % 64;
    while (total / chunk >= kMaxRanges) chunk *= 2;
    const uint8_t patch = in.U8() & 7;
    for (int64_t begin = 0; begin < total; begin += chunk) {
      RangeInput range;
      range.begin = static_cast<int32_t>(begin);
      range.end = static_cast<int32_t>(std::min<int64_t>(begin + chunk, total));
      range.patch = patch;
      job.ranges.push_back(range);
    }
  } else {
    const int count = in.U8() % 17;
    int32_t cursor = 0;
    static constexpr int32_t kEdges[] = {INT32_MIN, INT32_MIN + 1, -1,       0,
                                         1,         INT32_MAX - 1, INT32_MAX};
    for (int k = 0; k < count; ++k) {
      RangeInput range;
      const uint8_t mode = in.U8();
      switch (mode % 8) {
        case 0:  // a short range anywhere near the grid
          // NOLINTNEXTLINE(bugprone-signed-char-misuse): meant as -128 to 127
          range.begin = static_cast<int8_t>(in.U8());
          range.end = range.begin + in.U8() % 64;
          break;
        case 1:  // reversed
          range.begin = in.U8();
          range.end = range.begin - 1 - in.U8() % 8;
          break;
        case 2:  // empty
          range.begin = range.end = in.I32();
          break;
        case 3:  // any two values
          range.begin = in.I32();
          range.end = in.I32();
          break;
        case 4: {  // at the edges of int32, or just past the grid
          const uint8_t a = in.U8(), b = in.U8();
          range.begin = a < 128 ? kEdges[a % 7] : static_cast<int32_t>(total - a % 3);
          range.end = b < 128 ? kEdges[b % 7] : static_cast<int32_t>(total + b % 3);
          break;
        }
        default:  // the next chunk of the grid
          range.begin = cursor;
          range.end = cursor + 1 + in.U8() % 64;
          cursor = range.end;
          break;
      }
      range.patch = in.U8();
      if (range.patch & kSetOneView) {
        range.view = in.U8();
        range.first = in.U8();
        range.last = in.U8();
      }
      job.ranges.push_back(range);
    }
  }

  // Bulk contents last, so the structure above comes first in the bytes.
  const ViewInput& heights = job.views[GRIDMESH_VIEW_heights];
  job.heightBits.resize(static_cast<size_t>(heights.length));
  const uint8_t heightsMode = in.U8();
  for (int32_t i = 0; i < heights.length; ++i) {
    float h = 0.0f;
    switch (heightsMode % 5) {
      case 0:  // flat
        // NOLINTNEXTLINE(bugprone-integer-division): whole heights
        h = static_cast<float>(heightsMode / 5);
        break;
      case 1:  // a ramp along the buffer
        h = static_cast<float>(i);
        break;
      case 2:  // small integers
        h = static_cast<float>(static_cast<int8_t>(in.U8()));
        break;
      case 3:  // halves and quarters
        h = static_cast<float>(static_cast<int8_t>(in.U8())) * 0.25f;
        break;
      default: {  // any bits
        job.heightBits[i] = in.U32();
        continue;
      }
    }
    std::memcpy(&job.heightBits[i], &h, 4);
  }
  job.maskBytes.resize(static_cast<size_t>(job.views[GRIDMESH_VIEW_quadMask].length));
  const uint8_t maskMode = in.U8();
  for (uint8_t& m : job.maskBytes) m = maskMode % 3 == 0 ? 1 : maskMode % 3 == 1 ? 0 : in.U8();
  job.kernel = in.U8();
  return job;
}

}  // namespace gridmesh::reliability
