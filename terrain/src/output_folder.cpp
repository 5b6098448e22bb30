/*
 * Collects output in a hidden temporary folder beside the target and moves it into place with one
 * rename in Commit. Paths given to MakeFolder and Write are relative to that temporary folder, and
 * a file's parent folder must exist before Write opens it. Destruction without a Commit deletes
 * everything written so far.
 */
#include "gridmesh/terrain/output_folder.h"

#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "gridmesh/terrain/height_field.h"
#include "gridmesh/terrain/light_mesh.h"
#include "gridmesh/terrain/output_file.h"

namespace gridmesh::terrain {

namespace fs = std::filesystem;

OutputFolder::OutputFolder(fs::path target) : target_(std::move(target)) {
  CheckTileFolder(target_);
  // A bare name such as "tiles" has an empty parent path, so "." stands in. For "out/tiles" the
  // template becomes "out/.tiles.gridmesh-XXXXXX".
  const fs::path parent = target_.parent_path().empty() ? fs::path(".") : target_.parent_path();
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "." + string.
  std::string name = ".";
  name += target_.filename().string();
  name += ".gridmesh-XXXXXX";
  temporary_ = CreateListedFolder((parent / name).string(), slot_);
  if (temporary_.empty()) {
    throw InputError("cannot create a folder beside '" + target_.string() +
                     "'; check that its parent folder is writable");
  }
}

OutputFolder::~OutputFolder() {
  if (committed_) return;
  std::error_code ec;
  fs::remove_all(temporary_, ec);
  UnlistTemporary(slot_);
}

void OutputFolder::MakeFolder(const fs::path& relative) {
  fs::create_directories(temporary_ / relative);
}

void OutputFolder::Write(const fs::path& relative, std::span<const uint8_t> bytes) {
  Write(relative, [&](std::ostream& out) {
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  });
}

void OutputFolder::Write(const fs::path& relative,
                         const std::function<void(std::ostream&)>& write) {
  std::ofstream out(temporary_ / relative, std::ios::binary);
  write(out);
  // Without this flush a full disk could first show in the stream's destructor, which reports
  // nothing. A failed open also ends in the throw below.
  out.flush();
  if (!out) {
    throw std::runtime_error("writing " + (target_ / relative).string() + " failed (disk full?)");
  }
}

void OutputFolder::Commit() {
  std::error_code ec;
  if (fs::is_directory(target_)) fs::remove(target_, ec);  // empty, as checked before
  fs::rename(temporary_, target_);
  // Set after the rename, so that if it throws the destructor still removes the temporary folder.
  committed_ = true;
  UnlistTemporary(slot_);
}

}  // namespace gridmesh::terrain
