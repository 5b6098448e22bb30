# Windows x64 cross build with MinGW-w64 (Debian g++-mingw-w64-x86-64).
#
# The posix thread flavour of the compiler provides std::thread. Programs link
# their C and C++ runtime statically, so neither the tests nor gridmesh.dll
# need a MinGW runtime DLL beside them. Test programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(_gridmesh_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_gridmesh_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_gridmesh_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_gridmesh_triple}-windres)
set(CMAKE_OBJDUMP ${_gridmesh_triple}-objdump CACHE FILEPATH "objdump for the target")

set(CMAKE_FIND_ROOT_PATH /usr/${_gridmesh_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)

# GoogleTest for the target, built from Debian's source package.
set(CMAKE_PROJECT_gridmesh_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/googletest-from-source.cmake)
