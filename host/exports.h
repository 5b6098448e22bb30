// The five exports. Their names contain dots (or start with a digit), so
// they cannot be identifiers: on ELF an asm label attaches each name here;
// on Windows host/platform/gridmesh.def maps the names onto these symbols.
// The job entry's name starts with a digit, so the assembler needs it quoted.
// Everything else in the library has hidden visibility.
#pragma once

#include <cstdint>

#include "host/host_function_table.h"

#if defined(_WIN32)
#define GRIDMESH_EXPORT_AS(name)
#else
#define GRIDMESH_EXPORT_AS(name) __asm__(name) __attribute__((visibility("default")))
#endif

extern "C" {

// Calls the externals initialiser with the resolver, then the statics one.
void GridMeshJobsInitialize(gridmesh::NameResolverFn resolver)
    GRIDMESH_EXPORT_AS("jobs.initialize");

// Resolves the five host operations into the table, in a fixed order.
void GridMeshJobsInitializeExternals(gridmesh::NameResolverFn resolver)
    GRIDMESH_EXPORT_AS("jobs.initialize.externals.7d41b0e9a3c85f26e1d94b07c6a2f3e8");

// The job has no statics to set up.
void GridMeshJobsInitializeStatics()
    GRIDMESH_EXPORT_AS("jobs.initialize.statics.7d41b0e9a3c85f26e1d94b07c6a2f3e8");

// Installs the head function and puts the trampoline in front of the host's abort.
void GridMeshJobsSetupExtra(gridmesh::FrameChainHeadFn head) GRIDMESH_EXPORT_AS("jobs.setup_extra");

// The job entry (defined per platform in host/platform/).
void GridMeshJobEntry(void* record, void* additional, void* patchData, void* ranges,
                      int32_t jobIndex) GRIDMESH_EXPORT_AS("\"7d41b0e9a3c85f26e1d94b07c6a2f3e8\"");
}
