// Headerless files: 16-bit unsigned or signed, or 32-bit float samples, in
// either byte order, read and converted in slices on the caller's loop.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <system_error>

#include "gridmesh/terrain/text.h"
#include "readers.h"

namespace gridmesh::terrain {

namespace {

// The grid of a headerless file: the given size, or the square that its
// length holds. Checks the size against the length and the index limits.
GridSize RawGridSize(size_t length, size_t sampleBytes, const InputOptions& options,
                     const std::string& name, const char* kind) {
  if (length == 0) {
    throw InputError(Quoted(name) + ": the file is empty; give a heightmap with samples in it");
  }
  if (length % sampleBytes != 0) {
    throw InputError(Quoted(name) + ": " + std::to_string(length) +
                     " bytes is not a whole number of " + std::to_string(sampleBytes) + "-byte " +
                     kind + " samples; check that the file is complete and of this sample type");
  }
  const size_t samples = length / sampleBytes;
  GridSize size;
  if (options.size) {
    size = *options.size;
    CheckGridSize(size.width, size.depth, Quoted(name) + " with --size");
  } else {
    auto side = static_cast<size_t>(std::sqrt(static_cast<double>(samples)));
    while (side * side > samples) --side;
    while ((side + 1) * (side + 1) <= samples) ++side;
    if (side * side != samples) {
      throw InputError(Quoted(name) + ": " + std::to_string(samples) + " " + kind +
                       " samples do not make a square grid; give its size with --size WxD");
    }
    CheckGridSize(static_cast<int64_t>(side), static_cast<int64_t>(side), Quoted(name));
    size = {static_cast<int32_t>(side), static_cast<int32_t>(side)};
  }
  const auto expected = static_cast<size_t>(size.width) * static_cast<size_t>(size.depth);
  if (samples != expected) {
    const std::string grid = std::to_string(size.width) + "x" + std::to_string(size.depth);
    const std::string expectedBytes = std::to_string(expected * sampleBytes);
    throw InputError(Quoted(name) + ": " + grid + " needs " + expectedBytes + " bytes of " + kind +
                     " samples but the file has " + std::to_string(length) +
                     (samples < expected ? " (truncated)" : " (too long)") +
                     "; check --size and the sample type");
  }
  return size;
}

// Fills out with the bytes [offset, offset + count) of a headerless file.
// Called from several threads at once, for parts that do not overlap.
using ByteSource = std::function<void(uint8_t* out, size_t offset, size_t count)>;

// What a slice of float samples holds, for the checks over the whole file.
struct FloatSliceFacts {
  size_t firstInfinite = SIZE_MAX;
  bool anyVoid = false;
  bool anyNonzero = false;
  bool allTiny = true;  // every nonzero sample far below or above any height
};

// Samples per slice: 2 MB of floats, enough to keep a thread busy for a while.
constexpr size_t kSliceSamples = size_t{1} << 19;

// The heights of a headerless grid, read and converted slice by slice (in
// parallel through options.forEach). Float NaNs are voids, dropped and filled;
// an infinite float stops the read, naming the first one.
HeightField DecodeRawSamples(SampleType type, GridSize size, const ByteSource& read,
                             const InputOptions& options, const std::string& name) {
  const ByteOrder order = options.byteOrder.value_or(ByteOrder::kLittle);
  HeightField field;
  field.width = size.width;
  field.depth = size.depth;
  const size_t count = static_cast<size_t>(size.width) * static_cast<size_t>(size.depth);
  const auto slices = static_cast<int64_t>((count + kSliceSamples - 1) / kSliceSamples);
  const auto forEach = [&](const std::function<void(int64_t)>& body) {
    options.loop(slices, [&body](int64_t slice, int) { body(slice); });
  };
  // The kernel zeroes each fresh page on its first touch, most of the time a
  // serial fill takes: the pages are touched slice by slice first.
  field.heights.reserve(count);
  {
    auto* storage = reinterpret_cast<unsigned char*>(field.heights.data());
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    forEach([&](int64_t slice) {
      const size_t begin = static_cast<size_t>(slice) * kSliceSamples * sizeof(float);
      const size_t end =
          std::min(count, (static_cast<size_t>(slice) + 1) * kSliceSamples) * sizeof(float);
      for (size_t at = begin; at < end; at += page) storage[at] = 0;
    });
  }
  field.heights.resize(count);
  std::vector<FloatSliceFacts> facts(type == SampleType::kF32 ? static_cast<size_t>(slices) : 0);
  ReadProgress progress(options);
  std::atomic<int64_t> slicesRead{0};
  const std::function<void(int64_t)> decode = [&](int64_t slice) {
    const size_t first = static_cast<size_t>(slice) * kSliceSamples;
    const size_t n = std::min(kSliceSamples, count - first);
    float* out = field.heights.data() + first;
    if (type == SampleType::kF32) {
      // Read in place: each sample's 4 bytes become its float.
      auto* bytes = reinterpret_cast<uint8_t*>(out);
      read(bytes, 4 * first, 4 * n);
      FloatSliceFacts& f = facts[static_cast<size_t>(slice)];
      for (size_t i = 0; i < n; ++i) {
        const float h = std::bit_cast<float>(LoadU32(bytes + 4 * i, order));
        out[i] = h;
        if (std::isnan(h)) {
          f.anyVoid = true;
        } else if (!std::isfinite(h)) {
          f.firstInfinite = first + i;
          return;
        } else if (h != 0.0f) {
          f.anyNonzero = true;
          const float magnitude = std::fabs(h);
          f.allTiny = f.allTiny && (magnitude < 1e-30f || magnitude > 1e30f);
        }
      }
      return;
    }
    std::vector<uint8_t> bytes(2 * n);
    read(bytes.data(), 2 * first, 2 * n);
    for (size_t i = 0; i < n; ++i) {
      const uint16_t sample = LoadU16(&bytes[2 * i], order);
      out[i] = type == SampleType::kU16 ? static_cast<float>(sample) / 65535.0f
                                        : static_cast<float>(static_cast<int16_t>(sample));
    }
  };
  forEach([&](int64_t slice) {
    decode(slice);
    progress(static_cast<double>(++slicesRead) / static_cast<double>(slices));
  });
  if (type != SampleType::kF32) return field;

  FloatSliceFacts all;
  for (const FloatSliceFacts& f : facts) {
    all.firstInfinite = std::min(all.firstInfinite, f.firstInfinite);
    all.anyVoid = all.anyVoid || f.anyVoid;
    all.anyNonzero = all.anyNonzero || f.anyNonzero;
    all.allTiny = all.allTiny && f.allTiny;
  }
  if (all.firstInfinite != SIZE_MAX) {
    const size_t i = all.firstInfinite;
    throw InputError(Quoted(name) + ": sample " + std::to_string(i) + " (x " +
                     std::to_string(i % size.width) + ", row " + std::to_string(i / size.width) +
                     ") is infinite; check --byte-order, or replace infinite samples (NaN "
                     "marks no data)");
  }
  if ((all.anyNonzero && all.allTiny) || (all.anyVoid && !all.anyNonzero)) {
    field.warnings.push_back(Quoted(name) +
                             ": the samples look byte-swapped (magnitudes below 1e-30 or above "
                             "1e30, or NaN); check --byte-order (now " +
                             (order == ByteOrder::kLittle ? "little" : "big") + ")");
  }
  if (all.anyVoid) {
    std::vector<uint8_t> voids(count, 0);
    for (size_t i = 0; i < count; ++i) {
      if (std::isnan(field.heights[i])) {
        voids[i] = 1;
        field.heights[i] = 0.0f;
      }
    }
    DropAndFillVoids(field, voids, Quoted(name));
  }
  return field;
}

ByteSource SpanSource(std::span<const uint8_t> bytes) {
  return [bytes](uint8_t* out, size_t offset, size_t count) {
    std::memcpy(out, bytes.data() + offset, count);
  };
}

}  // namespace

HeightField DecodeRaw16(std::span<const uint8_t> bytes, const InputOptions& options,
                        const std::string& name) {
  const GridSize size = RawGridSize(bytes.size(), 2, options, name, "16-bit");
  return DecodeRawSamples(SampleType::kU16, size, SpanSource(bytes), options, name);
}

HeightField DecodeSigned16(std::span<const uint8_t> bytes, const InputOptions& options,
                           const std::string& name) {
  const GridSize size = RawGridSize(bytes.size(), 2, options, name, "16-bit");
  return DecodeRawSamples(SampleType::kS16, size, SpanSource(bytes), options, name);
}

HeightField DecodeFloat32(std::span<const uint8_t> bytes, const InputOptions& options,
                          const std::string& name) {
  const GridSize size = RawGridSize(bytes.size(), 4, options, name, "32-bit float");
  return DecodeRawSamples(SampleType::kF32, size, SpanSource(bytes), options, name);
}

HeightField ReadRawHeights(const std::filesystem::path& path, const InputOptions& options) {
  const std::string name = path.string();
  const SampleType type = options.sampleType.value_or(
      LowerExtension(path) == ".f32" ? SampleType::kF32 : SampleType::kU16);
  const size_t sampleBytes = type == SampleType::kF32 ? 4 : 2;
  const char* kind = type == SampleType::kF32 ? "32-bit float" : "16-bit";
  // The size is checked from the file's length before anything is read.
  std::error_code ec;
  const uintmax_t length = std::filesystem::file_size(path, ec);
  if (ec) {
    throw InputError(Quoted(name) + ": cannot read it (" + ec.message() + "); check the file");
  }
  const GridSize size = RawGridSize(static_cast<size_t>(length), sampleBytes, options, name, kind);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw InputError(Quoted(name) + ": cannot open it (" + std::strerror(errno) +
                     "); check the path and its permissions");
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Slices are read with pread, each into its own part of the heights.
  const ByteSource read = [fd, &name](uint8_t* out, size_t offset, size_t count) {
    while (count > 0) {
      const ssize_t got = ::pread(fd, out, count, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        const std::string reason = got < 0
                                       ? std::error_code(errno, std::generic_category()).message()
                                       : "it ended early; was it changed while being read?";
        throw InputError(Quoted(name) + ": cannot read it (" + reason + "); check the file");
      }
      out += got;
      offset += static_cast<size_t>(got);
      count -= static_cast<size_t>(got);
    }
  };
  HeightField field = DecodeRawSamples(type, size, read, options, name);
  switch (type) {
    case SampleType::kU16:
      field.format = "RAW unsigned 16-bit";
      break;
    case SampleType::kS16:
      field.format = "RAW signed 16-bit";
      break;
    case SampleType::kF32:
      field.format = "RAW 32-bit float";
      break;
  }
  return field;
}

}  // namespace gridmesh::terrain
