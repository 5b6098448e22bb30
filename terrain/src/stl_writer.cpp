#include "gridmesh/terrain/mesh_writers.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "writer_support.h"

namespace gridmesh::terrain {

namespace {

// The unit normal by the right-hand rule over p, q, r. In double, since
// float overflows on large facets (sides of 1e19) and underflows on small
// ones: for finite float corners the squared length of the sides' cross
// product lies well inside double's range. A facet of no area keeps the zero
// normal.
GridMeshFloat3 FacetNormal(const GridMeshFloat3& p, const GridMeshFloat3& q,
                           const GridMeshFloat3& r) {
  const double ux = double{q.x} - p.x, uy = double{q.y} - p.y, uz = double{q.z} - p.z;
  const double vx = double{r.x} - p.x, vy = double{r.y} - p.y, vz = double{r.z} - p.z;
  const double nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
  const double length = std::sqrt(nx * nx + ny * ny + nz * nz);
  if (!(length > 0.0)) return {0.0f, 0.0f, 0.0f};
  return {static_cast<float>(nx / length), static_cast<float>(ny / length),
          static_cast<float>(nz / length)};
}

}  // namespace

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
      const GridMeshFloat3 p = Position(part.vertices[static_cast<size_t>(a)], mesh);
      const GridMeshFloat3 q = Position(part.vertices[static_cast<size_t>(b)], mesh);
      const GridMeshFloat3 r = Position(part.vertices[static_cast<size_t>(c)], mesh);
      CheckFinite(p);
      CheckFinite(q);
      CheckFinite(r);
      const GridMeshFloat3 n = FacetNormal(p, q, r);
      const float record[12] = {n.x, n.y, n.z, p.x, p.y, p.z, q.x, q.y, q.z, r.x, r.y, r.z};
      w.Bytes(record, sizeof record);
      w.Value(uint16_t{0});
      progress.Add(1);
    });
  }
  w.Flush();
}

}  // namespace gridmesh::terrain
