// Grayscale pictures as heights and as masks.
#include "gridmesh/terrain/text.h"
#include "readers.h"

namespace gridmesh::terrain {

// The content decides the decoder, not the extension, so a PGM named .png still decodes.
GrayImage ReadGrayImage(const std::filesystem::path& path) {
  const std::vector<uint8_t> bytes = ReadWholeFile(path);
  if (HasPngSignature(bytes)) return DecodePng(bytes, path.string());
  if (HasPgmSignature(bytes)) return DecodePgm(bytes, path.string());
  throw InputError(Quoted(path.string()) +
                   ": not a PNG or PGM picture; give a grayscale PNG or PGM");
}

// Maps samples to heights as fractions of the picture's maximum: with a maxValue of 255, sample 51
// becomes 0.2. Rows keep the picture's order.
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

HeightField PictureHeights(const GrayImage& image, InputFormat format) {
  HeightField field = HeightFieldFromImage(image);
  field.format = InputFormatName(format);
  return field;
}

// Only ever clears quads, so those dropped earlier stay dropped whatever the mask says there.
void ApplyMaskImage(HeightField& field, const GrayImage& mask, const std::string& name) {
  const int64_t w = field.width;
  const int64_t d = field.depth;
  // A 5x5 grid takes a 4x4 mask per quad or a 5x5 mask per point. The two sizes differ by one, so
  // both can't match at once.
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
  // An empty mask stands for every quad kept, so it is spelled out as ones before single quads are
  // cleared.
  if (field.quadMask.empty()) field.quadMask.assign(static_cast<size_t>((w - 1) * (d - 1)), 1);
  for (int64_t z = 0; z + 1 < d; ++z) {
    for (int64_t x = 0; x + 1 < w; ++x) {
      bool keep;
      if (perQuad) {
        keep = mask.samples[x + z * (w - 1)] != 0;
      } else {
        const int64_t a = x + z * w;
        // A per-point mask keeps a quad only when all four corners are nonzero; one zero pixel
        // inside the grid drops the four quads around it.
        keep = mask.samples[a] != 0 && mask.samples[a + 1] != 0 && mask.samples[a + w] != 0 &&
               mask.samples[a + w + 1] != 0;
      }
      if (!keep) field.quadMask[x + z * (w - 1)] = 0;
    }
  }
}

}  // namespace gridmesh::terrain
