// An output file that appears under its name only when it is complete.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace gridmesh::terrain {

// Creates a temporary file next to `target` on construction (throwing
// InputError when the folder does not take it); Commit() flushes it and
// renames it onto the target. Without Commit() the destructor removes it, and
// so does an interrupting SIGINT, SIGTERM or SIGHUP before the process ends.
class OutputFile {
 public:
  explicit OutputFile(std::filesystem::path target);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  std::ostream& stream() { return stream_; }
  const std::filesystem::path& target() const { return target_; }
  void Commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  std::ofstream stream_;
  bool committed_ = false;
  int slot_ = -1;  // in the list of files an interrupt removes
};

// Creates a temporary folder from `pattern` (ending in XXXXXX) with mkdtemp,
// listed before it exists, so that an interrupting SIGINT, SIGTERM or SIGHUP
// removes it and the files in it (it must hold no folder). Returns its name,
// or an empty path (errno set) when it cannot be made. `slot` is its place in
// the list, -1 when the list was full and the folder goes unlisted.
std::filesystem::path CreateListedFolder(const std::string& pattern, int& slot);
// Takes entry `slot` (-1: none) off the list, once the folder is removed or
// renamed onto its target.
void UnlistTemporary(int slot);

}  // namespace gridmesh::terrain
