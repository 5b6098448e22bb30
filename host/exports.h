// The five exports. Their names (the public header's GRIDMESH_EXPORT_* and
// GRIDMESH_JOB_ENTRY_NAME) contain dots or start with a digit, so they
// cannot be identifiers: on ELF an asm label attaches each name here; on
// Windows the .def file made from host/platform/gridmesh.def.in maps the
// names onto these symbols.
// The job entry's name starts with a digit, so the assembler needs it quoted.
// Everything else in the library has hidden visibility.
#pragma once

#include <cstdint>

#include "gridmesh/gridmesh.h"
#include "host/host_function_table.h"

#if defined(_WIN32)
#define GRIDMESH_EXPORT_AS(name)
#else
#define GRIDMESH_EXPORT_AS(name) __asm__(name) __attribute__((visibility("default")))
#endif

extern "C" {

// Calls the externals initialiser with the resolver, then the statics one.
void GridMeshJobsInitialize(gridmesh::NameResolverFn resolver)
    GRIDMESH_EXPORT_AS(GRIDMESH_EXPORT_INITIALIZE);

// Resolves the five host operations into the table, in a fixed order.
void GridMeshJobsInitializeExternals(gridmesh::NameResolverFn resolver)
    GRIDMESH_EXPORT_AS(GRIDMESH_EXPORT_INITIALIZE_EXTERNALS);

// Sets up the job's one static, the choice of fast kernels for this
// processor (job/fast_path.h); job entries only read it.
void GridMeshJobsInitializeStatics() GRIDMESH_EXPORT_AS(GRIDMESH_EXPORT_INITIALIZE_STATICS);

// Installs the head function and puts the trampoline in front of the host's abort.
void GridMeshJobsSetupExtra(gridmesh::FrameChainHeadFn head)
    GRIDMESH_EXPORT_AS(GRIDMESH_EXPORT_SETUP_EXTRA);

// The job entry (defined per platform in host/platform/).
void GridMeshJobEntry(void* record, void* additional, void* patchData, void* ranges,
                      int32_t jobIndex) GRIDMESH_EXPORT_AS("\"" GRIDMESH_JOB_ENTRY_NAME "\"");
}
