# macOS with clang and ld64.lld: libgridmesh.dylib for arm64 (macOS 11) or
# x86-64 (macOS 10.15), GRIDMESH_MACOS_ARCH choosing, checked by reading its
# image (tests/image); nothing here runs it. The macos preset builds arm64
# and, inside the same build, an x86-64 build of its own (tests/image).
set(CMAKE_SYSTEM_NAME Darwin)
set(GRIDMESH_MACOS_ARCH arm64 CACHE STRING "arm64 or x86_64")
if(GRIDMESH_MACOS_ARCH STREQUAL "arm64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
  set(_gridmesh_triple arm64-apple-macos11)
elseif(GRIDMESH_MACOS_ARCH STREQUAL "x86_64")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
  set(_gridmesh_triple x86_64-apple-macos10.15)
else()
  message(FATAL_ERROR "macos-clang.cmake: GRIDMESH_MACOS_ARCH is '${GRIDMESH_MACOS_ARCH}'; "
                      "set it to arm64 or x86_64.")
endif()
# No SDK: no sysroot to look for, and CMake adds no -arch or -isysroot of its own.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)
include(${CMAKE_CURRENT_LIST_DIR}/clang-no-sdk.cmake)

# clang guards stacks by default on Darwin, which calls into libSystem
# (___stack_chk_guard); the library is built without, as on the other targets.
# A frame record in every function with a frame, leaves too, as Apple's ABI
# asks: it also lets every function's unwind entry take the compact form,
# the one ld64.lld 14 links (a leaf that saves registers without a frame
# record would need a DWARF entry).
string(APPEND CMAKE_C_FLAGS_INIT " -fno-stack-protector -fno-omit-frame-pointer -mno-omit-leaf-frame-pointer")
string(APPEND CMAKE_CXX_FLAGS_INIT " -fno-stack-protector -fno-omit-frame-pointer -mno-omit-leaf-frame-pointer")

# LLVM's Mach-O tools, under Debian's versioned names where the plain ones are missing.
find_program(GRIDMESH_LD64_LLD NAMES ld64.lld ld64.lld-14 REQUIRED)
find_program(CMAKE_INSTALL_NAME_TOOL NAMES llvm-install-name-tool llvm-install-name-tool-14
             REQUIRED)
find_program(CMAKE_AR NAMES llvm-ar llvm-ar-14 REQUIRED)
find_program(CMAKE_RANLIB NAMES llvm-ranlib llvm-ranlib-14 REQUIRED)
# -mlinker-version: a linker of ld64 609 or later, so the driver names the
# platform as ld64.lld requires (-platform_version macos <min> <sdk>).
string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " --ld-path=${GRIDMESH_LD64_LLD} -mlinker-version=609")
