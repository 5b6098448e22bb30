#include "gridmesh/terrain/tiles.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <nlohmann/json.hpp>

#include "glb.h"
#include "gridmesh/terrain/height_field.h"

static_assert(std::endian::native == std::endian::little,
              "the writers assume a little-endian host");

namespace gridmesh::terrain {

std::string TileName(const TileWindow& window) {
  return "tile_" + std::to_string(window.column) + "_" + std::to_string(window.row);
}

GridMeshFloat3 GridPosition(int32_t x, int32_t z, float height, GridMeshFloat3 scale) {
  return {static_cast<float>(x) * scale.x, height * scale.y, static_cast<float>(z) * scale.z};
}

GridMeshFloat2 GridUv(int32_t x, int32_t z, int32_t width, int32_t depth) {
  return {static_cast<float>(x) / static_cast<float>(width),
          static_cast<float>(z) / static_cast<float>(depth)};
}

TileWindow ApronWindow(const TileWindow& tile, int32_t width, int32_t depth) {
  TileWindow w = tile;
  w.x0 = std::max(0, tile.x0 - 1);
  w.z0 = std::max(0, tile.z0 - 1);
  w.x1 = std::min(width - 1, tile.x1 + 1);
  w.z1 = std::min(depth - 1, tile.z1 + 1);
  return w;
}

void ComputeBounds(TileMesh& tile) {
  if (tile.vertices.empty()) return;
  const GridMeshFloat3& v0 = tile.vertices[0];
  tile.minimum = {v0.x, v0.y, v0.z};
  tile.maximum = tile.minimum;
  for (const GridMeshFloat3& v : tile.vertices) {
    const float c[3] = {v.x, v.y, v.z};
    for (int k = 0; k < 3; ++k) {
      tile.minimum[k] = std::min(tile.minimum[k], c[k]);
      tile.maximum[k] = std::max(tile.maximum[k], c[k]);
    }
  }
}

void WriteTilesGlb(std::span<const TileMesh> tiles, std::ostream& out) {
  GlbBuilder glb;
  std::vector<const TileMesh*> written;
  for (const TileMesh& tile : tiles) {
    if (tile.indices.empty()) continue;
    written.push_back(&tile);
    const size_t mesh = glb.AddMesh(tile.name);
    glb.AddPrimitive(mesh, {tile.vertices.size(), tile.indices.size(), tile.minimum, tile.maximum});
    glb.AddNode(tile.name, mesh);
  }
  if (written.empty()) {
    throw InputError("no tile has a triangle left (every quad is dropped); nothing to write");
  }
  ChunkedWriter w(out);
  glb.WriteHead(w, "the tiles",
                "write one file per tile with -o FOLDER/, or simplify with --max-error");
  for (const TileMesh* tile : written) {
    w.Bytes(tile->vertices.data(), tile->vertices.size() * sizeof(GridMeshFloat3));
    w.Bytes(tile->normals.data(), tile->normals.size() * sizeof(GridMeshFloat3));
    w.Bytes(tile->uvs.data(), tile->uvs.size() * sizeof(GridMeshFloat2));
    w.Bytes(tile->indices.data(), tile->indices.size() * sizeof(uint32_t));
  }
  glb.Finish(w);
}

std::string TilesJson(std::span<const TileMesh> tiles, int32_t width, int32_t depth,
                      int32_t tilePoints) {
  using nlohmann::json;
  json list = json::array();
  for (const TileMesh& tile : tiles) {
    if (tile.indices.empty()) continue;
    const TileWindow& w = tile.window;
    list.push_back({{"name", tile.name},
                    {"file", tile.name + ".glb"},
                    {"column", w.column},
                    {"row", w.row},
                    {"window", {{"x0", w.x0}, {"z0", w.z0}, {"x1", w.x1}, {"z1", w.z1}}},
                    {"bounds", {{"min", tile.minimum}, {"max", tile.maximum}}},
                    {"vertices", tile.vertices.size()},
                    {"triangles", tile.indices.size() / 3}});
  }
  const json index = {
      {"grid", {{"width", width}, {"depth", depth}}}, {"tilePoints", tilePoints}, {"tiles", list}};
  return index.dump(1) + "\n";
}

}  // namespace gridmesh::terrain
