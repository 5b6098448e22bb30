#include "gridmesh/terrain/tile_folder.h"

#include <fstream>
#include <stdexcept>
#include <system_error>

#include "gridmesh/terrain/height_field.h"
#include "gridmesh/terrain/output_file.h"

namespace gridmesh::terrain {

namespace fs = std::filesystem;

void CheckTileFolder(const fs::path& folder) {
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

TileFolder::TileFolder(const fs::path& target) : target_(target) {
  const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "." + string.
  std::string name = ".";
  name += target.filename().string();
  name += ".gridmesh-XXXXXX";
  temporary_ = CreateListedFolder((parent / name).string(), slot_);
  if (temporary_.empty()) {
    throw InputError("cannot create a folder beside '" + target.string() +
                     "'; check that its parent folder exists and is writable");
  }
}

TileFolder::~TileFolder() {
  if (!committed_) {
    std::error_code ec;
    fs::remove_all(temporary_, ec);
    UnlistTemporary(slot_);
  }
}

void TileFolder::Write(const std::string& name, const std::function<void(std::ostream&)>& write) {
  std::ofstream out(temporary_ / name, std::ios::binary);
  write(out);
  out.flush();
  if (!out)
    throw std::runtime_error("writing " + (target_ / name).string() + " failed (disk full?)");
}

void TileFolder::Commit() {
  std::error_code ec;
  if (fs::is_directory(target_)) fs::remove(target_, ec);  // empty, as checked before
  fs::rename(temporary_, target_);
  committed_ = true;
  UnlistTemporary(slot_);
}

}  // namespace gridmesh::terrain
