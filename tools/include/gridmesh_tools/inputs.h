// Heightmap files: grayscale PNG, PGM, headerless RAW and SRTM .hgt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gridmesh_tools/height_field.h"

namespace gridmesh::tools {

enum class ByteOrder { kLittle, kBig };

enum class InputFormat { kPng, kPgm, kRaw16, kFloat32, kHgt };

struct GridSize {
  int32_t width = 0;
  int32_t depth = 0;
};

struct InputOptions {
  std::optional<GridSize> size;              // RAW inputs only; else square from the length
  ByteOrder byteOrder = ByteOrder::kLittle;  // RAW inputs only
};

// A grayscale picture with its samples as stored (0 ... maxValue), row 0 first.
struct GrayImage {
  int32_t width = 0;
  int32_t height = 0;
  uint32_t maxValue = 0;  // 255 for 8-bit, 65535 for 16-bit, PGM's maxval otherwise
  std::vector<uint16_t> samples;
};

// "WxD", e.g. "513x257"; throws InputError.
GridSize ParseGridSize(const std::string& text);

const char* InputFormatName(InputFormat format);

// The format of a file from its first bytes (PNG and PGM signatures) or else
// its extension (.r16/.raw, .f32, .hgt); throws InputError when neither says.
InputFormat DetectInputFormat(const std::filesystem::path& path, std::span<const uint8_t> head);

std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& path);

// Decoders over the bytes of a whole file. `name` is used in messages.
GrayImage DecodePng(std::span<const uint8_t> bytes, const std::string& name);
GrayImage DecodePgm(std::span<const uint8_t> bytes, const std::string& name);
HeightField DecodeRaw16(std::span<const uint8_t> bytes, const InputOptions& options,
                        const std::string& name);
HeightField DecodeFloat32(std::span<const uint8_t> bytes, const InputOptions& options,
                          const std::string& name);
HeightField DecodeHgt(std::span<const uint8_t> bytes, const std::string& name);

// Reads a PNG or PGM picture (detected by content).
GrayImage ReadGrayImage(const std::filesystem::path& path);

// Integer samples become heights in [0, 1]: sample / maxValue.
HeightField HeightFieldFromImage(const GrayImage& image);

// Reads any supported heightmap file.
HeightField LoadHeightField(const std::filesystem::path& path, const InputOptions& options);

// Applies a mask picture: either one pixel per quad ((width - 1) x (depth - 1),
// nonzero keeps the quad) or one pixel per grid point (width x depth, a quad
// kept only where all four corners are nonzero). Quads the field already
// drops stay dropped. Throws InputError for any other size.
void ApplyMaskImage(HeightField& field, const GrayImage& mask, const std::string& name);

}  // namespace gridmesh::tools
