#include "gridmesh/terrain/placement.h"

#include <cmath>
#include <limits>
#include <string>

#include "placement_json.h"

namespace gridmesh::terrain {

namespace {

// `value` rounded to float, a zero as +0 (subtracting -0 would turn the
// job's -0 into +0); refused when it is beyond float's range.
float OffsetFloat(double value) {
  const float f = static_cast<float>(value) + 0.0f;
  if (!std::isfinite(f)) {
    throw InputError(
        "--origin lies too far from the raster for the mesh's float positions; choose a point "
        "on or near the raster, in its CRS's units");
  }
  return f;
}

}  // namespace

Placement PlaceMesh(const HeightField& field, GridMeshFloat3 scale, const LocalOrigin& origin,
                    const std::array<double, 3>& proportions) {
  Placement placement;
  const Georeference* g =
      field.georeference && field.georeference->placed() ? &*field.georeference : nullptr;
  // The job's position of grid point (i, k) at height h is
  // (i * scale.x, h * scale.y, k * scale.z) in float; the offset is that of
  // the origin, in double from the same float factors.
  const double sx = scale.x, sy = scale.y, sz = scale.z;
  double x = 0.0, y = 0.0, z = 0.0;  // the origin in grid steps and metres up
  switch (origin.kind) {
    case LocalOrigin::Kind::kGridPoint:
      break;
    case LocalOrigin::Kind::kCentre:
      x = static_cast<double>(field.width - 1) / 2.0;
      z = static_cast<double>(field.depth - 1) / 2.0;
      break;
    case LocalOrigin::Kind::kPoint:
      if (g == nullptr) {
        throw InputError(
            "--origin takes CRS coordinates, but the input has no geotransform; use --center, "
            "or give a georeferenced raster");
      }
      x = (origin.point[0] - g->x0()) / g->stepX();
      z = (origin.point[1] - g->y0()) / g->stepZ();
      y = origin.point[2];
      break;
  }
  placement.offset = {OffsetFloat(x * sx), OffsetFloat(y * sy), OffsetFloat(z * sz)};
  if (g == nullptr) return placement;
  placement.georeferenced = true;
  placement.crs = g->crsDefinition;
  placement.origin =
      origin.kind == LocalOrigin::Kind::kPoint
          ? origin.point
          : std::array<double, 3>{g->x0() + x * g->stepX(), g->y0() + z * g->stepZ(), 0.0};
  placement.unitsPerMetre = {proportions[0] / g->cellX, proportions[1], proportions[2] / g->cellZ};
  return placement;
}

nlohmann::json PlacementJson(const Placement& placement, UpAxis up) {
  if (!placement.georeferenced) return nullptr;
  using nlohmann::json;
  json record;
  record["crs"] = placement.crs.empty() ? json(nullptr) : json(placement.crs);
  record["origin"] = placement.origin;
  const std::array<double, 3>& u = placement.unitsPerMetre;
  if (up == UpAxis::kY) {
    record["axes"] = {"east", "up", "south"};
  } else {
    record["axes"] = {"east", "north", "up"};
  }
  record["units"] = "metre";
  if (!placement.Metres()) {
    record["scale"] = up == UpAxis::kY ? json{u[0], u[1], u[2]} : json{u[0], u[2], u[1]};
  }
  return record;
}

}  // namespace gridmesh::terrain
