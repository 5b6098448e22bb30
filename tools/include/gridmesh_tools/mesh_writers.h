// Mesh files: glTF 2.0 binary (.glb), Wavefront OBJ, binary PLY, binary STL.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "gridmesh/gridmesh.h"

namespace gridmesh::tools {

// The job's four output buffers over a width x depth grid.
struct MeshView {
  int32_t width = 0;
  int32_t depth = 0;
  std::span<const GridMeshFloat3> vertices;
  std::span<const GridMeshFloat2> uvs;
  std::span<const GridMeshFloat3> normals;
  std::span<const int32_t> triangles;  // six per quad; a dropped quad holds six zeros
};

enum class MeshFormat { kGlb, kObj, kPly, kStl };

// By extension, case-insensitive; nullopt for an unknown one.
std::optional<MeshFormat> MeshFormatFromPath(const std::filesystem::path& path);
const char* MeshFormatName(MeshFormat format);

// A triangle with two equal indices: what a dropped quad leaves in the buffer.
inline bool IsDegenerate(int32_t a, int32_t b, int32_t c) {
  return a == b || b == c || a == c;
}

// Triangles the writers put in a file: all but the degenerate ones.
int64_t CountKeptTriangles(const MeshView& mesh);

// Each writer throws std::runtime_error when the stream fails and InputError
// when the mesh does not fit the format.
void WriteGlb(const MeshView& mesh, std::ostream& out);
void WriteObj(const MeshView& mesh, std::ostream& out);
void WritePly(const MeshView& mesh, std::ostream& out);
void WriteStl(const MeshView& mesh, std::ostream& out);
void WriteMesh(MeshFormat format, const MeshView& mesh, std::ostream& out);

}  // namespace gridmesh::tools
