// Bilinear interpolation of a DEM's heights, as both pyramids sample them.
#pragma once

#include <cstddef>

namespace gridmesh::terrain {

// The height at (tx, tz) in [0, 1]² of the cell whose north-west corner is
// h[0], its rows `stride` apart: along the two rows first, then between
// them, in double.
inline double Bilinear(const float* h, size_t stride, double tx, double tz) {
  const double north = h[0] + tx * (h[1] - h[0]);
  const double south = h[stride] + tx * (h[stride + 1] - h[stride]);
  return north + tz * (south - north);
}

}  // namespace gridmesh::terrain
