// Pieces the mesh file writers share: buffered output to a stream, progress,
// text formatted in parallel, the files' axes and the generator name.
#pragma once

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "gridmesh/terrain/height_field.h"
#include "gridmesh/terrain/mesh_writers.h"

// The binary formats are little-endian, written straight from memory.
static_assert(std::endian::native == std::endian::little,
              "the writers assume a little-endian host");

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

// Calls f(a, b, c) for every triangle that the file keeps.
template <typename F>
void ForEachKeptTriangle(std::span<const int32_t> t, F&& f) {
  for (size_t i = 0; i + 2 < t.size(); i += 3) {
    if (!IsDegenerate(t[i], t[i + 1], t[i + 2])) f(t[i], t[i + 1], t[i + 2]);
  }
}

// Texture coordinates in OBJ and PLY put v = 0 at the bottom of the picture;
// the job's v (and glTF's) is 0 at the first row, so those files get 1 - v.
inline float BottomUpV(float v) {
  return 1.0f - v;
}

// (x, y, z) in the file's axes. For z up, 0 - z rather than -z, so that a
// zero stays +0.
inline GridMeshFloat3 Axes(const GridMeshFloat3& v, UpAxis up) {
  if (up == UpAxis::kY) return v;
  return {v.x, 0.0f - v.z, v.y};
}

// A vertex position as the file holds it: the placement's offset
// subtracted, then turned to the file's axes.
inline GridMeshFloat3 Position(const GridMeshFloat3& v, const MeshData& mesh) {
  const GridMeshFloat3& o = mesh.placement.offset;
  return Axes({v.x - o.x, v.y - o.y, v.z - o.z}, mesh.up);
}

inline const char* UpName(UpAxis up) {
  return up == UpAxis::kY ? "y up" : "z up";
}

// The text formats' comment line: who wrote the file, of what, which way up.
inline std::string Comment(const MeshData& mesh) {
  return std::string(kGenerator) + ": " + mesh.description + ", " + UpName(mesh.up) +
         ", counter-clockwise faces seen from above";
}

inline void CheckFinite(const GridMeshFloat3& v) {
  if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z)) {
    throw InputError(
        "the mesh has a position or normal that is not a finite number; use a smaller --scale "
        "or --exaggerate");
  }
}

// Reports writing progress: `total` units, told every few percent.
class Progress {
 public:
  Progress(const MeshData& mesh, int64_t total)
      : mesh_(mesh), total_(std::max<int64_t>(1, total)) {}
  void Add(int64_t units) {
    done_ += units;
    if (mesh_.progress && (done_ - told_) * 64 >= total_) {
      told_ = done_;
      mesh_.progress(std::min(1.0, static_cast<double>(done_) / static_cast<double>(total_)));
    }
  }

 private:
  const MeshData& mesh_;
  int64_t total_;
  int64_t done_ = 0;
  int64_t told_ = 0;
};

inline int64_t VertexCount(const MeshData& mesh) {
  int64_t n = 0;
  for (const MeshPart& p : mesh.parts) n += static_cast<int64_t>(p.vertices.size());
  return n;
}

// Formats `count` items as text in blocks on the mesh's loop, in waves of one
// block per worker, and writes the blocks in order: each wave is written (by
// one more index of the loop) while the next is being formatted.
// format(i, out) appends item i to `out`.
template <typename F>
void ParallelText(ChunkedWriter& w, Progress& progress, const ParallelLoop& loop, size_t count,
                  F&& format) {
  constexpr size_t kBlock = size_t{1} << 15;
  const auto workers = static_cast<size_t>(loop.workers());
  const size_t wave = kBlock * workers;
  std::vector<std::string> ready(workers), next(workers);
  // Blocks of the wave from `start` into `texts`; with `previous`, index 0
  // writes the wave before it.
  const auto run = [&](size_t start, std::vector<std::string>& texts, size_t previous) {
    const size_t blocks = std::min(workers, (count - std::min(count, start) + kBlock - 1) / kBlock);
    const bool writes = previous != SIZE_MAX;
    loop(static_cast<int64_t>(blocks + (writes ? 1 : 0)), [&](int64_t index, int) {
      if (writes && index == 0) {
        for (size_t k = 0; k < workers && previous + k * kBlock < count; ++k) w.Text(ready[k]);
        progress.Add(static_cast<int64_t>(std::min(count - previous, wave)));
        return;
      }
      const size_t k = static_cast<size_t>(index) - (writes ? 1 : 0);
      std::string& text = texts[k];
      text.clear();
      const size_t begin = start + k * kBlock;
      const size_t end = std::min(count, begin + kBlock);
      for (size_t i = begin; i < end; ++i) format(i, text);
    });
  };
  if (count == 0) return;
  run(0, ready, SIZE_MAX);
  for (size_t start = 0; start < count; start += wave) {
    run(start + wave, next, start);
    ready.swap(next);
  }
}

}  // namespace gridmesh::terrain
