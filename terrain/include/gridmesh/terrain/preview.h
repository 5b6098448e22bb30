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

// How the picture's size follows the size asked.
enum class PreviewFit {
  kShrink,  // the grid's own size, scaled down to the size asked when larger
  kExact,   // the size asked: larger grids scaled down, smaller ones scaled up
};

// Lambert shading of the job's normals under a sun in the north-west (-x, -z),
// 45 degrees up, tinted by the vertex heights from low green to high snow.
// Pixel (x, z) shows grid point (x, z): +x to the right, +z down. Points that
// no drawn quad touches are transparent. A grid larger than maxSize on its
// longer side is scaled down to that, each pixel averaging a block of points.
// With kExact a smaller grid is scaled up to maxSize on its longer side, each
// pixel interpolated bilinearly between the four points nearest its centre
// (those no drawn quad touches weigh nothing; a pixel among them alone stays
// transparent, one beside them is as opaque as the drawn points' weight).
RgbaImage RenderHillshade(const MeshView& mesh, int32_t maxSize,
                          PreviewFit fit = PreviewFit::kShrink);

void WritePng(const RgbaImage& image, std::ostream& out);

}  // namespace gridmesh::terrain
