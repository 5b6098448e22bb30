// A folder of output files that appears under its name only when complete.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <span>

namespace gridmesh::terrain {

// Files are written into a hidden folder beside `target` (".NAME.gridmesh-
// XXXXXX"), which Commit() renames onto the target; without Commit() the
// destructor removes it. The target must not exist or be an empty folder
// (CheckTileFolder's test, InputError otherwise). An interrupting SIGINT,
// SIGTERM or SIGHUP removes the hidden folder's own files; the files of its
// subfolders then stay under the hidden name.
class OutputFolder {
 public:
  explicit OutputFolder(std::filesystem::path target);
  ~OutputFolder();
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;

  // Creates `relative` (and its parents) inside the folder.
  void MakeFolder(const std::filesystem::path& relative);
  // Writes a file at `relative`; its folder must exist. Safe to call from
  // several threads at once for different files.
  void Write(const std::filesystem::path& relative, std::span<const uint8_t> bytes);
  void Write(const std::filesystem::path& relative,
             const std::function<void(std::ostream&)>& write);
  void Commit();

 private:
  std::filesystem::path target_, temporary_;
  bool committed_ = false;
  int slot_ = -1;  // in the list of outputs an interrupt removes
};

}  // namespace gridmesh::terrain
