// The one glTF 2.0 binary (.glb) container that every mesh file goes
// through: the dense grid, the light mesh and the tiles.
//
// The builder lays out the JSON chunk: meshes of primitives, each primitive
// with POSITION (with min/max), NORMAL, TEXCOORD_0 and, when it has
// triangles, 32-bit indices, and one scene of nodes. The caller then streams
// the binary chunk itself, for each primitive in the order added: positions,
// normals, texture coordinates (12, 12 and 8 bytes a vertex, or 8, 8 and 4
// quantized) and indices (4 bytes each), so every section stays a multiple
// of 4 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "writer_support.h"

namespace gridmesh::terrain {

struct GlbPrimitive {
  size_t vertices = 0;
  size_t indices = 0;                         // three per triangle; none: the points alone
  std::array<float, 3> minimum{}, maximum{};  // of the positions (as stored)
  // KHR_mesh_quantization: positions as unsigned shorts (x, y, z, one of
  // padding: 8 bytes a vertex), normals as normalized shorts (likewise 8),
  // texture coordinates as normalized unsigned shorts (4); the node's
  // translation and scale place the positions.
  bool quantized = false;
  // EXT_meshopt_compression: the bytes of each part as meshopt encoded it
  // (positions, normals, texture coordinates: ATTRIBUTES; indices:
  // TRIANGLES), each then padded to 4 bytes in the binary chunk; zeros: not
  // compressed. The views then lie in a fallback buffer without data.
  std::array<size_t, 4> compressed{};
};

// Bytes of padding after `size` bytes to the next multiple of 4.
inline size_t GlbPadding(size_t size) {
  return (4 - size % 4) % 4;
}

// Every length in a .glb is 32-bit: the whole file, headers and padding
// included, must fit.
inline constexpr uint64_t kGlbMaxBytes = std::numeric_limits<uint32_t>::max();

class GlbBuilder {
 public:
  // `limit`: the largest file to write; smaller only to test the check.
  explicit GlbBuilder(uint64_t limit = kGlbMaxBytes);

  // A mesh to add primitives to; returns its index.
  size_t AddMesh(std::string_view name);
  void AddPrimitive(size_t mesh, const GlbPrimitive& primitive);
  // A node of the scene that shows `mesh`.
  void AddNode(std::string_view name, size_t mesh);
  // The asset's extras (e.g. where the mesh lies); none when null.
  void SetExtras(nlohmann::json extras) { extras_ = std::move(extras); }
  // ... placed at `translation` (its positions relative to that point).
  void AddNode(std::string_view name, size_t mesh, const std::array<double, 3>& translation);
  // ... and scaled by `scale` (quantized positions).
  void AddNode(std::string_view name, size_t mesh, const std::array<double, 3>& translation,
               const std::array<double, 3>& scale);

  // Bytes of the binary chunk the primitives added so far need.
  uint64_t binaryBytes() const { return offset_; }

  // Writes the file header, the JSON chunk and the binary chunk's header.
  // Throws InputError "<subject> needs a .glb file of N bytes, ...; <advice>"
  // when the file would exceed the limit, before writing anything.
  void WriteHead(ChunkedWriter& out, std::string_view subject, std::string_view advice) const;
  // Checks that the caller wrote the binary chunk whole, then flushes.
  void Finish(ChunkedWriter& out) const;

 private:
  size_t AddView(size_t bytes, int target, size_t stride = 0, size_t compressed = 0,
                 size_t count = 0, const char* mode = nullptr);
  size_t AddAccessor(size_t view, int componentType, size_t count, const char* type,
                     bool normalized = false);

  uint64_t limit_;
  nlohmann::json meshes_ = nlohmann::json::array();
  nlohmann::json nodes_ = nlohmann::json::array();
  nlohmann::json views_ = nlohmann::json::array();
  nlohmann::json accessors_ = nlohmann::json::array();
  nlohmann::json extras_;
  size_t offset_ = 0;
  bool quantized_ = false;          // a primitive needs KHR_mesh_quantization
  size_t fallbackBytes_ = 0;        // of the views compressed with meshopt
  mutable uint64_t fileBytes_ = 0;  // known once the head is written
};

}  // namespace gridmesh::terrain
