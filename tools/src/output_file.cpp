/*
 * Writes a file under a temporary name and gives it its real name only when complete. The
 * constructor creates and opens the temporary file, the caller fills the stream, and Commit
 * renames it onto the target. Without a successful Commit the destructor deletes it, leaving an
 * existing target untouched.
 */
#include "gridmesh_tools/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "gridmesh_tools/height_field.h"

namespace gridmesh::tools {

OutputFile::OutputFile(std::filesystem::path target) : target_(std::move(target)) {
  std::filesystem::path folder = target_.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  if (std::filesystem::is_directory(target_, ec)) {
    throw InputError("'" + target_.string() + "' is a folder; give a file name to write");
  }
  // A hidden name in the target's own folder, so the rename stays on one file system.
  std::string hidden = ".";
  hidden += target_.filename().string();
  hidden += ".tmp-XXXXXX";
  const std::string pattern = (folder / hidden).string();
  // mkstemp overwrites the six X characters in place, so it needs a writable, null-terminated
  // copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    throw InputError("cannot create '" + target_.string() + "' (" + std::strerror(errno) +
                     "); check that the folder '" + folder.string() + "' exists and is writable");
  }
  // mkstemp makes the file 0600; give it the permissions a new file would get.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  close(fd);
  temporary_ = name.data();
  stream_.open(temporary_, std::ios::binary | std::ios::trunc);
  if (!stream_) {
    // A constructor that throws gets no destructor call, so the file is removed here.
    std::filesystem::remove(temporary_, ec);
    throw InputError("cannot write '" + target_.string() + "'; check the folder is writable");
  }
}

OutputFile::~OutputFile() {
  if (!committed_) {
    stream_.close();
    std::error_code ec;
    std::filesystem::remove(temporary_, ec);
  }
}

void OutputFile::Commit() {
  stream_.flush();
  stream_.close();
  // Checked after the close, which may write the last buffered bytes and fail.
  if (stream_.fail()) {
    throw std::runtime_error("writing '" + target_.string() + "' failed (disk full?)");
  }
  std::error_code ec;
  std::filesystem::rename(temporary_, target_, ec);
  if (ec) {
    throw std::runtime_error("cannot move the finished file onto '" + target_.string() + "' (" +
                             ec.message() + ")");
  }
  committed_ = true;
}

}  // namespace gridmesh::tools
