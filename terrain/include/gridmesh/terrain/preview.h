// The hillshade preview picture of a mesh, seen from above.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "gridmesh/terrain/mesh_writers.h"

namespace gridmesh::terrain {

// 8-bit RGBA, row 0 first.
struct RgbaImage {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> rgba;
};

// Lambert shading of the job's normals under a sun in the north-west (-x, -z),
// 45 degrees up, tinted by the vertex heights from low green to high snow.
// Pixel (x, z) shows grid point (x, z): +x to the right, +z down. Points that
// no drawn quad touches are transparent. A grid larger than maxSize on its
// longer side is scaled down to that, each pixel averaging a block of points.
RgbaImage RenderHillshade(const MeshView& mesh, int32_t maxSize);

void WritePng(const RgbaImage& image, std::ostream& out);

}  // namespace gridmesh::terrain
