// Mesh files: glTF 2.0 binary (.glb), Wavefront OBJ, binary PLY, binary STL.
//
// Every format is one row of GRIDMESH_MESH_FORMATS and one writer function;
// the extension, the name, the default up axis and the --help line all come
// from that row.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "gridmesh/gridmesh.h"
#include "gridmesh/terrain/parallel.h"
#include "gridmesh/terrain/placement.h"

namespace gridmesh::terrain {

// The job's four output buffers over a width x depth grid.
struct MeshView {
  int32_t width = 0;
  int32_t depth = 0;
  std::span<const GridMeshFloat3> vertices;
  std::span<const GridMeshFloat2> uvs;
  std::span<const GridMeshFloat3> normals;
  std::span<const int32_t> triangles;  // six per quad; a dropped quad holds six zeros
};

// What the writers take: vertex attributes (y up, as the job makes them) and
// a triangle list that indexes them. The triangles need not come from a grid:
// any list of three indices per triangle into this part's vertices will do;
// triangles with two equal indices are left out of the files.
struct MeshPart {
  std::span<const GridMeshFloat3> vertices;
  std::span<const GridMeshFloat2> uvs;      // as many as vertices
  std::span<const GridMeshFloat3> normals;  // as many as vertices, unit length
  std::span<const int32_t> triangles;
};

// Buffers that a part views, for parts made from others (a closed base, a
// part with its unused vertices left out); Part() views them.
struct PartBuffers {
  std::vector<GridMeshFloat3> vertices;
  std::vector<GridMeshFloat2> uvs;
  std::vector<GridMeshFloat3> normals;
  std::vector<int32_t> triangles;
  MeshPart Part() const { return {vertices, uvs, normals, triangles}; }
};

// The vertical axis of a file. kY: the job's own axes. kZ: right-handed z up,
// the vertex (x, y, z) written as (x, -z, y), normals alike, so seen from
// above (looking down -z) the picture still appears as the file does.
enum class UpAxis { kY, kZ };

// A mesh of one or more parts (a surface, its base, tiles), each with its
// own vertices; the files hold them in order.
struct MeshData {
  std::vector<MeshPart> parts;
  UpAxis up = UpAxis::kY;
  std::string description;  // one line for the file's comment, e.g. "1025 x 1025 grid"
  // Called now and then while writing, with the share done so far (0 to 1).
  std::function<void(double done)> progress;
  // Text formats are formatted in blocks on it.
  ParallelLoop loop;
  // The offset every position is written with; .glb files also record where
  // the mesh lies.
  Placement placement;
  // The buffers of parts made for this mesh, held as long as it (or a copy).
  std::vector<std::shared_ptr<const PartBuffers>> buffers;
};

// Name, extension, default up axis, --help text, writer.
#define GRIDMESH_MESH_FORMATS(X)                                                         \
  X(kGlb, ".glb", "glTF binary", UpAxis::kY, WriteGlb,                                   \
    "glTF 2.0 binary: one mesh, a primitive per part; POSITION (with min/max), NORMAL, " \
    "TEXCOORD_0, 32-bit indices")                                                        \
  X(kObj, ".obj", "OBJ", UpAxis::kY, WriteObj,                                           \
    "Wavefront OBJ: v, vt, vn and 1-based faces v/vt/vn")                                \
  X(kPly, ".ply", "PLY", UpAxis::kZ, WritePly,                                           \
    "binary little-endian PLY: x y z nx ny nz s t, triangle faces")                      \
  X(kStl, ".stl", "STL", UpAxis::kZ, WriteStl,                                           \
    "binary STL with facet normals (3D printing; --base makes it a closed solid)")

enum class MeshFormat {
#define GRIDMESH_ENUM(id, ext, name, up, writer, help) id,
  GRIDMESH_MESH_FORMATS(GRIDMESH_ENUM)
#undef GRIDMESH_ENUM
};

struct MeshFormatInfo {
  MeshFormat format;
  const char* extension;  // with the dot, lower case
  const char* name;
  UpAxis up;  // the convention of the tools that read the format
  void (*write)(const MeshData& mesh, std::ostream& out);
  const char* help;
};

std::span<const MeshFormatInfo> MeshFormats();
const MeshFormatInfo& Info(MeshFormat format);

// By extension, case-insensitive; nullopt for an unknown one.
std::optional<MeshFormat> MeshFormatFromPath(const std::filesystem::path& path);
const char* MeshFormatName(MeshFormat format);
// ".glb, .obj, .ply or .stl", for messages.
std::string MeshExtensionList();

// A triangle with two equal indices: what a dropped quad leaves in the buffer.
inline bool IsDegenerate(int32_t a, int32_t b, int32_t c) {
  return a == b || b == c || a == c;
}

// The job's grid as a one-part mesh, every grid point a vertex.
MeshPart PartOf(const MeshView& view);
MeshData MeshOf(const MeshView& view, UpAxis up = UpAxis::kY);

// `part` with only the vertices that its kept triangles reference, in the
// order they come (for the grid, grid order), bit for bit, and its kept
// triangles renumbered to them, made in blocks on `loop`. nullopt when every
// vertex is referenced, and when none is (a part of points alone stays
// whole).
std::optional<PartBuffers> ReferencedVertices(const MeshPart& part, const ParallelLoop& loop = {});
// Every part of `mesh` that has unreferenced vertices replaced so, on
// mesh.loop, the new buffers held in mesh.buffers.
void DropUnreferencedVertices(MeshData& mesh);

// How the tool writes the job's grid.
struct DenseMeshOptions {
  UpAxis up = UpAxis::kY;
  // A closed solid (MakeSolidBase): its floor this far below the lowest point.
  std::optional<float> base;
  // Every grid point a vertex, also those that only dropped quads touch.
  bool keepAllVertices = false;
  // The mesh's loop (MeshData::loop), which also leaves the vertices out.
  ParallelLoop loop;
};

// The job's grid, closed into a solid when asked, with the vertices that only
// dropped quads touch left out unless kept (the base's floor alike): a grid
// with holes then has the bounds and vertex count of its kept area.
MeshData MeshOf(const MeshView& view, const DenseMeshOptions& options);

// Triangles the writers put in a file: all but the degenerate ones.
int64_t CountKeptTriangles(std::span<const int32_t> triangles);
int64_t CountKeptTriangles(const MeshView& mesh);
int64_t CountKeptTriangles(const MeshData& mesh);

// Each writer throws std::runtime_error when the stream fails and InputError
// when the mesh does not fit the format (or holds non-finite positions).
void WriteGlb(const MeshData& mesh, std::ostream& out);
void WriteObj(const MeshData& mesh, std::ostream& out);
void WritePly(const MeshData& mesh, std::ostream& out);
void WriteStl(const MeshData& mesh, std::ostream& out);
void WriteMesh(MeshFormat format, const MeshData& mesh, std::ostream& out);
// The grid alone, in the format's default up axis unless given.
void WriteMesh(MeshFormat format, const MeshView& mesh, std::ostream& out,
               std::optional<UpAxis> up = std::nullopt);

}  // namespace gridmesh::terrain
