/*
 * Looks up mesh formats in a table built from the GRIDMESH_MESH_FORMATS list and sends a mesh to
 * the writer named in its row. Names, extensions and default up axes come from the same rows. A
 * MeshView is first turned into a one-part MeshData, so both kinds of mesh end in the same call.
 * Triangle counts go through ForEachKeptTriangle and so leave out those it skips.
 */
#include "gridmesh/terrain/mesh_writers.h"
#include "gridmesh/terrain/text.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "writer_support.h"

namespace gridmesh::terrain {

namespace {

constexpr MeshFormatInfo kFormats[] = {
#define GRIDMESH_ROW(id, ext, name, up, writer, help) {MeshFormat::id, ext, name, up, writer, help},
    GRIDMESH_MESH_FORMATS(GRIDMESH_ROW)
#undef GRIDMESH_ROW
};

}  // namespace

std::span<const MeshFormatInfo> MeshFormats() {
  return kFormats;
}

const MeshFormatInfo& Info(MeshFormat format) {
  // The enum value is the row number, unchecked, so the rows must stand in the order of
  // MeshFormat's values, counted from 0.
  return kFormats[static_cast<size_t>(format)];
}

std::optional<MeshFormat> MeshFormatFromPath(const std::filesystem::path& path) {
  const std::string ext = LowerExtension(path);
  for (const MeshFormatInfo& info : kFormats) {
    if (ext == info.extension) return info.format;
  }
  return std::nullopt;
}

const char* MeshFormatName(MeshFormat format) {
  return Info(format).name;
}

std::string MeshExtensionList() {
  std::string list;
  const size_t n = std::size(kFormats);
  for (size_t i = 0; i < n; ++i) {
    // With three formats the second follows ", " and the third " or "; a single one stands alone.
    if (i > 0) list += i + 1 == n ? " or " : ", ";
    list += kFormats[i].extension;
  }
  return list;
}

MeshPart PartOf(const MeshView& view) {
  return {view.vertices, view.uvs, view.normals, view.triangles};
}

MeshData MeshOf(const MeshView& view, UpAxis up) {
  MeshData mesh;
  mesh.parts = {PartOf(view)};
  mesh.up = up;
  mesh.description = std::to_string(view.width) + " x " + std::to_string(view.depth) + " grid";
  return mesh;
}

int64_t CountKeptTriangles(std::span<const int32_t> triangles) {
  int64_t count = 0;
  ForEachKeptTriangle(triangles, [&](int32_t, int32_t, int32_t) { ++count; });
  return count;
}

int64_t CountKeptTriangles(const MeshView& mesh) {
  return CountKeptTriangles(mesh.triangles);
}

int64_t CountKeptTriangles(const MeshData& mesh) {
  int64_t count = 0;
  for (const MeshPart& p : mesh.parts) count += CountKeptTriangles(p.triangles);
  return count;
}

void WriteMesh(MeshFormat format, const MeshData& mesh, std::ostream& out) {
  Info(format).write(mesh, out);
}

void WriteMesh(MeshFormat format, const MeshView& mesh, std::ostream& out,
               std::optional<UpAxis> up) {
  // Without an explicit axis, the one in the format's row applies.
  WriteMesh(format, MeshOf(mesh, up.value_or(Info(format).up)), out);
}

}  // namespace gridmesh::terrain
