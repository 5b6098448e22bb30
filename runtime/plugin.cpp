// Loading the plug-in and preparing it once per process.
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

#include "host.h"
#include "loader.h"

// The install's library folder, relative to its prefix ("lib", "lib64", "lib/x86_64-linux-gnu").
#ifndef GRIDMESH_INSTALL_LIBDIR
#define GRIDMESH_INSTALL_LIBDIR "lib"
#endif

namespace gridmesh::runtime {

namespace {

struct Loaded {
  void* native;
  std::shared_ptr<const Plugin> plugin;
};

// Libraries prepared in this process. The library's host table is process-global, so each
// library is initialised once, under this lock, and kept loaded for good.
std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<Loaded>& Registry() {
  static std::vector<Loaded> loaded;
  return loaded;
}

}  // namespace

std::shared_ptr<const Plugin> Plugin::Load(const std::filesystem::path& path) {
  std::string error;
  const loader::Library library = loader::Open(path, error);
  if (!library) {
    throw LoadError("cannot load the gridmesh plug-in " + path.string() + ": " + error +
                    ". Check the path, or set GRIDMESH_PLUGIN to the plug-in's file.");
  }

  std::lock_guard lock(RegistryMutex());
  for (const Loaded& loaded : Registry()) {
    if (loaded.native == library.native) return loaded.plugin;
  }

  const char* names[] = {GRIDMESH_EXPORT_INITIALIZE, GRIDMESH_EXPORT_INITIALIZE_EXTERNALS,
                         GRIDMESH_EXPORT_INITIALIZE_STATICS, GRIDMESH_EXPORT_SETUP_EXTRA,
                         GRIDMESH_JOB_ENTRY_NAME};
  void* entries[5] = {};
  for (int i = 0; i < 5; ++i) {
    entries[i] = loader::Symbol(library, names[i], error);
    if (entries[i] == nullptr) {
      throw LoadError(path.string() + " is not a gridmesh plug-in: it exports no \"" + names[i] +
                      "\" (" + error + "). Point GRIDMESH_PLUGIN at libgridmesh.so.");
    }
  }

  // The host's calling order: initialise with the resolver, then hand over the chain head.
  reinterpret_cast<GridMeshInitializeFn>(entries[0])(&detail::ResolveHostOperation);
  reinterpret_cast<GridMeshSetupExtraFn>(entries[3])(detail::ChainHeadFunction());

  auto plugin = std::make_shared<const Plugin>(Token{}, path,
                                               reinterpret_cast<GridMeshJobEntryFn>(entries[4]));
  Registry().push_back({library.native, plugin});
  return plugin;
}

std::filesystem::path detail::FindPlugin(const std::filesystem::path& packagePlugin) {
  if (const char* env = std::getenv("GRIDMESH_PLUGIN"); env != nullptr && *env != '\0') {
    std::filesystem::path path(env);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
      throw LoadError("GRIDMESH_PLUGIN names " + path.string() +
                      ", which is not a file. Set it to the path of libgridmesh.so.");
    }
    return path;
  }
  std::vector<std::filesystem::path> candidates;
  if (auto exe = loader::ExecutablePath(); !exe.empty()) {
    candidates.push_back(exe.parent_path() / loader::kPluginFileName);
    // An installed executable: bin/ of the prefix whose library folder holds the plug-in.
    const std::filesystem::path prefix = exe.parent_path().parent_path();
    candidates.push_back(prefix / "lib" / loader::kPluginFileName);
    if (std::string_view(GRIDMESH_INSTALL_LIBDIR) != "lib") {
      candidates.push_back(prefix / GRIDMESH_INSTALL_LIBDIR / loader::kPluginFileName);
    }
  }
  if (!packagePlugin.empty()) candidates.push_back(packagePlugin);
  std::string tried;
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    tried += (tried.empty() ? "" : ", ") + candidate.string();
  }
  throw LoadError("cannot find the gridmesh plug-in (looked at " +
                  (tried.empty() ? std::string("nothing") : tried) +
                  "). Set GRIDMESH_PLUGIN to the path of libgridmesh.so.");
}

}  // namespace gridmesh::runtime
