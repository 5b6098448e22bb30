// SRTM tiles under names GDAL does not take: big-endian int16 samples,
// -32768 for no data, 1201 or 3601 to a side.
#include "gridmesh/terrain/text.h"
#include "readers.h"

namespace gridmesh::terrain {

// The length alone tells the tile's side, as the samples are read from the first byte on with no
// header. Any other length is refused, a cut-off download included.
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
    // High byte first, then read as signed: bytes FF FE give -2, and 80 00 gives the void value.
    const auto sample = static_cast<int16_t>(LoadU16(&bytes[2 * i], ByteOrder::kBig));
    voids[i] = sample == kVoid;
    // The 0 is only a placeholder; the fill below replaces it with a mean of neighbours. A tile of
    // nothing but voids is refused there.
    field.heights[i] = sample == kVoid ? 0.0f : static_cast<float>(sample);
  }
  DropAndFillVoids(field, voids, Quoted(name));
  field.format = "SRTM HGT";
  return field;
}

// Decoding comes first, so a file of the wrong length is reported as such before any complaint
// about options. Options that need GDAL are then refused rather than ignored, and a plain read
// leaves a warning about the missing georeference.
HeightField ReadRenamedHgt(const std::filesystem::path& path, const InputOptions& options) {
  const std::string name = path.string();
  HeightField field = DecodeHgt(ReadWholeFile(path), name);  // refuses a wrong length
  if (GivesOptionsOf(options, InputFormat::kGdal)) {
    throw InputError(Quoted(name) +
                     ": GDAL takes an SRTM tile only by its name (e.g. N46E008.hgt), and " +
                     OptionPhrase(InputFormat::kGdal) + " need GDAL; rename it so");
  }
  field.warnings.push_back(
      Quoted(name) +
      ": read without georeference, one unit per cell (GDAL takes an SRTM tile only by its "
      "name, e.g. N46E008.hgt); rename it so for cells in metres, or give --scale");
  return field;
}

}  // namespace gridmesh::terrain
