# AArch64 Linux cross build (Debian g++-aarch64-linux-gnu); test programs run
# under qemu-user with the cross sysroot as their library prefix.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(_gridmesh_triple aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${_gridmesh_triple}-gcc)
set(CMAKE_CXX_COMPILER ${_gridmesh_triple}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${_gridmesh_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/${_gridmesh_triple})

# GoogleTest for the target, built from Debian's source package.
set(CMAKE_PROJECT_gridmesh_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/googletest-from-source.cmake)
