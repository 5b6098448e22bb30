// The body of the job entry: one worker's share of one run of the job.
#pragma once

#include <cstdint>

namespace gridmesh {

struct GridMeshJob;

// Until the host's nextWorkRange has no range left: patch the views for the
// range (every range, empty or negative ones too, before any of its
// indices), then process its indices in increasing order. `additional` is
// never read; `patchData` and `ranges` go to the host unread.
void RunParallelFor(GridMeshJob* record, void* additional, void* patchData, void* ranges,
                    int32_t jobIndex);

}  // namespace gridmesh
