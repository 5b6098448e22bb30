// Where a mesh lies in the world: the local origin its positions are taken
// from, and the CRS and CRS coordinates that the files record of it.
#pragma once

#include <array>
#include <string>

#include "gridmesh/gridmesh.h"
#include "gridmesh/terrain/height_field.h"

namespace gridmesh::terrain {

// The point that becomes the mesh's vertex (0, 0, 0).
struct LocalOrigin {
  enum class Kind {
    kGridPoint,  // grid point (0, 0) at height 0: the job's own positions
    kCentre,     // the grid's centre at height 0
    kPoint,      // `point`: CRS x and y, and metres up
  };
  Kind kind = Kind::kGridPoint;
  std::array<double, 3> point{};
};

// What the writers do with the job's positions and say about them.
struct Placement {
  // Subtracted from every position the job makes, one float subtraction per
  // coordinate (none when zero).
  GridMeshFloat3 offset{0.0f, 0.0f, 0.0f};
  // For a georeferenced raster with a geotransform: the files record these
  // (glTF asset.extras, tiles.json); otherwise they record nothing.
  bool georeferenced = false;
  std::string crs;                 // authority code or WKT; empty: the raster names none
  std::array<double, 3> origin{};  // the local (0, 0, 0): CRS x, y, metres up
  // Mesh units per metre along the job's +x, +y, +z; all 1 without --scale
  // or --exaggerate.
  std::array<double, 3> unitsPerMetre{1.0, 1.0, 1.0};
  bool Metres() const { return unitsPerMetre == std::array<double, 3>{1.0, 1.0, 1.0}; }

  bool Shifts() const { return offset.x != 0.0f || offset.y != 0.0f || offset.z != 0.0f; }
};

// The placement of `field` meshed with the job's `scale`, rounded to float
// from `proportions` (mesh units per grid step along x and z, per height
// unit along y). The offset is computed in double from the float scale the
// job uses and rounded once to float, so a grid point chosen as the origin
// becomes exactly (0, y, 0). Throws InputError for a point origin on a
// field without a geotransform, and for an offset beyond float's range.
Placement PlaceMesh(const HeightField& field, GridMeshFloat3 scale, const LocalOrigin& origin,
                    const std::array<double, 3>& proportions);

}  // namespace gridmesh::terrain
