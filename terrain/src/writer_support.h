// Pieces the file writers share: buffered output to a stream, the generator
// name the files carry.
#pragma once

#include <charconv>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace gridmesh::terrain {

inline constexpr const char* kGenerator = "gridmesh " GRIDMESH_VERSION_TEXT;

// Collects output in a buffer and hands it to the stream in large pieces;
// throws std::runtime_error as soon as the stream fails.
class ChunkedWriter {
 public:
  explicit ChunkedWriter(std::ostream& out) : out_(out) {}

  void Bytes(const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    written_ += size;
    if (size >= kChunk) {  // large blocks go straight from the caller's memory
      Flush();
      out_.write(p, static_cast<std::streamsize>(size));
      Check();
      return;
    }
    if (buffer_.capacity() == 0) buffer_.reserve(kChunk + 256);
    buffer_.insert(buffer_.end(), p, p + size);
    if (buffer_.size() >= kChunk) Flush();
  }
  template <typename T>
  void Value(const T& value) {
    Bytes(&value, sizeof value);
  }
  void Text(std::string_view text) { Bytes(text.data(), text.size()); }
  void Int(int64_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    Bytes(digits, static_cast<size_t>(result.ptr - digits));
  }
  void Flush() {
    out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
    Check();
  }
  // Bytes handed over so far, buffered ones included.
  uint64_t written() const { return written_; }

 private:
  void Check() {
    if (!out_) throw std::runtime_error("writing the mesh file failed (disk full?)");
  }
  static constexpr size_t kChunk = size_t{1} << 20;
  std::ostream& out_;
  std::vector<char> buffer_;
  uint64_t written_ = 0;
};

}  // namespace gridmesh::terrain
