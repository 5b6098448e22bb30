/*
 * Writes the mesh as one binary glTF stream in two passes over its parts. The first pass checks
 * positions and normals, takes each part's bounds and counts its kept triangles, because the head
 * states these before any vertex data is written. The second pass streams positions, normals, uvs
 * and indices, part by part in the same order. Both passes must see the same vertices and kept
 * triangles, or the data would not match the head.
 */
#include "gridmesh/terrain/mesh_writers.h"

#include <algorithm>
#include <vector>

#include "glb.h"
#include "placement_json.h"
#include "writer_support.h"

namespace gridmesh::terrain {

// The binary chunk is streamed from the parts' own buffers; only positions
// offset or turned z up, normals turned z up and the kept indices pass
// through a small buffer on the way.
void WriteGlb(const MeshData& mesh, std::ostream& out) {
  GlbBuilder glb;
  glb.SetExtras(PlacementJson(mesh.placement, mesh.up));
  const size_t terrain = glb.AddMesh("terrain");
  glb.AddNode("terrain", terrain);
  int64_t work = 0;
  for (const MeshPart& part : mesh.parts) {
    GlbPrimitive primitive;
    primitive.vertices = part.vertices.size();
    for (size_t i = 0; i < part.vertices.size(); ++i) {
      // Bounds come from the position as it will be written, after offset and axis turn, so they
      // agree with the streamed data.
      const GridMeshFloat3 v = Position(part.vertices[i], mesh);
      CheckFinite(v);
      CheckFinite(part.normals[i]);
      const float c[3] = {v.x, v.y, v.z};
      for (int k = 0; k < 3; ++k) {
        // The first vertex seeds both bounds, so the primitive's starting values never enter the
        // result.
        primitive.minimum[k] = i == 0 ? c[k] : std::min(primitive.minimum[k], c[k]);
        primitive.maximum[k] = i == 0 ? c[k] : std::max(primitive.maximum[k], c[k]);
      }
    }
    const int64_t kept = CountKeptTriangles(part.triangles);
    primitive.indices = static_cast<size_t>(kept) * 3;
    // Counted in vertices plus kept triangles, the same units the second pass adds, so progress
    // ends exactly at the total.
    work += static_cast<int64_t>(part.vertices.size()) + kept;
    glb.AddPrimitive(terrain, primitive);
  }

  ChunkedWriter w(out);
  glb.WriteHead(w, "the mesh",
                "write .ply or .obj instead, or read a smaller grid with --resample or --window");
  Progress progress(mesh, work);
  constexpr size_t kBlock = size_t{1} << 16;
  std::vector<GridMeshFloat3> turned;
  std::vector<uint32_t> indices;
  for (const MeshPart& part : mesh.parts) {
    const size_t n = part.vertices.size();
    for (const auto* source : {&part.vertices, &part.normals}) {
      const bool positions = source == &part.vertices;
      // With y up, normals go out straight from the part's buffer, and so do positions unless the
      // placement shifts them.
      if (mesh.up == UpAxis::kY && !(positions && mesh.placement.Shifts())) {
        w.Bytes(source->data(), n * sizeof(GridMeshFloat3));
        continue;
      }
      for (size_t begin = 0; begin < n; begin += kBlock) {
        const size_t end = std::min(n, begin + kBlock);
        turned.clear();
        for (size_t i = begin; i < end; ++i) {
          const GridMeshFloat3& v = (*source)[i];
          turned.push_back(positions ? Position(v, mesh) : Axes(v, mesh.up));
        }
        w.Bytes(turned.data(), turned.size() * sizeof(GridMeshFloat3));
      }
    }
    w.Bytes(part.uvs.data(), n * sizeof(GridMeshFloat2));
    progress.Add(static_cast<int64_t>(n));
    indices.clear();
    ForEachKeptTriangle(part.triangles, [&](int32_t a, int32_t b, int32_t c) {
      indices.insert(indices.end(), {static_cast<uint32_t>(a), static_cast<uint32_t>(b),
                                     static_cast<uint32_t>(c)});
      // Indices arrive three at a time, so the buffer is flushed at exactly 3 * 65536 = 196608 and
      // never splits a triangle.
      if (indices.size() >= 3 * kBlock) {
        w.Bytes(indices.data(), indices.size() * sizeof(uint32_t));
        progress.Add(static_cast<int64_t>(indices.size() / 3));
        indices.clear();
      }
    });
    w.Bytes(indices.data(), indices.size() * sizeof(uint32_t));
    progress.Add(static_cast<int64_t>(indices.size() / 3));
  }
  glb.Finish(w);
}

}  // namespace gridmesh::terrain
