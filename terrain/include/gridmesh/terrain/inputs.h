// Heightmap files: every raster format GDAL opens (GeoTIFF, COG, .asc,
// .img, SRTM .hgt, DTED, VRT, ...), plus readers of our own for what GDAL
// cannot read (headerless RAW) or reads without our units (8/16-bit PNG and
// PGM, whose samples become heights in [0, 1]).
//
// Every format is one row of GRIDMESH_INPUT_FORMATS, which also says how the
// format is recognised and which reader options apply to it, and one reader
// in a source file of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gridmesh/terrain/height_field.h"

namespace gridmesh::terrain {

enum class ByteOrder { kLittle, kBig };

// Sample types of headerless files.
enum class SampleType { kU16, kS16, kF32 };

// Units of heights: metres, international feet, US survey feet.
enum class HeightUnit { kMetre, kFoot, kUsFoot };

struct GridSize {
  int32_t width = 0;
  int32_t depth = 0;
};

// A part of a raster: first column and row, then columns and rows.
struct Window {
  int64_t x = 0;
  int64_t z = 0;
  int64_t width = 0;
  int64_t depth = 0;
};

struct InputOptions {
  InputOptions() = default;
  InputOptions(std::optional<GridSize> gridSize, ByteOrder order)
      : size(gridSize), byteOrder(order) {}

