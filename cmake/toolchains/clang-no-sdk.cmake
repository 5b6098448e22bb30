# What the targets built here with Debian's clang and lld share (included by
# win-arm64-clang.cmake and macos-clang.cmake after they set
# CMAKE_SYSTEM_NAME, CMAKE_SYSTEM_PROCESSOR and _gridmesh_triple).
#
# Nothing here runs these images and there is no SDK for them. The plug-in
# needs none: it imports nothing, so it is compiled against clang's own C
# headers and the few C++ headers in freestanding/ (the subset it includes)
# and linked with no libraries at all. CMake's own checks build static
# libraries, which need no linker. GRIDMESH_IMAGE_ONLY builds the plug-in
# alone and the checks that read its image (tests/image).
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_ASM_COMPILER clang)
foreach(_lang C CXX ASM)
  set(CMAKE_${_lang}_COMPILER_TARGET ${_gridmesh_triple})
endforeach()
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# -nostdlibinc: clang's builtin headers (stdint.h, stddef.h, arm_neon.h,
# immintrin.h, ...) but none of the build machine's. -ffreestanding: no C
# library, so those headers ask for none (immintrin.h would want stdlib.h);
# it implies -fno-builtin, which the library takes on every clang build.
set(CMAKE_C_FLAGS_INIT "-nostdlibinc -ffreestanding")
set(CMAKE_ASM_FLAGS_INIT "-nostdlibinc")
set(CMAKE_CXX_FLAGS_INIT
    "-nostdlibinc -ffreestanding -isystem ${CMAKE_CURRENT_LIST_DIR}/freestanding")
# The link lines repeat the compile flags; -nostdlibinc means nothing there.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wno-unused-command-line-argument")
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "No libraries: the plug-in imports nothing")
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "No libraries: the plug-in imports nothing")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(GRIDMESH_IMAGE_ONLY ON CACHE BOOL "Build only the plug-in and check its image" FORCE)
