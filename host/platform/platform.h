// Which calling convention the library is built for. Each has one file in
// this folder that saves and restores its callee-saved vector registers
// (see host/abort_frame.h for the interface); cmake/Library.cmake compiles
// exactly that one.
#pragma once

#if defined(_WIN64) && defined(__x86_64__)
#define GRIDMESH_PLATFORM_WIN64 1  // xmm6-xmm15: frame_win64.S
#elif defined(_WIN64) && defined(__aarch64__)
#define GRIDMESH_PLATFORM_WIN_ARM64 1  // d8-d15, SEH unwind codes: frame_win_arm64.S
#elif defined(__aarch64__) && (defined(__linux__) || defined(__APPLE__))
#define GRIDMESH_PLATFORM_AARCH64 1  // d8-d15: frame_aarch64.S
#elif defined(__x86_64__) && (defined(__linux__) || defined(__APPLE__))
#define GRIDMESH_PLATFORM_SYSV_X64 1  // no vector register survives a call: frame_sysv_x64.cpp
#else
#error Unsupported CPU architecture or calling convention
#endif
