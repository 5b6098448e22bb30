// The files of a tile set: one .glb of every tile, and the tiles.json index
// of a folder of one .glb per tile.
#include <nlohmann/json.hpp>
#include <vector>

#include "glb.h"
#include "gridmesh/terrain/height_field.h"
#include "gridmesh/terrain/tiles.h"
#include "placement_json.h"

namespace gridmesh::terrain {

namespace {

// Subtracting a constant keeps the order of floats, so the offset bounds
// are the bounds of the offset positions.
std::array<float, 3> Offset(const std::array<float, 3>& p, const Placement& placement) {
  const GridMeshFloat3& o = placement.offset;
  return {p[0] - o.x, p[1] - o.y, p[2] - o.z};
}

}  // namespace

// Works in two passes, because a GLB's JSON comes before its binary data: the first declares a
// mesh, a primitive and a node per tile, the second streams the arrays those primitives describe.
// The order of the tiles, and of positions, normals, UVs and indices within a tile, has to stay as
// declared, since no offsets are passed along with the bytes.
void WriteTilesGlb(std::span<const TileMesh> tiles, std::ostream& out, const Placement& placement) {
  GlbBuilder glb;
  glb.SetExtras(PlacementJson(placement, UpAxis::kY));
  std::vector<const TileMesh*> written;
  for (const TileMesh& tile : tiles) {
    // An empty tile gets no mesh; leaving it out of `written` too keeps the second pass in step
    // with the declared primitives.
    if (tile.indices.empty()) continue;
    written.push_back(&tile);
    const size_t mesh = glb.AddMesh(tile.name);
    // The offset bounds go in before any shifted position exists; they agree with the positions
    // written below because both come from the same float subtraction.
    glb.AddPrimitive(mesh, {tile.vertices.size(), tile.indices.size(),
                            Offset(tile.minimum, placement), Offset(tile.maximum, placement)});
    glb.AddNode(tile.name, mesh);
  }
  if (written.empty()) {
    throw InputError("no tile has a triangle left (every quad is dropped); nothing to write");
  }
  ChunkedWriter w(out);
  glb.WriteHead(w, "the tiles",
                "write one file per tile with -o FOLDER/, or simplify with --max-error");
  std::vector<GridMeshFloat3> shifted;
  for (const TileMesh* tile : written) {
    if (placement.Shifts()) {
      const GridMeshFloat3& o = placement.offset;
      // The buffer is emptied but keeps its capacity, so later tiles of similar size reuse the
      // allocation.
      shifted.clear();
      for (const GridMeshFloat3& v : tile->vertices)
        shifted.push_back({v.x - o.x, v.y - o.y, v.z - o.z});
      w.Bytes(shifted.data(), shifted.size() * sizeof(GridMeshFloat3));
    } else {
      w.Bytes(tile->vertices.data(), tile->vertices.size() * sizeof(GridMeshFloat3));
    }
    w.Bytes(tile->normals.data(), tile->normals.size() * sizeof(GridMeshFloat3));
    w.Bytes(tile->uvs.data(), tile->uvs.size() * sizeof(GridMeshFloat2));
    w.Bytes(tile->indices.data(), tile->indices.size() * sizeof(uint32_t));
  }
  glb.Finish(w);
}

std::string TilesJson(std::span<const TileMesh> tiles, int32_t width, int32_t depth,
                      int32_t tilePoints, const Placement& placement) {
  using nlohmann::json;
  json list = json::array();
  for (const TileMesh& tile : tiles) {
    // Skipped as in WriteTilesGlb, so the index lists no tile without triangles.
    if (tile.indices.empty()) continue;
    const TileWindow& w = tile.window;
    list.push_back(
        {{"name", tile.name},
         {"file", tile.name + ".glb"},
         {"column", w.column},
         {"row", w.row},
         {"window", {{"x0", w.x0}, {"z0", w.z0}, {"x1", w.x1}, {"z1", w.z1}}},
         {"bounds",
          {{"min", Offset(tile.minimum, placement)}, {"max", Offset(tile.maximum, placement)}}},
         {"vertices", tile.vertices.size()},
         {"triangles", tile.indices.size() / 3}});
  }
  json index;
  const json where = PlacementJson(placement, UpAxis::kY);
  // With no placement to record, `index` stays null and the first index[...] below turns it into
  // an object.
  if (!where.is_null()) index = where;
  index["grid"] = {{"width", width}, {"depth", depth}};
  index["tilePoints"] = tilePoints;
  index["tiles"] = list;
  return index.dump(1) + "\n";
}

}  // namespace gridmesh::terrain
