// The record of a mesh's place that glTF files (asset.extras) and tiles.json
// carry.
#pragma once

#include <nlohmann/json.hpp>

#include "gridmesh/terrain/mesh_writers.h"
#include "gridmesh/terrain/placement.h"

namespace gridmesh::terrain {

// {"crs", "origin", "axes", "units"} and, for positions not in metres,
// "scale" (file units per metre along the file's +x, +y, +z), with the axes
// of a file that is `up`; null for a placement that is not georeferenced.
nlohmann::json PlacementJson(const Placement& placement, UpAxis up);

}  // namespace gridmesh::terrain
