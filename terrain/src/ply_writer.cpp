/*
 * Writes a mesh as one binary little-endian PLY: a text header, the vertices of the parts in
 * order, then their triangles. The header states both counts ahead of the data, so the kept
 * triangles are counted in a pass of their own first. Both later loops must visit the parts in the
 * same order, since the indices rely on it.
 */
#include "gridmesh/terrain/mesh_writers.h"

#include <limits>

#include "writer_support.h"

namespace gridmesh::terrain {

void WritePly(const MeshData& mesh, std::ostream& out) {
  ChunkedWriter w(out);
  const int64_t triangles = CountKeptTriangles(mesh);
  Progress progress(mesh, VertexCount(mesh) + triangles);
  w.Text("ply\nformat binary_little_endian 1.0\ncomment ");
  w.Text(Comment(mesh));
  w.Text("\nelement vertex ");
  w.Int(VertexCount(mesh));
  w.Text(
      "\nproperty float x\nproperty float y\nproperty float z\n"
      "property float nx\nproperty float ny\nproperty float nz\n"
      "property float s\nproperty float t\nelement face ");
  w.Int(triangles);
  w.Text("\nproperty list uchar int vertex_indices\nend_header\n");
  for (const MeshPart& part : mesh.parts) {
    for (size_t i = 0; i < part.vertices.size(); ++i) {
      const GridMeshFloat3 v = Position(part.vertices[i], mesh);
      const GridMeshFloat3 n = Axes(part.normals[i], mesh.up);
      CheckFinite(v);
      // The order must match the property lines of the header, which give a vertex eight floats,
      // 32 bytes in all.
      const float record[8] = {v.x, v.y, v.z,           n.x,
                               n.y, n.z, part.uvs[i].x, BottomUpV(part.uvs[i].y)};
      w.Bytes(record, sizeof record);
    }
    progress.Add(static_cast<int64_t>(part.vertices.size()));
  }
  int64_t base = 0;
  for (const MeshPart& part : mesh.parts) {
    // Summed in 64 bits and checked before the part's faces are written, so the casts to int32_t
    // below cannot overflow.
    if (base + static_cast<int64_t>(part.vertices.size()) > std::numeric_limits<int32_t>::max()) {
      throw InputError(
          "the mesh has more vertices than PLY's int indices count; use a smaller "
          "grid");
    }
    ForEachKeptTriangle(part.triangles, [&](int32_t a, int32_t b, int32_t c) {
      w.Value(uint8_t{3});
      // Indices are local to their part: after a first part of 4 vertices, index 2 of the second
      // part is written as 6.
      const int32_t face[3] = {static_cast<int32_t>(a + base), static_cast<int32_t>(b + base),
                               static_cast<int32_t>(c + base)};
      w.Bytes(face, sizeof face);
    });
    progress.Add(CountKeptTriangles(part.triangles));
    base += static_cast<int64_t>(part.vertices.size());
  }
  w.Flush();
}

}  // namespace gridmesh::terrain
