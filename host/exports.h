// The five exports. Their names (the public header's GRIDMESH_EXPORT_* and
// GRIDMESH_JOB_ENTRY_NAME) contain dots or start with a digit, so they
// cannot be identifiers: on ELF and Mach-O an asm label attaches each name
// here (Mach-O's with the underscore it puts before every C name); on
// Windows the .def file made from host/platform/gridmesh.def.in maps the
// names onto these symbols.
// GCC writes the label into its assembly as it stands, so the job entry's
// name, which starts with a digit, needs quotes there; clang's integrated
// assembler takes the label as the symbol's name, quotes and all.
// Everything else in the library has hidden visibility.
#pragma once

#include <cstdint>

#include "gridmesh/gridmesh.h"
#include "host/host_function_table.h"

#if defined(_WIN32)
#define GRIDMESH_EXPORT_AS(name)
#elif defined(__APPLE__)
#define GRIDMESH_EXPORT_AS(name) __asm__("_" name) __attribute__((visibility("default")))
#else
#define GRIDMESH_EXPORT_AS(name) __asm__(name) __attribute__((visibility("default")))
#endif
#if defined(__clang__)
#define GRIDMESH_JOB_ENTRY_LABEL GRIDMESH_JOB_ENTRY_NAME
#else
#define GRIDMESH_JOB_ENTRY_LABEL "\"" GRIDMESH_JOB_ENTRY_NAME "\""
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
                      int32_t jobIndex) GRIDMESH_EXPORT_AS(GRIDMESH_JOB_ENTRY_LABEL);
}
