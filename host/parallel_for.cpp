#include "host/parallel_for.h"

#include "host/host_function_table.h"
#include "job/grid_mesh_job.h"
#include "job/int32_math.h"

namespace gridmesh {

void RunParallelFor(GridMeshJob* record, void* additional, void* patchData, void* ranges,
                    int32_t jobIndex) {
  (void)additional;
  // The table does not change while jobs run.
  const NextWorkRangeFn nextWorkRange = gHostFunctions.nextWorkRange;
  const PatchViewRangesFn patchViewRanges = gHostFunctions.patchViewRanges;

  // The host finds the previous range in begin and end at each request.
  int32_t begin = 0;
  int32_t end = 0;
  while (nextWorkRange(ranges, jobIndex, &begin, &end) != 0) {
    const int32_t first = begin;
    const int32_t bound = end;  // nothing below changes the bound
    patchViewRanges(patchData, HostRecord(record), first, WrapSub(bound, first));
    if (first >= bound) continue;
    if (!HasValidGridSize(record)) ReportInvalidGridSize(record->width, record->depth);
    ProcessRange(record, first, bound);
  }
}

}  // namespace gridmesh
