// Fixtures shared by the tool tests: scratch folders, meshes laid out as the
// job lays them out, and a PNG reader and writer of their own (plain libpng),
// independent of the tool's code.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "gridmesh/gridmesh.h"
#include "gridmesh/terrain/mesh_writers.h"
#include "gridmesh/terrain/parallel.h"

namespace gridmesh::terrain::testing {

// A loop on `threads` threads of its own, each taking the next index as it
// finishes one, for tests that need parallel runs without a runtime.
ParallelLoop ThreadLoop(int threads);

// A fresh folder under the system's temporary folder, removed afterwards.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Names of the files in the folder, hidden ones included.
  std::set<std::string> Files() const;

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::filesystem::path& path, std::span<const uint8_t> bytes);
std::vector<uint8_t> ReadFile(const std::filesystem::path& path);
// Every file under `folder` by its relative name, with its bytes.
std::map<std::string, std::vector<uint8_t>> FolderBytes(const std::filesystem::path& folder);

// The four buffers of a job's output over a width x depth grid, with the
// triangle slots of the quads in `dropped` holding six zeros.
struct MeshBuffers {
  int32_t width = 0;
  int32_t depth = 0;
  std::vector<GridMeshFloat3> vertices;
  std::vector<GridMeshFloat2> uvs;
  std::vector<GridMeshFloat3> normals;
  std::vector<int32_t> triangles;
  MeshView View() const { return {width, depth, vertices, uvs, normals, triangles}; }
  // The triangles a file keeps, three indices each, in buffer order.
  std::vector<int32_t> KeptTriangles() const;
};

// Heights from `height(x, z)`, positions (x, h, z) times scale, uvs
// (x / width, z / depth), unit normals tilted by the grid position.
MeshBuffers MakeMesh(int32_t width, int32_t depth, const std::function<float(int, int)>& height,
                     const std::set<int32_t>& dropped = {}, GridMeshFloat3 scale = {1, 1, 1});

template <typename T>
bool SameBits(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}
inline bool SameBits(float a, float b) {
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

template <typename T>
T Load(const std::string& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

template <typename T>
std::string AsBytes(const std::vector<T>& values) {
  return {reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T)};
}

// A GLB reader over nlohmann::json: the header, both chunks, and the
// accessors resolved to bytes of the binary chunk. Checks with gtest.
struct Glb {
  nlohmann::json gltf;
  std::string bin;

  explicit Glb(const std::string& file);
  // The bytes of accessor `index`, checked for its type and count.
  std::string Accessor(int index, int componentType, const std::string& type, size_t count,
                       size_t elementBytes) const;
};

// Runs the Khronos glTF validator on a file (tools/node/validate.js under
// Node) and returns its report; fails the test, saying what to install, when
// Node or the validator is missing.
nlohmann::json ValidateGltf(const std::filesystem::path& file);

// What a program run by RunInFolder did: its exit status (-1 when it did
// not exit) and what it wrote to stderr.
struct ToolRun {
  int status = -1;
  std::string err;
};
// Runs `program` with `args` (shell words, quoted as needed) in `folder`,
// its stdout dropped.
ToolRun RunInFolder(const ScratchFolder& folder, const std::string& program,
                    const std::string& args);

// Grayscale PNG with the given samples (8 or 16 bits), row 0 first.
std::vector<uint8_t> EncodeGrayPng(int32_t width, int32_t height, int bitDepth,
                                   std::span<const uint16_t> samples, bool interlaced = false);
// 8-bit RGB PNG, every pixel (r, g, b).
std::vector<uint8_t> EncodeRgbPng(int32_t width, int32_t height, uint8_t r, uint8_t g, uint8_t b);

// A raster written with GDAL's own API: `driver` ("GTiff", "AAIGrid", ...)
// made from an in-memory dataset of `samples` (row 0 first) stored as
// `type`, with the geotransform, a CRS from its EPSG code (0: none) and a
// nodata value when given.
struct RasterFixture {
  int width = 0;
  int depth = 0;
  std::vector<double> samples;
  int type = 0;                      // GDALDataType
  std::vector<double> geotransform;  // six numbers, or empty
  int epsg = 0;
  std::string wkt;  // the CRS as WKT, when no epsg
  std::optional<double> nodata;
  std::optional<double> scale;
  std::optional<double> offset;
  std::vector<double> second;    // a second band, of the same type; or empty
  int secondInterpretation = 6;  // GDALColorInterp of the second band: GCI_AlphaBand
  std::string unit;              // the band's unit type, or empty
};
void WriteRaster(const std::filesystem::path& path, const char* driver,
                 const RasterFixture& raster);

// A PNG whose header claims width x height 8-bit gray pixels but which holds
// one small IDAT chunk.
std::vector<uint8_t> PngClaimingSize(uint32_t width, uint32_t height);

struct DecodedPng {
  int32_t width = 0;
  int32_t height = 0;
  int bitDepth = 0;
  int colorType = 0;
  int channels = 0;
  std::vector<uint8_t> pixels;  // as stored, rows packed
};
DecodedPng DecodePngFile(const std::filesystem::path& path);

}  // namespace gridmesh::terrain::testing
