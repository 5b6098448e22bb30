// A folder of tile files that appears under its name only when complete.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

namespace gridmesh::terrain {

// Throws InputError when `folder` cannot take the tiles: its parent is
// missing, or it exists and is not an empty folder.
void CheckTileFolder(const std::filesystem::path& folder);

// Creates a temporary folder beside `target` on construction (throwing
// InputError when its parent does not take it); Commit() renames it onto the
// target, which must be missing or an empty folder (CheckTileFolder). Without
// Commit() the destructor removes it and its files, and so does an
// interrupting SIGINT, SIGTERM or SIGHUP before the process ends.
class TileFolder {
 public:
  explicit TileFolder(const std::filesystem::path& target);
  ~TileFolder();
  TileFolder(const TileFolder&) = delete;
  TileFolder& operator=(const TileFolder&) = delete;

  // Writes file `name` of the folder with `write`; throws when the stream fails.
  void Write(const std::string& name, const std::function<void(std::ostream&)>& write);
  void Commit();

 private:
  std::filesystem::path target_, temporary_;
  bool committed_ = false;
  int slot_ = -1;  // in the list of outputs an interrupt removes
};

}  // namespace gridmesh::terrain
