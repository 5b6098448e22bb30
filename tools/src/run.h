// One gridmesh run: read, georeference, mesh, write, summary.
#pragma once

#include "settings.h"

namespace gridmesh::terrain {

// Exit status: 0 done, 1 the job or the machine failed, 2 bad input.
inline constexpr int kExitJobFailed = 1;
inline constexpr int kExitBadInput = 2;

// Runs the checked settings; returns the exit status, or throws InputError
// (bad input), a runtime LoadError or another exception (the machine).
int Run(const Settings& settings);

}  // namespace gridmesh::terrain
