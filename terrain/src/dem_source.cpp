/*
 * Serves rectangular windows of a DEM's heights, either copied out of a field in memory or read by
 * GDAL's own window source. Opening a path settles the format and checks the options before any
 * heights are loaded, and falls back to loading the whole DEM when no window source comes back.
 */
#include "gridmesh/terrain/dem_source.h"

#include <algorithm>
#include <stdexcept>

#include "readers.h"

namespace gridmesh::terrain {

namespace {

// Keeps a reference to the field, not its heights, so the field must outlive the source.
class HeldSource : public DemSource {
 public:
  explicit HeldSource(const HeightField& field) : field_(field) {
    header_.width = field.width;
    header_.depth = field.depth;
    header_.georeference = field.georeference;
    header_.format = field.format;
    header_.warnings = field.warnings;
  }

  std::vector<float> Read(int32_t x0, int32_t z0, int32_t width, int32_t depth) override {
    // A window may end on the DEM's edge: with 10 columns, x0 = 6 and width 4 pass, width 5
    // throws.
    if (x0 < 0 || z0 < 0 || width < 0 || depth < 0 || x0 + width > field_.width ||
        z0 + depth > field_.depth) {
      throw std::logic_error("DemSource::Read: the window is not within the DEM");
    }
    std::vector<float> out(static_cast<size_t>(width) * static_cast<size_t>(depth));
    for (int32_t z = 0; z < depth; ++z) {
      const float* row = field_.heights.data() + x0 + static_cast<size_t>(z0 + z) * field_.width;
      std::copy(row, row + width, out.data() + static_cast<size_t>(z) * width);
    }
    return out;
  }

 private:
  const HeightField& field_;
};

// A DEM read whole, held by its source.
class OwnedSource : public HeldSource {
 public:
  // The base binds to the field before the pointer moves into owned_; moving the pointer leaves
  // the field at its address, so the reference holds.
  explicit OwnedSource(std::unique_ptr<HeightField> field)
      : HeldSource(*field), owned_(std::move(field)) {}

 private:
  std::unique_ptr<HeightField> owned_;
};

}  // namespace

std::unique_ptr<DemSource> HeldDem(const HeightField& field) {
  return std::make_unique<HeldSource>(field);
}

std::unique_ptr<DemSource> OpenDem(const std::filesystem::path& path, const InputOptions& options) {
  const InputFormat format = DetectInputFormat(path, ReadHead(path));
  CheckInputOptions(format, options, path.string());
  if (format == InputFormat::kGdal) {
    if (std::unique_ptr<DemSource> windows = OpenGdalWindows(path, options)) return windows;
  }
  auto field = std::make_unique<HeightField>(LoadHeightField(path, options));
  return std::make_unique<OwnedSource>(std::move(field));
}

}  // namespace gridmesh::terrain