  std::optional<GridSize> size;          // RAW inputs only; else square from the length
  std::optional<ByteOrder> byteOrder;    // RAW inputs only; little-endian when not given
  std::optional<SampleType> sampleType;  // RAW inputs only; else from the extension
  std::optional<Window> window;          // GDAL inputs only: read this part
  std::optional<GridSize> resample;      // GDAL inputs only: average down to this grid
  int32_t step = 0;                      // GDAL inputs only: every K-th point (averaged)
  std::optional<HeightUnit> zUnit;       // GDAL inputs only: over the band's own unit
  // GDAL inputs only: warp the raster while reading it into this projected
  // CRS ("utm": the WGS 84 UTM zone of its centre; else any CRS GDAL takes,
  // e.g. "EPSG:32632"). --window, --resample and --step then apply to the
  // warped grid.
  std::optional<std::string> reproject;
  // The caller places every point on the ellipsoid (a pyramid), so a
  // geographic DEM's cells are not scaled at its centre latitude and the
  // reader does not warn of that scale's error.
  bool onEllipsoid = false;
  // The share of the file read so far, from 0 to 1: non-decreasing, 1 last,
  // never two calls at once, though possibly on the loop's workers.
  std::function<void(double fraction)> progress;
  // Headerless files are read and decoded through it in slices; GDAL decodes
  // on as many threads as it has workers.
  ParallelLoop loop;
};

struct InputFormatInfo;
using HeightReader = HeightField (*)(const std::filesystem::path& path,
                                     const InputOptions& options);
// Whether the first bytes of a file (up to 16) are a format's signature.
using SignatureTest = bool (*)(std::span<const uint8_t> head);

bool HasPngSignature(std::span<const uint8_t> head);  // 89 'PNG' CR LF 1A LF
bool HasPgmSignature(std::span<const uint8_t> head);  // 'P2' or 'P5', then whitespace

// One row per format: name; extensions (space-separated; empty: any that
// GDAL opens); signature (nullptr: known by extension alone); the reader
// options that apply (space-separated, as named on the command line); the
// refusal when they are given for a file of another format, where
// {option} is the first one given, {options} all of this row's, {extensions}
// this row's and {format} the file's format; --help text; reader.
#define GRIDMESH_INPUT_FORMATS(X)                                                             \
  X(kPng, "PNG", ".png", HasPngSignature, "", "",                                             \
    "8- or 16-bit grayscale PNG; heights sample / maximum, in [0, 1]", ReadPngHeights)        \
  X(kPgm, "PGM", ".pgm", HasPgmSignature, "", "",                                             \
    "PGM, P2 (text) or P5 (binary), any maxval; heights in [0, 1]", ReadPgmHeights)           \
  X(kRaw, "RAW", ".r16 .raw .f32", nullptr, "--size --sample-type --byte-order",              \
    "{option} applies to headerless {extensions} files only; {format} files carry it, leave " \
    "it out",                                                                                 \
    "headerless samples: --sample-type u16 (.r16/.raw: sample / 65535), s16 (as stored) "     \
    "or f32 (.f32: as stored, NaN = no data); --size, --byte-order",                          \
    ReadRawHeights)                                                                           \
  X(kGdal, "GDAL", "", nullptr, "--window --resample --step --z-unit --reproject",            \
    "{options} apply to the formats GDAL reads; {format} files are read whole, in their own " \
    "units (convert it with gdal_translate first)",                                           \
    "any raster GDAL opens: GeoTIFF and COG (.tif), Esri ASCII (.asc), ERDAS (.img), SRTM "   \
    "(.hgt), DTED (.dt0/1/2), VRT, ...; heights in metres with scale and offset applied, "    \
    "cells from the geotransform; nodata, NaN and masks drop the quads they touch",           \
    ReadGdalHeights)

enum class InputFormat {
#define GRIDMESH_ENUM(id, name, extensions, signature, options, elsewhere, help, reader) id,
  GRIDMESH_INPUT_FORMATS(GRIDMESH_ENUM)
#undef GRIDMESH_ENUM
};

struct InputFormatInfo {
  InputFormat format;
  const char* name;
  const char* extensions;
  SignatureTest signature;
  const char* options;
  const char* elsewhere;
  const char* help;
  HeightReader read;
};

std::span<const InputFormatInfo> InputFormats();
const InputFormatInfo& InputFormatRow(InputFormat format);

// The reader options, as named on the command line, each with whether
// InputOptions gives it. The format rows name them.
struct InputOptionInfo {
  const char* name;  // "--size"
  bool (*given)(const InputOptions& options);
};

std::span<const InputOptionInfo> InputOptionList();

// The first reader option that `options` gives, in InputOptionList's order;
// nullptr when it gives none.
const char* FirstGivenInputOption(const InputOptions& options);

// Throws InputError, naming the file `name`, when `options` gives a reader
// option that `format` does not take.
void CheckInputOptions(InputFormat format, const InputOptions& options, const std::string& name);

// A grayscale picture with its samples as stored (0 ... maxValue), row 0 first.
struct GrayImage {
  int32_t width = 0;
  int32_t height = 0;
  uint32_t maxValue = 0;  // 255 for 8-bit, 65535 for 16-bit, PGM's maxval otherwise
  std::vector<uint16_t> samples;
};

// "WxD", e.g. "513x257"; throws InputError naming `option`.
GridSize ParseGridSize(const std::string& text, const std::string& option = "--size");

const char* InputFormatName(InputFormat format);

// The reader of a file, from the table: the first row whose signature the
// first bytes carry, else the row without a signature that takes the
// extension (headerless .r16, .raw, .f32), else GDAL. Throws InputError for
// a file named as a format with a signature (.png, .pgm) that lacks it.
InputFormat DetectInputFormat(const std::filesystem::path& path, std::span<const uint8_t> head);

// "u16", "s16" or "f32"; throws InputError.
SampleType ParseSampleType(const std::string& text);
// "m", "ft" or "us-ft"; throws InputError.
HeightUnit ParseHeightUnit(const std::string& text);
// 1, 0.3048 or 1200 / 3937.
double MetresPerUnit(HeightUnit unit);
// "X,Z,W,D"; throws InputError.
Window ParseWindow(const std::string& text);

// The readers of the table.
HeightField ReadPngHeights(const std::filesystem::path& path, const InputOptions& options);
HeightField ReadPgmHeights(const std::filesystem::path& path, const InputOptions& options);
HeightField ReadRawHeights(const std::filesystem::path& path, const InputOptions& options);
HeightField ReadGdalHeights(const std::filesystem::path& path, const InputOptions& options);

// The files GDAL reads for the raster at `path`: the file itself, its
// sidecars (.aux.xml, .msk, .prj, ...) and a VRT's sources, and theirs in
// turn (a VRT of VRTs, a source with sidecars). Empty when GDAL does not
// open it. Throws InputError for a folder, FIFO, socket or terminal among
// them, before it is opened.
std::vector<std::filesystem::path> GdalDatasetFiles(const std::filesystem::path& path);

std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& path);

// Decoders over the bytes of a whole file. `name` is used in messages.
GrayImage DecodePng(std::span<const uint8_t> bytes, const std::string& name);
GrayImage DecodePgm(std::span<const uint8_t> bytes, const std::string& name);
HeightField DecodeRaw16(std::span<const uint8_t> bytes, const InputOptions& options,
                        const std::string& name);
HeightField DecodeSigned16(std::span<const uint8_t> bytes, const InputOptions& options,
                           const std::string& name);
HeightField DecodeFloat32(std::span<const uint8_t> bytes, const InputOptions& options,
                          const std::string& name);
// An SRTM tile that GDAL does not take by its name (it wants N46E008.hgt):
// the samples alone, without georeference.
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

}  // namespace gridmesh::terrain
