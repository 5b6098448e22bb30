#include "gridmesh/terrain/inputs.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>

#include "gridmesh/terrain/text.h"

namespace gridmesh::terrain {

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

bool IsPng(std::span<const uint8_t> head) {
  return head.size() >= 8 && std::memcmp(head.data(), kPngSignature, 8) == 0;
}

bool IsPgm(std::span<const uint8_t> head) {
  return head.size() >= 3 && head[0] == 'P' && (head[1] == '2' || head[1] == '5') &&
         std::isspace(head[2]);
}

uint16_t LoadU16(const uint8_t* p, ByteOrder order) {
  return order == ByteOrder::kLittle ? static_cast<uint16_t>(p[0] | (p[1] << 8))
                                     : static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t LoadU32(const uint8_t* p, ByteOrder order) {
  if (order == ByteOrder::kLittle) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
  }
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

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

// libpng reports errors through this; the message is kept for the exception.
struct PngErrorState {
  char message[256] = "unknown libpng error";
};

[[noreturn]] void PngError(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message);
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

struct PngSource {
  std::span<const uint8_t> bytes;
  size_t offset = 0;
};

void PngRead(png_structp png, png_bytep out, png_size_t count) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (source->bytes.size() - source->offset < count) {
    png_error(png, "the file ends before the image data does (truncated)");
  }
  std::memcpy(out, source->bytes.data() + source->offset, count);
  source->offset += count;
}

struct PngHeader {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bitDepth = 0;
  int colorType = 0;
};

// The libpng part, in a function with no C++ objects that longjmp could skip.
// Returns false with state.message set on a libpng error. `prepare` sizes the
// sample buffer once the header is known and returns the row buffer pointers.
bool ReadPngRaw(PngSource* source, PngErrorState* state, PngHeader* header,
                png_bytepp (*prepare)(void*, const PngHeader&), void* context) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, state, PngError, PngWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, source, PngRead);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  header->width = png_get_image_width(png, info);
  header->height = png_get_image_height(png, info);
  header->bitDepth = png_get_bit_depth(png, info);
  header->colorType = png_get_color_type(png, info);
  if (header->colorType & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(png);
  if (header->bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  png_bytepp rows = prepare(context, *header);
  if (rows == nullptr) {
    png_destroy_read_struct(&png, &info, nullptr);
    return true;  // the caller refused the header and says why
  }
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

struct PngTarget {
  std::string name;
  size_t fileBytes = 0;
  std::string refusal;  // set when the header is not a grayscale image we take
  std::vector<uint8_t> pixels;
  std::vector<png_bytep> rows;
  size_t rowBytes = 0;
};

png_bytepp PreparePng(void* context, const PngHeader& header) {
  auto* target = static_cast<PngTarget*>(context);
  if ((header.colorType & ~PNG_COLOR_MASK_ALPHA) != PNG_COLOR_TYPE_GRAY) {
    target->refusal = Quoted(target->name) +
                      ": a color PNG; heightmaps are grayscale, convert it to an 8- or 16-bit "
                      "grayscale PNG";
    return nullptr;
  }
  try {
    CheckGridSize(header.width, header.height, Quoted(target->name));
  } catch (const InputError& e) {
    target->refusal = e.what();
    return nullptr;
  }
  target->rowBytes = static_cast<size_t>(header.width) * (header.bitDepth == 16 ? 2 : 1);
  // Deflate packs at most 1032 bytes into one; a header that claims far more
  // pixels than the data can hold is refused before the buffer is allocated.
  const double claimed = static_cast<double>(target->rowBytes + 1) * header.height;
  if (claimed > 1100.0 * static_cast<double>(target->fileBytes) + 65536.0) {
    target->refusal = Quoted(target->name) + ": the PNG header claims " +
                      std::to_string(header.width) + " x " + std::to_string(header.height) +
                      " pixels, more than its " + std::to_string(target->fileBytes) +
                      " bytes can hold; the file is damaged or truncated, re-export it";
    return nullptr;
  }
  target->pixels.resize(target->rowBytes * header.height);
  target->rows.resize(header.height);
  for (png_uint_32 y = 0; y < header.height; ++y) {
    target->rows[y] = target->pixels.data() + y * target->rowBytes;
  }
  return target->rows.data();
}

// PGM header tokens: whitespace-separated, with '#' comments to the line end.
class PgmHeaderReader {
 public:
  PgmHeaderReader(std::span<const uint8_t> bytes, const std::string& name)
      : bytes_(bytes), name_(name), offset_(2) {}

  uint64_t Number(const char* what) {
    SkipSpaceAndComments();
    uint64_t value = 0;
    size_t digits = 0;
    while (offset_ < bytes_.size() && std::isdigit(bytes_[offset_])) {
      value = value * 10 + (bytes_[offset_] - '0');
      if (value > 0xffffffffu) Fail(std::string("its ") + what + " is out of range");
      ++offset_;
      ++digits;
    }
    if (digits == 0) Fail(std::string("its header has no ") + what);
    return value;
  }

  // After maxval, P5 data begins after exactly one whitespace byte.
  size_t EndOfHeader() {
    if (offset_ >= bytes_.size() || !std::isspace(bytes_[offset_])) {
      Fail("its header does not end in whitespace");
    }
    return offset_ + 1;
  }

  size_t offset() const { return offset_; }

  [[noreturn]] void Fail(const std::string& what) const {
    throw InputError(Quoted(name_) + ": not a valid PGM, " + what +
                     "; re-export it as a binary (P5) PGM or a PNG");
  }

 private:
  void SkipSpaceAndComments() {
    while (offset_ < bytes_.size()) {
      if (std::isspace(bytes_[offset_])) {
        ++offset_;
      } else if (bytes_[offset_] == '#') {
        while (offset_ < bytes_.size() && bytes_[offset_] != '\n') ++offset_;
      } else {
        break;
      }
    }
  }

  std::span<const uint8_t> bytes_;
  const std::string& name_;
  size_t offset_;
};

}  // namespace

GridSize ParseGridSize(const std::string& text, const std::string& option) {
  // Digits only, so "-3" and "+3" are not sizes; values beyond 64 bits fail too.
  auto parse = [](std::string_view part, int64_t& out) {
    const char* last = part.data() + part.size();
    const auto [end, ec] = std::from_chars(part.data(), last, out);
    return !part.empty() && part[0] != '-' && ec == std::errc() && end == last;
  };
  const std::string_view view(text);
  const size_t x = view.find_first_of("xX");
  int64_t width = 0, depth = 0;
  if (x == std::string_view::npos || !parse(view.substr(0, x), width) ||
      !parse(view.substr(x + 1), depth)) {
    throw InputError(option + " '" + text +
                     "' is not a grid size; write it as WIDTHxDEPTH in points, e.g. " + option +
                     " 513x513");
  }
  CheckGridSize(width, depth, option + " " + text);
  return {static_cast<int32_t>(width), static_cast<int32_t>(depth)};
}

namespace {

constexpr InputFormatInfo kInputFormats[] = {
#define GRIDMESH_ROW(id, name, extensions, help, reader) \
  {InputFormat::id, name, extensions, help, reader},
    GRIDMESH_INPUT_FORMATS(GRIDMESH_ROW)
#undef GRIDMESH_ROW
};

bool HasExtension(const InputFormatInfo& info, const std::string& ext) {
  std::string_view list(info.extensions);
  while (!list.empty()) {
    const size_t space = list.find(' ');
    if (list.substr(0, space) == ext) return true;
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return false;
}

}  // namespace

std::span<const InputFormatInfo> InputFormats() {
  return kInputFormats;
}

const char* InputFormatName(InputFormat format) {
  return kInputFormats[static_cast<size_t>(format)].name;
}

InputFormat DetectInputFormat(const std::filesystem::path& path, std::span<const uint8_t> head) {
  if (IsPng(head)) return InputFormat::kPng;
  if (IsPgm(head)) return InputFormat::kPgm;
  const std::string ext = LowerExtension(path);
  if (HasExtension(kInputFormats[static_cast<size_t>(InputFormat::kRaw)], ext)) {
    return InputFormat::kRaw;
  }
  if (ext == ".png" || ext == ".pgm") {
    throw InputError(Quoted(path.string()) + ": named " + ext +
                     " but its content is not that format; check the file is not damaged or "
                     "mislabelled");
  }
  return InputFormat::kGdal;
}

SampleType ParseSampleType(const std::string& text) {
  if (text == "u16") return SampleType::kU16;
  if (text == "s16") return SampleType::kS16;
  if (text == "f32") return SampleType::kF32;
  throw InputError("--sample-type '" + text +
                   "': use u16 (unsigned 16-bit), s16 (signed 16-bit) or f32 (32-bit float)");
}

Window ParseWindow(const std::string& text) {
  Window window;
  int64_t* fields[4] = {&window.x, &window.z, &window.width, &window.depth};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  bool ok = true;
  for (int k = 0; k < 4 && ok; ++k) {
    ok = p != end && *p != '-' && *p != '+';
    const auto [next, ec] = std::from_chars(p, end, *fields[k]);
    ok = ok && ec == std::errc();
    p = next;
    if (k < 3) ok = ok && p != end && *p++ == ',';
  }
  if (!ok || p != end || window.width < 1 || window.depth < 1) {
    throw InputError("--window '" + text +
                     "' is not a window; write it as X,Z,W,D (first column, first row, columns, "
                     "rows; W and D at least 1), e.g. --window 0,0,2049,2049");
  }
  return window;
}

namespace {

std::ifstream OpenInput(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    throw InputError(Quoted(path.string()) + ": is a folder; give a heightmap file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw InputError(Quoted(path.string()) + ": cannot open it (" + std::strerror(errno) +
                     "); check the path and its permissions");
  }
  return in;
}

}  // namespace

std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in = OpenInput(path);
  std::vector<uint8_t> bytes;
  in.seekg(0, std::ios::end);
  const auto length = in.tellg();
  in.seekg(0, std::ios::beg);
  if (length > 0) {
    bytes.resize(static_cast<size_t>(length));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  if (!in) {
    throw InputError(Quoted(path.string()) + ": cannot read it (" + std::strerror(errno) +
                     "); check the file");
  }
  return bytes;
}

GrayImage DecodePng(std::span<const uint8_t> bytes, const std::string& name) {
  PngSource source{bytes};
  PngErrorState state;
  PngHeader header;
  PngTarget target;
  target.name = name;
  target.fileBytes = bytes.size();
  if (!ReadPngRaw(&source, &state, &header, PreparePng, &target)) {
    throw InputError(Quoted(name) + ": cannot decode the PNG (" + state.message +
                     "); re-export it as an 8- or 16-bit grayscale PNG");
  }
  if (!target.refusal.empty()) throw InputError(target.refusal);
  GrayImage image;
  image.width = static_cast<int32_t>(header.width);
  image.height = static_cast<int32_t>(header.height);
  image.maxValue = header.bitDepth == 16 ? 65535 : 255;
  image.samples.resize(static_cast<size_t>(image.width) * image.height);
  if (header.bitDepth == 16) {
    // PNG stores 16-bit samples big-endian.
    for (size_t i = 0; i < image.samples.size(); ++i) {
      image.samples[i] = LoadU16(&target.pixels[2 * i], ByteOrder::kBig);
    }
  } else {
    std::copy(target.pixels.begin(), target.pixels.end(), image.samples.begin());
  }
  return image;
}

GrayImage DecodePgm(std::span<const uint8_t> bytes, const std::string& name) {
  if (!IsPgm(bytes)) {
    throw InputError(Quoted(name) + ": not a PGM (no P2 or P5 signature); give a grayscale PGM");
  }
  const bool ascii = bytes[1] == '2';
  PgmHeaderReader reader(bytes, name);
  const uint64_t width = reader.Number("width");
  const uint64_t height = reader.Number("height");
  const uint64_t maxValue = reader.Number("maximum value");
  if (maxValue < 1 || maxValue > 65535) reader.Fail("its maximum value must be 1 to 65535");
  CheckGridSize(static_cast<int64_t>(width), static_cast<int64_t>(height), Quoted(name));
  GrayImage image;
  image.width = static_cast<int32_t>(width);
  image.height = static_cast<int32_t>(height);
  image.maxValue = static_cast<uint32_t>(maxValue);
  const size_t count = static_cast<size_t>(width) * height;
  image.samples.resize(count);
  if (ascii) {
    for (size_t i = 0; i < count; ++i) {
      const uint64_t value = reader.Number("sample (the file is truncated)");
      if (value > maxValue) reader.Fail("a sample exceeds its maximum value");
      image.samples[i] = static_cast<uint16_t>(value);
    }
    return image;
  }
  const size_t start = reader.EndOfHeader();
  const size_t sampleBytes = maxValue > 255 ? 2 : 1;
  const size_t need = count * sampleBytes;
  if (bytes.size() - start < need) {
    throw InputError(Quoted(name) + ": the PGM is truncated, " + std::to_string(width) + "x" +
                     std::to_string(height) + " needs " + std::to_string(need) +
                     " bytes of samples but " + std::to_string(bytes.size() - start) +
                     " follow the header; re-export the file");
  }
  const uint8_t* data = bytes.data() + start;
  for (size_t i = 0; i < count; ++i) {
    // 16-bit PGM samples are big-endian.
    const uint16_t value =
        sampleBytes == 2 ? LoadU16(data + 2 * i, ByteOrder::kBig) : uint16_t{data[i]};
    if (value > maxValue) reader.Fail("a sample exceeds its maximum value");
    image.samples[i] = value;
  }
  return image;
}

namespace {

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
  const std::function<void(int64_t)> body = [&](int64_t slice) {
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
  forEach(body);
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

HeightField DecodeHgt(std::span<const uint8_t> bytes, const std::string& name) {
  int32_t side = 0;
  for (const int32_t candidate : {1201, 3601}) {
    if (bytes.size() == static_cast<size_t>(candidate) * candidate * 2) side = candidate;
  }
  if (side == 0) {
    throw InputError(Quoted(name) + ": " + std::to_string(bytes.size()) +
                     " bytes is not an SRTM tile (1201x1201 or 3601x3601 16-bit samples, 2884802 "
                     "or 25934402 bytes); check the download is complete");
  }
  constexpr int16_t kVoid = -32768;
  HeightField field;
  field.width = side;
  field.depth = side;
  const size_t count = static_cast<size_t>(side) * side;
  field.heights.resize(count);
  std::vector<uint8_t> voids(count, 0);
  for (size_t i = 0; i < count; ++i) {
    const auto sample = static_cast<int16_t>(LoadU16(&bytes[2 * i], ByteOrder::kBig));
    voids[i] = sample == kVoid;
    field.heights[i] = sample == kVoid ? 0.0f : static_cast<float>(sample);
  }
  DropAndFillVoids(field, voids, Quoted(name));
  field.format = "SRTM HGT";
  return field;
}

GrayImage ReadGrayImage(const std::filesystem::path& path) {
  const std::vector<uint8_t> bytes = ReadWholeFile(path);
  if (IsPng(bytes)) return DecodePng(bytes, path.string());
  if (IsPgm(bytes)) return DecodePgm(bytes, path.string());
  throw InputError(Quoted(path.string()) +
                   ": not a PNG or PGM picture; give a grayscale PNG or PGM");
}

HeightField HeightFieldFromImage(const GrayImage& image) {
  HeightField field;
  field.width = image.width;
  field.depth = image.height;
  field.heights.resize(image.samples.size());
  const auto maxValue = static_cast<float>(image.maxValue);
  for (size_t i = 0; i < image.samples.size(); ++i) {
    field.heights[i] = static_cast<float>(image.samples[i]) / maxValue;
  }
  return field;
}

namespace {

// The first bytes of a file, enough for the signatures.
std::vector<uint8_t> ReadHead(const std::filesystem::path& path) {
  std::ifstream in = OpenInput(path);
  std::vector<uint8_t> head(16);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  return head;
}

}  // namespace

HeightField ReadPngHeights(const std::filesystem::path& path, const InputOptions&) {
  HeightField field = HeightFieldFromImage(DecodePng(ReadWholeFile(path), path.string()));
  field.format = "PNG";
  return field;
}

HeightField ReadPgmHeights(const std::filesystem::path& path, const InputOptions&) {
  HeightField field = HeightFieldFromImage(DecodePgm(ReadWholeFile(path), path.string()));
  field.format = "PGM";
  return field;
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

HeightField LoadHeightField(const std::filesystem::path& path, const InputOptions& options) {
  const std::string name = path.string();
  const InputFormat format = DetectInputFormat(path, ReadHead(path));
  const bool raw = format == InputFormat::kRaw;
  if (!raw && (options.size || options.sampleType || options.byteOrder)) {
    throw InputError(Quoted(name) + ": " +
                     (options.size         ? "--size"
                      : options.sampleType ? "--sample-type"
                                           : "--byte-order") +
                     " applies to headerless .r16/.raw/.f32 files only; " +
                     InputFormatName(format) + " files carry it, leave it out");
  }
  if (format != InputFormat::kGdal && (options.window || options.resample || options.step > 0)) {
    throw InputError(Quoted(name) +
                     ": --window, --resample and --step apply to the formats "
                     "GDAL reads; " +
                     std::string(InputFormatName(format)) +
                     " files are read whole (convert it with gdal_translate first)");
  }
  return kInputFormats[static_cast<size_t>(format)].read(path, options);
}

void ApplyMaskImage(HeightField& field, const GrayImage& mask, const std::string& name) {
  const int64_t w = field.width;
  const int64_t d = field.depth;
  const bool perQuad = mask.width == w - 1 && mask.height == d - 1;
  const bool perPoint = mask.width == w && mask.height == d;
  if (!perQuad && !perPoint) {
    throw InputError(Quoted(name) + ": the mask is " + std::to_string(mask.width) + "x" +
                     std::to_string(mask.height) + " but the grid is " + std::to_string(w) + "x" +
                     std::to_string(d) + "; make it " + std::to_string(w - 1) + "x" +
                     std::to_string(d - 1) + " (one pixel per quad) or " + std::to_string(w) + "x" +
                     std::to_string(d) + " (one per grid point)");
  }
  if (w < 2 || d < 2) return;  // no quads to mask
  if (field.quadMask.empty()) field.quadMask.assign(static_cast<size_t>((w - 1) * (d - 1)), 1);
  for (int64_t z = 0; z + 1 < d; ++z) {
    for (int64_t x = 0; x + 1 < w; ++x) {
      bool keep;
      if (perQuad) {
        keep = mask.samples[x + z * (w - 1)] != 0;
      } else {
        const int64_t a = x + z * w;
        keep = mask.samples[a] != 0 && mask.samples[a + 1] != 0 && mask.samples[a + w] != 0 &&
               mask.samples[a + w + 1] != 0;
      }
      if (!keep) field.quadMask[x + z * (w - 1)] = 0;
    }
  }
}

}  // namespace gridmesh::terrain
