/*
 * Writes a mesh as OBJ text: a comment line, then the positions, texture coordinates and normals
 * of all parts, then the faces. Small helpers append each record to a string, and ParallelText
 * passes these on to one ChunkedWriter, flushed at the end. Faces refer to vertices by their place
 * in the whole file, so every pass must go through the parts in the same order.
 */
#include "gridmesh/terrain/mesh_writers.h"

#include <charconv>
#include <string>

#include "writer_support.h"

namespace gridmesh::terrain {

namespace {

// Without a precision, to_chars gives the shortest text that reads back as the same float,
// whatever the locale. It writes no terminator, so the length comes from result.ptr.
void AppendFloat(std::string& out, float value) {
  char digits[32];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<size_t>(result.ptr - digits));
}

// "v x y z\n" and the like; refuses a value that is not finite.
void AppendTriple(std::string& out, const char* tag, const GridMeshFloat3& v) {
  CheckFinite(v);
  out += tag;
  AppendFloat(out, v.x);
  out += ' ';
  AppendFloat(out, v.y);
  out += ' ';
  AppendFloat(out, v.z);
  out += '\n';
}

void AppendInt(std::string& out, int64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<size_t>(result.ptr - digits));
}

}  // namespace

// Text formatted on all cores; vertices of later parts are numbered on.
void WriteObj(const MeshData& mesh, std::ostream& out) {
  ChunkedWriter w(out);
  int64_t triangles = CountKeptTriangles(mesh);
  // Three records for each vertex (v, vt, vn) and one for each face written.
  Progress progress(mesh, 3 * VertexCount(mesh) + triangles);
  w.Text("# ");
  w.Text(Comment(mesh));
  w.Text("\n");
  for (const MeshPart& part : mesh.parts) {
    ParallelText(w, progress, mesh.loop, part.vertices.size(), [&](size_t i, std::string& s) {
      AppendTriple(s, "v ", Position(part.vertices[i], mesh));
    });
  }
  for (const MeshPart& part : mesh.parts) {
    ParallelText(w, progress, mesh.loop, part.uvs.size(), [&](size_t i, std::string& s) {
      s += "vt ";
      AppendFloat(s, part.uvs[i].x);
      s += ' ';
      AppendFloat(s, BottomUpV(part.uvs[i].y));
      s += '\n';
    });
  }
  for (const MeshPart& part : mesh.parts) {
    ParallelText(w, progress, mesh.loop, part.normals.size(), [&](size_t i, std::string& s) {
      AppendTriple(s, "vn ", Axes(part.normals[i], mesh.up));
    });
  }
  // After a first part of 4 vertices base is 5, so index 0 of the second part is written as 5/5/5.
  // It moves on only after the part's faces are done, as their formatter reads it by reference.
  int64_t base = 1;  // OBJ counts from 1
  for (const MeshPart& part : mesh.parts) {
    const std::span<const int32_t> t = part.triangles;
    ParallelText(w, progress, mesh.loop, t.size() / 3, [&](size_t k, std::string& s) {
      const int32_t a = t[3 * k], b = t[3 * k + 1], c = t[3 * k + 2];
      if (IsDegenerate(a, b, c)) return;
      s += 'f';
      for (const int32_t index : {a, b, c}) {
        // One number serves position, texture coordinate and normal, so a part's three arrays must
        // be equally long.
        const int64_t one = int64_t{index} + base;
        s += ' ';
        AppendInt(s, one);
        s += '/';
        AppendInt(s, one);
        s += '/';
        AppendInt(s, one);
      }
      s += '\n';
    });
    base += static_cast<int64_t>(part.vertices.size());
  }
  w.Flush();
}

}  // namespace gridmesh::terrain
