// A grid of heights as the tool reads it from a file or makes it, before the
// job turns it into a mesh.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gridmesh/terrain/parallel.h"

namespace gridmesh::terrain {

// A problem with what the user gave the tool: a file, an option, a size.
// The message is one line that says what was wrong and what to do about it.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a georeferenced raster's grid lies and what its cells measure.
struct Georeference {
  std::string crs;          // e.g. "WGS 84 (EPSG:4326)"; "none" when the file names no CRS
  double cellX = 1.0;       // metres between columns (the CRS's unit when it has none)
  double cellZ = 1.0;       // metres between rows
  bool geographic = false;  // degrees, converted at the centre latitude
  // The CRS for other tools: its authority code ("EPSG:32632") when it has
  // one, else its WKT (WKT2, one line); empty when the file names no CRS.
  std::string crsDefinition;
  // The six GDAL geotransform coefficients of the grid as read (after
  // --window, --resample and --step, turned north-up and east-right): the
  // corner of its first cell is (t[0], t[3]), the cell steps t[1] > 0 and
  // t[5] < 0. None when the raster has no geotransform.
  std::optional<std::array<double, 6>> geoTransform;

  // Whether the raster has a geotransform; only then the grid's place is known.
  bool placed() const { return geoTransform.has_value(); }
  // When placed: grid point (0, 0) in CRS coordinates, in the geotransform's
  // order (easting or longitude first), the centre of its cell; and the CRS
  // units from one grid point to the next along +x (east, so positive) and
  // along +z (south, so negative).
  double x0() const { return (*geoTransform)[0] + 0.5 * (*geoTransform)[1]; }
  double y0() const { return (*geoTransform)[3] + 0.5 * (*geoTransform)[5]; }
  double stepX() const { return (*geoTransform)[1]; }
  double stepZ() const { return (*geoTransform)[5]; }
};

struct HeightField {
  HeightField() = default;
  HeightField(int32_t w, int32_t d, std::vector<float> h = {}, std::vector<uint8_t> mask = {})
      : width(w), depth(d), heights(std::move(h)), quadMask(std::move(mask)) {}

  int32_t width = 0;  // points per row, along x
  int32_t depth = 0;  // rows, along z
  // Row-major: the height of point (x, z) is heights[x + z * width].
  std::vector<float> heights;
  // One byte per quad, (width - 1) * (depth - 1), nonzero drawing the quad;
  // empty when every quad is drawn.
  std::vector<uint8_t> quadMask;
  // Set for georeferenced formats: heights are then metres.
  std::optional<Georeference> georeference;
  std::string format;                 // the reader's name, e.g. "GTiff (GDAL)"
  std::vector<std::string> warnings;  // for the user, one line each
};

// Throws InputError when width or depth is below 1 or the grid exceeds the
// index limits. `source` names where the size came from, for the message.
void CheckGridSize(int64_t width, int64_t depth, const std::string& source);

// Mirrors the rows (z becomes depth - 1 - z), heights and quad mask alike.
void FlipRows(HeightField& field);

// Mirrors the columns (x becomes width - 1 - x), heights and quad mask alike.
void FlipColumns(HeightField& field);

// Clears the mask bit of every quad whose four corners all lie below `level`.
void DropQuadsBelow(HeightField& field, float level);

// Points without data (`voids`, one byte per point, nonzero for no data):
// drops every quad that touches one, and fills their heights from the valid
// heights around them, so that the normals of the points beside a void see
// plausible neighbours. Each void takes the mean of its known 8-neighbours,
// the voids nearest to valid data first. A field with no valid point at all
// is refused.
void DropAndFillVoids(HeightField& field, const std::vector<uint8_t>& voids,
                      const std::string& source);

// Lowest and highest height of the field, the values std::minmax_element
// finds (heights hold no NaN), found in slices through `loop`.
std::pair<float, float> HeightRange(const HeightField& field, const ParallelLoop& loop = {});

// Throws InputError unless the job can give finite positions and unit
// normals for this field with this scale (factors for x, heights, z): the
// positions, the Sobel sums and the squared normal components, bounded in
// double precision with room for rounding, all stay inside float's range.
// `extraDepth` is how far below the lowest point a base reaches; `range` is
// HeightRange(field).
void CheckScaleFits(const HeightField& field, std::pair<float, float> range, double sx, double sy,
                    double sz, double extraDepth = 0.0);

// Number of quads that the mask draws.
int64_t CountDrawnQuads(const HeightField& field);

}  // namespace gridmesh::terrain
