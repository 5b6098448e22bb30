/*
 * Throws InputError for an output folder whose parent is missing, or which exists and is not an
 * empty folder; it creates nothing.
 */
#include "gridmesh/terrain/tile_folder.h"

#include "gridmesh/terrain/height_field.h"

namespace gridmesh::terrain {

namespace fs = std::filesystem;

void CheckTileFolder(const fs::path& folder) {
  // A bare name has an empty parent path, which is_directory would reject; "." stands in.
  const fs::path parent = folder.parent_path().empty() ? fs::path(".") : folder.parent_path();
  if (!fs::is_directory(parent)) {
    throw InputError("-o '" + folder.string() + "': the folder '" + parent.string() +
                     "' does not exist; create it first");
  }
  if (fs::exists(folder) && !(fs::is_directory(folder) && fs::is_empty(folder))) {
    throw InputError("-o '" + folder.string() +
                     "' exists and is not an empty folder; name a new folder for the tiles");
  }
}

}  // namespace gridmesh::terrain
