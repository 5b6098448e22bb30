/*
 * Defines the host function table, all null before any code runs.
 */
#include "host/host_function_table.h"

namespace gridmesh {

constinit HostFunctionTable gHostFunctions{};

}  // namespace gridmesh
