// gridmesh terrain: height fields in, meshes, light meshes and tiles out.
//
// The library under the gridmesh command-line tool, over plain buffers:
//   - height fields and their georeference, read from any GDAL raster, PNG,
//     PGM or headerless file (inputs.h), or made (default_terrain.h);
//   - light meshes: error-bounded simplification on tiles with shared sides
//     (simplify.h), tile meshes merged into one (tile_mesh.h), written as one
//     mesh or as tiles (light_mesh.h, tiles.h);
//   - writers: glTF binary, OBJ, PLY, STL (mesh_writers.h), the closed base
//     (solid.h), the hillshade preview (preview.h), files that appear only
//     when complete (output_file.h);
//   - level-of-detail pyramids (pyramid.h) and quantized-mesh-1.0 terrain
//     tiles with their layer.json (quantized_mesh.h) in the TMS profiles
//     (tms_profile.h), or 3D Tiles 1.1 on the DEM's own grid (tileset.h).
// Jobs run on a gridmesh::runtime::Runtime; everything parallel goes through
// one loop of the caller's (parallel.h). Problems with what a user gave
// raise InputError, whose message is one line that says what to do.
#pragma once

#include "gridmesh/terrain/default_terrain.h"
#include "gridmesh/terrain/dem_source.h"
#include "gridmesh/terrain/height_field.h"
#include "gridmesh/terrain/inputs.h"
#include "gridmesh/terrain/light_mesh.h"
#include "gridmesh/terrain/mesh_writers.h"
#include "gridmesh/terrain/output_file.h"
#include "gridmesh/terrain/preview.h"
#include "gridmesh/terrain/pyramid.h"
#include "gridmesh/terrain/quantized_mesh.h"
#include "gridmesh/terrain/simplify.h"
#include "gridmesh/terrain/solid.h"
#include "gridmesh/terrain/tile_mesh.h"
#include "gridmesh/terrain/tiles.h"
#include "gridmesh/terrain/tileset.h"
#include "gridmesh/terrain/tms_profile.h"
