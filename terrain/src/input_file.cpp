// The bytes of input files.
#include <cerrno>
#include <cstring>
#include <system_error>

#include "gridmesh/terrain/text.h"
#include "readers.h"

namespace gridmesh::terrain {

// Refuses folders, pipes, sockets and character devices before they are opened, since opening a
// FIFO can block until something writes to it. A missing path passes, so that the open in
// OpenInput fails and gives the system's reason.
void CheckReadableFile(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Follows symbolic links, so a link to a folder is refused as a folder. With an error code
  // passed, a failed query shows up in the type instead of throwing.
  const fs::file_type type = fs::status(path, ec).type();
  const char* kind = nullptr;
  switch (type) {
    case fs::file_type::directory:
      throw InputError(Quoted(path.string()) + ": is a folder; give a heightmap file");
    case fs::file_type::fifo:
      kind = "a named pipe (FIFO)";
      break;
    case fs::file_type::socket:
      kind = "a socket";
      break;
    case fs::file_type::character:
      kind = "a character device";
      break;
    case fs::file_type::regular:
    case fs::file_type::block:
    case fs::file_type::not_found:
    case fs::file_type::none:
      return;
    default:
      kind = "an unknown kind of file";
      break;
  }
  throw InputError(Quoted(path.string()) + ": is " + kind +
                   ", not a regular file; save what it carries to a file and give that");
}

std::ifstream OpenInput(const std::filesystem::path& path) {
  CheckReadableFile(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw InputError(Quoted(path.string()) + ": cannot open it (" + std::strerror(errno) +
                     "); check the path and its permissions");
  }
  return in;
}

// Returns at most the first 16 bytes. A 5-byte file gives 5 and an empty one none, so code testing
// the head must check its length.
std::vector<uint8_t> ReadHead(const std::filesystem::path& path) {
  std::ifstream in = OpenInput(path);
  std::vector<uint8_t> head(16);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  return head;
}

std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in = OpenInput(path);
  std::vector<uint8_t> bytes;
  in.seekg(0, std::ios::end);
  const auto length = in.tellg();
  in.seekg(0, std::ios::beg);
  // tellg gives -1 on failure, which must not become a huge unsigned size; the stream check below
  // then throws. An empty file skips the read and returns no bytes. A short read also fails the
  // stream, so partial content is never returned.
  if (length > 0) {
    bytes.resize(static_cast<size_t>(length));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  if (!in) {
    throw InputError(Quoted(path.string()) + ": cannot read it (" + std::strerror(errno) +
                     "); check the file");
  }
  return bytes;
}

}  // namespace gridmesh::terrain
