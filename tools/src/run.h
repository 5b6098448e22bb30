// One gridmesh run: read, georeference, mesh, write, summary.
#pragma once

#include <string>

#include "gridmesh/runtime.h"
#include "gridmesh/terrain/height_field.h"
#include "gridmesh/terrain/parallel.h"
#include "progress.h"
#include "settings.h"

namespace gridmesh::terrain {

// Exit status: 0 done, 1 the job or the machine failed, 2 bad input.
inline constexpr int kExitJobFailed = 1;
inline constexpr int kExitBadInput = 2;

struct Input {
  HeightField field;
  std::string description;  // for messages: "'dem.tif'" or "default terrain"
  double seconds = 0.0;
};

// The heights, with the mask, the row order and --drop-below applied; the
// reading fills the first part of `bar`.
Input ReadInput(const Settings& settings, const ParallelLoop& loop, ProgressBar& bar);

// --pyramid: reads the DEM and writes its pyramid into settings.folder.
int RunPyramid(const Settings& settings, gridmesh::runtime::Runtime& runtime,
               const ParallelLoop& loop);

// Runs the checked settings; returns the exit status, or throws InputError
// (bad input), a runtime LoadError or another exception (the machine).
int Run(const Settings& settings);

}  // namespace gridmesh::terrain
