// An output file that appears under its name only when it is complete.
#pragma once

#include <filesystem>
#include <fstream>

namespace gridmesh::tools {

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

}  // namespace gridmesh::tools
