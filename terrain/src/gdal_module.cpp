// Finding and loading the GDAL module, and the library's GDAL entry points
// over it.
#include "gdal_module.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>

#include "gridmesh/terrain/text.h"
#include "readers.h"

// The install's library folder, relative to its prefix ("lib", "lib64", ...).
#ifndef GRIDMESH_INSTALL_LIBDIR
#define GRIDMESH_INSTALL_LIBDIR "lib"
#endif

namespace gridmesh::terrain {

namespace {

namespace fs = std::filesystem;

constexpr const char* kModuleFile = GRIDMESH_GDAL_MODULE_FILE;

void AddPlace(const fs::path& place, std::vector<fs::path>& places) {
  if (!place.empty() && std::find(places.begin(), places.end(), place) == places.end()) {
    places.push_back(place);
  }
}

// The module beside `file` (an executable or a shared object), and in the
// library folder of the prefix whose bin/ holds it.
void AddBeside(const fs::path& file, std::vector<fs::path>& places) {
  if (!file.is_absolute()) return;
  const fs::path folder = file.parent_path();
  AddPlace(folder / kModuleFile, places);
  AddPlace(folder.parent_path() / "lib" / kModuleFile, places);
  AddPlace(folder.parent_path() / GRIDMESH_INSTALL_LIBDIR / kModuleFile, places);
}

// The plug-in this process loaded, if any: the package installs the module
// beside it, wherever the package went.
fs::path LoadedPlugin() {
  fs::path plugin;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        if (info->dlpi_name == nullptr) return 0;
        const fs::path name(info->dlpi_name);
        if (name.filename() != "libgridmesh.so") return 0;
        *static_cast<fs::path*>(data) = name;
        return 1;
      },
      &plugin);
  return plugin;
}

std::vector<fs::path> ModulePlaces() {
  std::vector<fs::path> places;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ModulePlaces), &info) != 0 && info.dli_fname != nullptr) {
    AddBeside(info.dli_fname, places);
  }
  std::error_code ec;
  AddBeside(fs::read_symlink("/proc/self/exe", ec), places);
  AddBeside(LoadedPlugin(), places);
#ifdef GRIDMESH_BUILT_GDAL_MODULE
  AddPlace(GRIDMESH_BUILT_GDAL_MODULE, places);
#endif
#ifdef GRIDMESH_INSTALLED_GDAL_MODULE
  AddPlace(GRIDMESH_INSTALLED_GDAL_MODULE, places);
#endif
  return places;
}

// The module's object, or null when `handle` is a module of another build.
GdalModule* Enter(void* handle) {
  const auto entry =
      reinterpret_cast<decltype(&GridMeshGdalModule)>(dlsym(handle, GRIDMESH_GDAL_MODULE_EXPORT));
  return entry != nullptr ? entry(GRIDMESH_VERSION_TEXT, kGdalModuleInterface) : nullptr;
}

std::string LoadFailure() {
  const char* error = dlerror();
  return error != nullptr ? OneLine(error) : "no reason given";
}

GdalModule* LoadModule(const std::string& purpose) {
  const std::string needed = "GDAL is needed " + purpose + ", and ";
  const char* env = std::getenv("GRIDMESH_GDAL_MODULE");
  const bool named = env != nullptr && *env != '\0';
  std::error_code ec;
  if (named && !fs::is_regular_file(env, ec)) {
    throw InputError(needed + "GRIDMESH_GDAL_MODULE names " + Quoted(env) +
                     ", which is not a file; set it to the path of " + kModuleFile +
                     ", or unset it");
  }
  std::string tried;
  // A relative path names a file from here: dlopen() would search the
  // library path for a bare name.
  for (const fs::path& place :
       named ? std::vector<fs::path>{fs::absolute(env, ec)} : ModulePlaces()) {
    if (!fs::is_regular_file(place, ec)) {
      tried += (tried.empty() ? "" : ", ") + place.string();
      continue;
    }
    void* handle = dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      throw InputError(needed + "its module " + place.string() + " does not load (" +
                       LoadFailure() +
                       "); install GDAL's shared library, or reinstall gridmesh whole");
    }
    if (GdalModule* module = Enter(handle)) return module;
    dlclose(handle);
    tried += (tried.empty() ? "" : ", ") + place.string() + " (of another build)";
  }
  // The dynamic loader's own search: LD_LIBRARY_PATH, the caller's run
  // path, the system's library folders.
  if (!named) {
    if (void* handle = dlopen(kModuleFile, RTLD_NOW | RTLD_LOCAL)) {
      if (GdalModule* module = Enter(handle)) return module;
      dlclose(handle);
    }
  }
  throw InputError(needed + "its module " + kModuleFile + " is not found (looked at " + tried +
                   " and on the library path); reinstall gridmesh whole, or set "
                   "GRIDMESH_GDAL_MODULE to the module's path");
}

}  // namespace

GdalModule& Gdal(const std::string& purpose) {
  static std::mutex mutex;
  static GdalModule* module = nullptr;
  const std::lock_guard lock(mutex);
  if (module == nullptr) module = LoadModule(purpose);
  return *module;
}

HeightField ReadGdalHeights(const std::filesystem::path& path, const InputOptions& options) {
  std::optional<HeightField> field =
      Gdal("to read " + Quoted(path.string())).ReadHeights(path, options);
  if (!field) return ReadRenamedHgt(path, options);
  return std::move(*field);
}

std::unique_ptr<DemSource> OpenGdalWindows(const std::filesystem::path& path,
                                           const InputOptions& options) {
  return Gdal("to read " + Quoted(path.string())).OpenWindows(path, options);
}

std::vector<std::filesystem::path> GdalDatasetFiles(const std::filesystem::path& path) {
  return Gdal("to read " + Quoted(path.string())).DatasetFiles(path);
}

}  // namespace gridmesh::terrain

#ifdef __SANITIZE_ADDRESS__
// The thread-local storage of a dlopen()ed library (this module's, GDAL's) is
// dynamic, and GCC 12's sanitizer runtime takes a block of it for one with a
// glibc 2.19 header whenever it happens to start 16 bytes into a page: reading
// that header, LeakSanitizer's scan at exit crashes ("Tracer caught signal
// 11"). Not intercepting __tls_get_addr leaves those blocks out of the scan.
// Default options of the program: ASAN_OPTIONS still overrides them.
extern "C" const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}
#endif
