#include "gridmesh/terrain/mesh_writers.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "writer_support.h"

namespace gridmesh::terrain {

void WriteStl(const MeshData& mesh, std::ostream& out) {
  const int64_t count = CountKeptTriangles(mesh);
  if (count > std::numeric_limits<uint32_t>::max()) {
    throw InputError("the mesh has " + std::to_string(count) +
                     " triangles, more than binary STL counts; use a smaller grid");
  }
  ChunkedWriter w(out);
  Progress progress(mesh, count);
  // The 80-byte header must not begin with "solid", which marks ASCII STL.
  char header[80] = {};
  std::snprintf(header, sizeof header, "%s binary STL, %s, %s", kGenerator, UpName(mesh.up),
                mesh.description.c_str());
  w.Bytes(header, sizeof header);
  w.Value(static_cast<uint32_t>(count));
  for (const MeshPart& part : mesh.parts) {
    ForEachKeptTriangle(part.triangles, [&](int32_t a, int32_t b, int32_t c) {
      const GridMeshFloat3 p = Axes(part.vertices[static_cast<size_t>(a)], mesh.up);
      const GridMeshFloat3 q = Axes(part.vertices[static_cast<size_t>(b)], mesh.up);
      const GridMeshFloat3 r = Axes(part.vertices[static_cast<size_t>(c)], mesh.up);
      CheckFinite(p);
      // Facet normal by the right-hand rule over the vertex order.
      const float ux = q.x - p.x, uy = q.y - p.y, uz = q.z - p.z;
      const float vx = r.x - p.x, vy = r.y - p.y, vz = r.z - p.z;
      float nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
      const float length = std::sqrt(nx * nx + ny * ny + nz * nz);
      if (length > 0.0f) {
        nx /= length;
        ny /= length;
        nz /= length;
      }
      const float record[12] = {nx, ny, nz, p.x, p.y, p.z, q.x, q.y, q.z, r.x, r.y, r.z};
      w.Bytes(record, sizeof record);
      w.Value(uint16_t{0});
      progress.Add(1);
    });
  }
  w.Flush();
}

}  // namespace gridmesh::terrain
