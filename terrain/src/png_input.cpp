// 8- and 16-bit grayscale PNG through libpng; heights sample / maximum.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "gridmesh/terrain/text.h"
#include "readers.h"

namespace gridmesh::terrain {

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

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

}  // namespace

bool HasPngSignature(std::span<const uint8_t> head) {
  return head.size() >= 8 && std::memcmp(head.data(), kPngSignature, 8) == 0;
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

HeightField ReadPngHeights(const std::filesystem::path& path, const InputOptions&) {
  return PictureHeights(DecodePng(ReadWholeFile(path), path.string()), InputFormat::kPng);
}

}  // namespace gridmesh::terrain
