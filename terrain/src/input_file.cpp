// The bytes of input files.
#include <cerrno>
#include <cstring>
#include <system_error>

#include "gridmesh/terrain/text.h"
#include "readers.h"

namespace gridmesh::terrain {

std::ifstream OpenInput(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    throw InputError(Quoted(path.string()) + ": is a folder; give a heightmap file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw InputError(Quoted(path.string()) + ": cannot open it (" + std::strerror(errno) +
                     "); check the path and its permissions");
  }
  return in;
}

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
