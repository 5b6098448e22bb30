// PGM pictures, P2 (text) and P5 (binary), any maxval; heights sample / maxval.
#include <cctype>

#include "gridmesh/terrain/text.h"
#include "readers.h"

namespace gridmesh::terrain {

namespace {

// PGM header tokens: whitespace-separated, with '#' comments to the line end.
class PgmHeaderReader {
 public:
  // Starts past the two signature bytes, which the caller has already checked. The bytes and the
  // name are not copied, so both must outlive the reader.
  PgmHeaderReader(std::span<const uint8_t> bytes, const std::string& name)
      : bytes_(bytes), name_(name), offset_(2) {}

  // Leaves offset_ on the byte after the last digit. P2 samples are read through here too, so
  // comments are accepted between them as well.
  uint64_t Number(const char* what) {
    SkipSpaceAndComments();
    uint64_t value = 0;
    size_t digits = 0;
    while (offset_ < bytes_.size() && std::isdigit(bytes_[offset_])) {
      value = value * 10 + (bytes_[offset_] - '0');
      // Tested after each digit, so value is at most 4294967295 before the next multiplication and
      // the 64-bit product cannot wrap; 4294967296 fails on its last digit.
      if (value > 0xffffffffu) Fail(std::string("its ") + what + " is out of range");
      ++offset_;
      ++digits;
    }
    // A minus sign, a letter and the end of the data all end up here, since none of them yields a
    // digit.
    if (digits == 0) Fail(std::string("its header has no ") + what);
    return value;
  }

  // After maxval, P5 data begins after exactly one whitespace byte.
  size_t EndOfHeader() {
    if (offset_ >= bytes_.size() || !std::isspace(bytes_[offset_])) {
      Fail("its header does not end in whitespace");
    }
    // Skipping a run of whitespace instead would swallow samples, because a binary sample of 10 or
    // 32 looks like a newline or a space.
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

// The third byte must be whitespace, so data that merely begins with "P5x" is not taken for a PGM.
bool HasPgmSignature(std::span<const uint8_t> head) {
  return head.size() >= 3 && head[0] == 'P' && (head[1] == '2' || head[1] == '5') &&
         std::isspace(head[2]);
}

GrayImage DecodePgm(std::span<const uint8_t> bytes, const std::string& name) {
  if (!HasPgmSignature(bytes)) {
    throw InputError(Quoted(name) + ": not a PGM (no P2 or P5 signature); give a grayscale PGM");
  }
  const bool ascii = bytes[1] == '2';
  PgmHeaderReader reader(bytes, name);
  const uint64_t width = reader.Number("width");
  const uint64_t height = reader.Number("height");
  const uint64_t maxValue = reader.Number("maximum value");
  if (maxValue < 1 || maxValue > 65535) reader.Fail("its maximum value must be 1 to 65535");
  // Comes before the resize below, so a refused size allocates no samples.
  CheckGridSize(static_cast<int64_t>(width), static_cast<int64_t>(height), Quoted(name));
  GrayImage image;
  image.width = static_cast<int32_t>(width);
  image.height = static_cast<int32_t>(height);
  image.maxValue = static_cast<uint32_t>(maxValue);
  const size_t count = static_cast<size_t>(width) * height;
  image.samples.resize(count);
  if (ascii) {
    for (size_t i = 0; i < count; ++i) {
      // A P2 file that ends early fails in Number with this text as the missing item; anything
      // after the last sample is ignored.
      const uint64_t value = reader.Number("sample (the file is truncated)");
      if (value > maxValue) reader.Fail("a sample exceeds its maximum value");
      image.samples[i] = static_cast<uint16_t>(value);
    }
    return image;
  }
  const size_t start = reader.EndOfHeader();
  // One maximum value sets the width of all samples: a 3x2 picture needs 6 bytes at 255 but 12 at
  // 256.
  const size_t sampleBytes = maxValue > 255 ? 2 : 1;
  const size_t need = count * sampleBytes;
  // EndOfHeader returns at most bytes.size(), so this subtraction cannot wrap below zero.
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
    // Needed for one-byte samples too: with a maximum of 100, a byte of 101 would give a height
    // above 1.
    if (value > maxValue) reader.Fail("a sample exceeds its maximum value");
    image.samples[i] = value;
  }
  return image;
}

HeightField ReadPgmHeights(const std::filesystem::path& path, const InputOptions&) {
  return PictureHeights(DecodePgm(ReadWholeFile(path), path.string()), InputFormat::kPgm);
}

}  // namespace gridmesh::terrain
