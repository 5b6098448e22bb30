#include "loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace gridmesh::runtime::loader {

Library Open(const std::filesystem::path& path, std::string& error) {
  // RTLD_LOCAL keeps the plug-in's names out of the global scope; RTLD_NOW reports a missing
  // dependency here rather than at the first job.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    error = reason != nullptr ? reason : "dlopen failed";
  }
  return Library{handle};
}

void* Symbol(Library library, const char* name, std::string& error) {
  dlerror();
  void* address = dlsym(library.native, name);
  if (address == nullptr) {
    const char* reason = dlerror();
    error = reason != nullptr ? reason : std::string("symbol ") + name + " is null";
  }
  return address;
}

std::filesystem::path ExecutablePath() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return {};
  return std::filesystem::path(std::string(buffer, static_cast<size_t>(n)));
}

}  // namespace gridmesh::runtime::loader
