// The platform's way of loading a shared library and finding its symbols. loader_posix.cpp uses
// dlopen and dlsym; a LoadLibrary variant fills the same three functions on Windows.
#ifndef GRIDMESH_RUNTIME_LOADER_H
#define GRIDMESH_RUNTIME_LOADER_H

#include <filesystem>
#include <string>

namespace gridmesh::runtime::loader {

// File name of the plug-in on this platform.
#ifdef _WIN32
inline constexpr const char* kPluginFileName = "gridmesh.dll";
#else
inline constexpr const char* kPluginFileName = "libgridmesh.so";
#endif

// An opaque handle of a loaded library; the same file loaded twice gives the same handle.
struct Library {
  void* native = nullptr;
  explicit operator bool() const { return native != nullptr; }
};

// Loads the library at `path`, binding all symbols now. On failure returns an empty handle and
// sets `error` to the platform's reason.
Library Open(const std::filesystem::path& path, std::string& error);

// Address of the exported symbol `name`, or null with `error` set.
void* Symbol(Library library, const char* name, std::string& error);

// The file of the running executable, or an empty path if the platform cannot tell.
std::filesystem::path ExecutablePath();

}  // namespace gridmesh::runtime::loader

#endif  // GRIDMESH_RUNTIME_LOADER_H
