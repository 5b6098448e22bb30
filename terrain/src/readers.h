// What the readers share: the bytes of input files, and the parts of the
// format table that a reader's own refusals name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gridmesh/terrain/dem_source.h"
#include "gridmesh/terrain/inputs.h"

namespace gridmesh::terrain {

// Throws InputError naming `path` unless it is a regular file or a block
// device: a folder, a FIFO, a socket or a terminal is refused before it is
// opened (opening a FIFO waits for a writer; reading it, GDAL and the
// readers would each want it whole). A path that does not exist passes, for
// the open to say so.
void CheckReadableFile(const std::filesystem::path& path);

// An input file opened for reading; throws InputError naming it for a
// folder or a file that cannot be opened.
std::ifstream OpenInput(const std::filesystem::path& path);

// The first 16 bytes of a file (fewer if it is shorter), enough for the
// signatures.
std::vector<uint8_t> ReadHead(const std::filesystem::path& path);

inline uint16_t LoadU16(const uint8_t* p, ByteOrder order) {
  return order == ByteOrder::kLittle ? static_cast<uint16_t>(p[0] | (p[1] << 8))
                                     : static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t LoadU32(const uint8_t* p, ByteOrder order) {
  if (order == ByteOrder::kLittle) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
  }
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Hands a reader's fractions read to InputOptions::progress: one call at a
// time, from any thread, each larger than the last.
class ReadProgress {
 public:
  explicit ReadProgress(const InputOptions& options) : report_(options.progress) {}
  ReadProgress(const ReadProgress&) = delete;
  ReadProgress& operator=(const ReadProgress&) = delete;

  void operator()(double fraction) {
    if (!report_) return;
    const std::lock_guard lock(mutex_);
    if (!(fraction > last_)) return;
    last_ = fraction;
    report_(fraction);
  }

 private:
  const std::function<void(double)>& report_;
  std::mutex mutex_;
  double last_ = 0.0;
};

// A picture's heights (HeightFieldFromImage), named after its format's row.
HeightField PictureHeights(const GrayImage& image, InputFormat format);

// The options of `format`'s row as a phrase: "--window, --resample and --step".
std::string OptionPhrase(InputFormat format);

// Whether `options` gives any of the options of `format`'s row.
bool GivesOptionsOf(const InputOptions& options, InputFormat format);

// An SRTM tile under a name GDAL does not take (it wants N46E008.hgt): its
// samples without georeference, with a warning that says so. Refuses a
// length that is no SRTM tile, and the options that need GDAL.
// A GDAL raster read window by window (DemSource); null when it must be
// read whole (--resample, --step, or a renamed SRTM tile).
std::unique_ptr<DemSource> OpenGdalWindows(const std::filesystem::path& path,
                                           const InputOptions& options);

HeightField ReadRenamedHgt(const std::filesystem::path& path, const InputOptions& options);

}  // namespace gridmesh::terrain
