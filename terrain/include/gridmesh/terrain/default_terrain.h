// The embedded default terrain, made in code so the tool runs with no input.
#pragma once

#include <cstdint>

#include "gridmesh/terrain/height_field.h"

namespace gridmesh::terrain {

inline constexpr int32_t kDefaultTerrainSize = 1025;
// Heights of the default terrain run from 0 to this, in cell units.
inline constexpr float kDefaultTerrainHeight = 160.0f;

// Fractal gradient noise with ridged mountains, size x size points; the same
// heights on every machine (integer hashing and plain float arithmetic).
HeightField MakeDefaultTerrain(int32_t size = kDefaultTerrainSize, const ParallelLoop& loop = {});

}  // namespace gridmesh::terrain
