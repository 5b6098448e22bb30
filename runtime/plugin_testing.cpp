// The testing hooks that load and prepare plug-ins outside Plugin::Load's once-per-process rule.
#include <gridmesh/runtime_testing.h>

#include "host.h"
#include "loader.h"

namespace gridmesh::runtime::testing {
namespace {

// The library is never closed here, so the returned address stays valid after the local handle is
// gone.
void* Entry(const std::filesystem::path& path, const char* name) {
  std::string error;
  const loader::Library library = loader::Open(path, error);
  if (!library) throw LoadError("cannot load " + path.string() + ": " + error);
  void* entry = loader::Symbol(library, name, error);
  if (entry == nullptr) throw LoadError(path.string() + " exports no \"" + name + "\": " + error);
  return entry;
}

}  // namespace

// Runs neither the initialiser nor the chain-head setup, and leaves the registry alone, so a later
// Plugin::Load of the same file still prepares it.
std::shared_ptr<const Plugin> LoadUnprepared(const std::filesystem::path& path) {
  auto entry = reinterpret_cast<GridMeshJobEntryFn>(Entry(path, GRIDMESH_JOB_ENTRY_NAME));
  return std::make_shared<const Plugin>(Plugin::Token{}, path, entry);
}

// Repeats Plugin::Load's two preparation calls in the same order, resolver first, on a library
// that may already be prepared.
void Reprepare(const Plugin& plugin) {
  reinterpret_cast<GridMeshInitializeFn>(Entry(plugin.path(), GRIDMESH_EXPORT_INITIALIZE))(
      &detail::ResolveHostOperation);
  reinterpret_cast<GridMeshSetupExtraFn>(Entry(plugin.path(), GRIDMESH_EXPORT_SETUP_EXTRA))(
      detail::ChainHeadFunction());
}

}  // namespace gridmesh::runtime::testing
