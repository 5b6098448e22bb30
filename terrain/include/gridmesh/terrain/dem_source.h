// A DEM read window by window, so that one larger than memory can be meshed
// in parts: GDAL rasters are read a window at a time, other formats whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gridmesh/terrain/height_field.h"
#include "gridmesh/terrain/inputs.h"

namespace gridmesh::terrain {

class DemSource {
 public:
  virtual ~DemSource() = default;

  // The DEM's size, georeference, format and the warnings of its opening;
  // no heights.
  const HeightField& header() const { return header_; }

  // The heights of points x0 ... x0 + width - 1 by z0 ... z0 + depth - 1 of
  // the DEM's grid (north-up and east-right when georeferenced, heights in
  // metres), row by row, as the whole read gives them. Voids take heights
  // filled from the window and a margin of kVoidMargin points around it, so
  // a void less than that deep fills as in the whole read. One call at a
  // time.
  virtual std::vector<float> Read(int32_t x0, int32_t z0, int32_t width, int32_t depth) = 0;

  // Warnings found while reading windows (values that look like voids), one
  // each, for the end of a run.
  std::vector<std::string> lateWarnings;

  static constexpr int32_t kVoidMargin = 64;

 protected:
  HeightField header_;
};

// A DEM held whole in memory; `field` must outlive the source.
std::unique_ptr<DemSource> HeldDem(const HeightField& field);

// The DEM at `path` with the reader options of LoadHeightField: a GDAL
// raster read at full resolution is read window by window; with --resample
// or --step, and in the other formats, it is read whole on opening.
std::unique_ptr<DemSource> OpenDem(const std::filesystem::path& path, const InputOptions& options);

}  // namespace gridmesh::terrain
