# The plug-in library: host/ (host binding) and job/ (checked views, the job).
#
#   gridmesh_headers  the public C header, for hosts
#   gridmesh_core     the library's objects as a static library, for tests
#                     that drive them through a fake host
#   gridmesh          the plug-in: libgridmesh.so / gridmesh.dll, exporting
#                     the five entry points and nothing else

add_library(gridmesh_headers INTERFACE)
add_library(gridmesh::headers ALIAS gridmesh_headers)
target_include_directories(gridmesh_headers INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

# One platform file per calling convention (host/platform/platform.h).
# macOS shares the Linux files: Darwin's arm64 keeps d8-d15 as AAPCS64 does,
# and its x86-64 is System V.
if(WIN32 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(GRIDMESH_PLATFORM_SOURCES host/platform/frame_win_arm64.S)
elseif(WIN32)
  set(GRIDMESH_PLATFORM_SOURCES host/platform/frame_win64.S)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(GRIDMESH_PLATFORM_SOURCES host/platform/frame_aarch64.S)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(GRIDMESH_PLATFORM_SOURCES host/platform/frame_sysv_x64.cpp)
else()
  message(FATAL_ERROR "gridmesh: unsupported target processor ${CMAKE_SYSTEM_PROCESSOR}")
endif()
if(GRIDMESH_PLATFORM_SOURCES MATCHES "\\.S$")
  enable_language(ASM)
endif()

# The fast path's kernels: one file per instruction set (job/fast/fast_kernels.h).
# GRIDMESH_FORCE_SCALAR builds the portable one alone.
option(GRIDMESH_FORCE_SCALAR "Build only the scalar kernel of the fast path" OFF)
set(GRIDMESH_KERNEL_SOURCES job/fast/simd_scalar.cpp)
if(NOT GRIDMESH_FORCE_SCALAR)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    list(APPEND GRIDMESH_KERNEL_SOURCES job/fast/simd_sse2.cpp job/fast/simd_avx2.cpp)
    # clang ignores GCC's target pragmas: the AVX2 kernel gets its target
    # from the command line there (the clang fuzz build).
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      set_source_files_properties(job/fast/simd_avx2.cpp PROPERTIES
                                  COMPILE_OPTIONS "-mavx2;-Wno-unknown-pragmas")
    endif()
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
    list(APPEND GRIDMESH_KERNEL_SOURCES job/fast/simd_neon.cpp)
  endif()
endif()

set(GRIDMESH_LIBRARY_SOURCES
  host/host_function_table.cpp
  host/parallel_for.cpp
  host/exports.cpp
  job/array_view.cpp
  job/fast/cpu_features.cpp
  job/fast/fast_path.cpp
  job/grid_mesh_job.cpp
  ${GRIDMESH_KERNEL_SOURCES}
  ${GRIDMESH_PLATFORM_SOURCES})

# What the library's code needs and nothing more: no exceptions, no RTTI, no
# thread-safe statics (there are none), hidden symbols. Unwind tables stay,
# so a host whose abort throws can unwind through the library's frames.
# -ffp-contract=off: a fused multiply-add rounds once where the job's
# arithmetic rounds twice, which would change the outputs' bits; no
# fast-math for the same reason. -fno-math-errno only lets sqrt be the
# instruction (it changes no value). -fno-tree-loop-distribute-patterns:
# copy and fill loops stay loops rather than become memcpy and memset calls
# (AArch64 GCC calls out where x86-64 inlines), so the library imports
# nothing on any target. That option is GCC's; clang's -fno-builtin does the
# same there (its loops become memcpy calls otherwise) and leaves the
# __builtin_ functions the code names as they are.
add_library(gridmesh_library_options INTERFACE)
target_compile_options(gridmesh_library_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>
  -ffp-contract=off -fno-fast-math -fno-math-errno -funwind-tables
  $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-fno-tree-loop-distribute-patterns>
  $<$<COMPILE_LANG_AND_ID:CXX,Clang>:-fno-builtin>
  -fvisibility=hidden $<$<COMPILE_LANGUAGE:CXX>:-fvisibility-inlines-hidden>)
target_include_directories(gridmesh_library_options INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_definitions(gridmesh_library_options INTERFACE
  $<$<BOOL:${GRIDMESH_FORCE_SCALAR}>:GRIDMESH_FORCE_SCALAR>)
target_link_libraries(gridmesh_library_options INTERFACE gridmesh_warnings)

add_library(gridmesh_core STATIC ${GRIDMESH_LIBRARY_SOURCES})
target_link_libraries(gridmesh_core PRIVATE gridmesh_library_options)
target_include_directories(gridmesh_core PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(gridmesh_core PUBLIC gridmesh_headers)
# Tests see which kernels were built.
target_compile_definitions(gridmesh_core PUBLIC
  $<$<BOOL:${GRIDMESH_FORCE_SCALAR}>:GRIDMESH_FORCE_SCALAR>)
set_target_properties(gridmesh_core PROPERTIES POSITION_INDEPENDENT_CODE ON)
# Without the tests only the benchmarks take it, and build it when they are built.
if(NOT GRIDMESH_BUILD_TESTS OR GRIDMESH_IMAGE_ONLY)
  set_target_properties(gridmesh_core PROPERTIES EXCLUDE_FROM_ALL ON)
endif()

add_library(gridmesh SHARED ${GRIDMESH_LIBRARY_SOURCES})
target_link_libraries(gridmesh PRIVATE gridmesh_library_options gridmesh_headers)
set_target_properties(gridmesh PROPERTIES
  # The library needs only the C library: linking as C keeps libstdc++ out.
  LINKER_LANGUAGE C
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})
include(${PROJECT_SOURCE_DIR}/cmake/ExportList.cmake)
if(WIN32)
  # gridmesh.dll: the .def file names the five exports, by the header's names.
  gridmesh_configure_export_list(${PROJECT_SOURCE_DIR}/host/platform/gridmesh.def.in
                                 ${PROJECT_BINARY_DIR}/gridmesh.def)
  target_sources(gridmesh PRIVATE ${PROJECT_BINARY_DIR}/gridmesh.def)
  set_target_properties(gridmesh PROPERTIES PREFIX "")
  if(CMAKE_CXX_SIMULATE_ID STREQUAL "MSVC")
    # clang for the MSVC ABI, linked by lld-link (Windows on ARM64): no
    # libraries, not even the default ones the objects name, and no entry
    # point, so no CRT start-up, TLS callbacks or initialisers; the library's
    # own __chkstk (frame_win_arm64.S) serves its stack probes.
    # The map names every function's address, for the checks that read the image.
    target_link_options(gridmesh PRIVATE -nostdlib LINKER:/noentry LINKER:/nodefaultlib
                        LINKER:/map:${PROJECT_BINARY_DIR}/gridmesh.map)
  else()
    # No start files and no entry point (AddressOfEntryPoint 0): loading runs
    # none of the library's code, and it imports only what its code calls.
    target_link_options(gridmesh PRIVATE -nostdlib -Wl,--entry=0)
    target_link_libraries(gridmesh PRIVATE msvcrt gcc)
  endif()
elseif(APPLE)
  # libgridmesh.dylib, linked by ld64.lld with no libraries: nothing to load
  # beside it and no initialisers. -dead_strip also drops the empty code
  # section of a file with data alone, for which ld64.lld 14 would write an
  # unwind entry saying "none" at the address of the next function. The
  # AArch64 file spells the job entry's Mach-O symbol from the header's name.
  gridmesh_export_text(GRIDMESH_JOB_ENTRY_NAME _gridmesh_job_entry)
  set_property(SOURCE host/platform/frame_aarch64.S APPEND PROPERTY COMPILE_DEFINITIONS
               GRIDMESH_JOB_ENTRY_SYMBOL=_${_gridmesh_job_entry})
  target_link_options(gridmesh PRIVATE -nostdlib -Wl,-undefined,error -Wl,-dead_strip)
  set_target_properties(gridmesh PROPERTIES INSTALL_NAME_DIR "@rpath"
                                            BUILD_WITH_INSTALL_NAME_DIR ON)
else()
  # No start files: no crt code, no .init or .fini of its own. With no
  # static constructors in the code either (tests/runtime checks the
  # dynamic section), loading the library runs none of its code.
  # -Bsymbolic: calls between the exports stay inside.
  target_link_options(gridmesh PRIVATE -nostartfiles -Wl,-Bsymbolic -Wl,--no-undefined
                      -Wl,-z,noexecstack)
endif()
