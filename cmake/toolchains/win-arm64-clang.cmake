# Windows on ARM64 (aarch64-pc-windows-msvc) with clang and lld-link:
# gridmesh.dll, checked by reading its image (tests/image); nothing here runs it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ARM64)
set(_gridmesh_triple aarch64-pc-windows-msvc)
set(CMAKE_LINKER lld-link)
include(${CMAKE_CURRENT_LIST_DIR}/clang-no-sdk.cmake)
