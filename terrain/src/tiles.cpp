#include "gridmesh/terrain/tiles.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <nlohmann/json.hpp>

#include "gridmesh/terrain/height_field.h"

static_assert(std::endian::native == std::endian::little,
              "the writers assume a little-endian host");

namespace gridmesh::terrain {

void WriteTilesGlb(std::span<const TileMesh> tiles, std::ostream& out) {
  using nlohmann::json;
  constexpr int kFloat = 5126;
  constexpr int kUnsignedInt = 5125;
  constexpr int kArrayBuffer = 34962;
  constexpr int kElementArrayBuffer = 34963;
  json gltf;
  gltf["asset"] = {{"version", "2.0"}, {"generator", "gridmesh " GRIDMESH_VERSION_TEXT}};
  json nodes = json::array(), meshes = json::array(), views = json::array(),
       accessors = json::array(), sceneNodes = json::array();
  size_t offset = 0;
  const auto addView = [&](size_t bytes, int target) {
    views.push_back(
        {{"buffer", 0}, {"byteOffset", offset}, {"byteLength", bytes}, {"target", target}});
    offset += bytes;  // every section is a multiple of 4 bytes
    return static_cast<int>(views.size()) - 1;
  };
  std::vector<const TileMesh*> written;
  for (const TileMesh& tile : tiles) {
    if (tile.indices.empty()) continue;
    written.push_back(&tile);
    const size_t count = tile.vertices.size();
    const int first = static_cast<int>(accessors.size());
    accessors.push_back({{"bufferView", addView(count * sizeof(GridMeshFloat3), kArrayBuffer)},
                         {"componentType", kFloat},
                         {"count", count},
                         {"type", "VEC3"},
                         {"min", tile.minimum},
                         {"max", tile.maximum}});
    accessors.push_back({{"bufferView", addView(count * sizeof(GridMeshFloat3), kArrayBuffer)},
                         {"componentType", kFloat},
                         {"count", count},
                         {"type", "VEC3"}});
    accessors.push_back({{"bufferView", addView(count * sizeof(GridMeshFloat2), kArrayBuffer)},
                         {"componentType", kFloat},
                         {"count", count},
                         {"type", "VEC2"}});
    accessors.push_back(
        {{"bufferView", addView(tile.indices.size() * sizeof(uint32_t), kElementArrayBuffer)},
         {"componentType", kUnsignedInt},
         {"count", tile.indices.size()},
         {"type", "SCALAR"}});
    const json attributes = {{"POSITION", first}, {"NORMAL", first + 1}, {"TEXCOORD_0", first + 2}};
    meshes.push_back(
        {{"name", tile.name},
         {"primitives", {{{"attributes", attributes}, {"indices", first + 3}, {"mode", 4}}}}});
    sceneNodes.push_back(nodes.size());
    nodes.push_back({{"mesh", meshes.size() - 1}, {"name", tile.name}});
  }
  if (written.empty()) {
    throw InputError("no tile has a triangle left (every quad is dropped); nothing to write");
  }
  if (offset > std::numeric_limits<uint32_t>::max() - (size_t{1} << 24)) {
    throw InputError("the tiles need " + std::to_string(offset) +
                     " bytes of buffers, more than a .glb file holds (4 GiB); write one file "
                     "per tile with -o FOLDER/, or simplify with --max-error");
  }
  gltf["scene"] = 0;
  gltf["scenes"] = json::array({{{"nodes", sceneNodes}}});
  gltf["nodes"] = nodes;
  gltf["meshes"] = meshes;
  gltf["buffers"] = json::array({{{"byteLength", offset}}});
  gltf["bufferViews"] = views;
  gltf["accessors"] = accessors;
  std::string text = gltf.dump();
  text.append((4 - text.size() % 4) % 4, ' ');
  const auto word = [&](uint32_t value) {
    out.write(reinterpret_cast<const char*>(&value), sizeof value);
  };
  const auto bytes = [&](const void* data, size_t size) {
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  };
  word(0x46546C67);  // "glTF"
  word(2);
  word(static_cast<uint32_t>(12 + 8 + text.size() + 8 + offset));
  word(static_cast<uint32_t>(text.size()));
  word(0x4E4F534A);  // "JSON"
  bytes(text.data(), text.size());
  word(static_cast<uint32_t>(offset));
  word(0x004E4942);  // "BIN\0"
  for (const TileMesh* tile : written) {
    bytes(tile->vertices.data(), tile->vertices.size() * sizeof(GridMeshFloat3));
    bytes(tile->normals.data(), tile->normals.size() * sizeof(GridMeshFloat3));
    bytes(tile->uvs.data(), tile->uvs.size() * sizeof(GridMeshFloat2));
    bytes(tile->indices.data(), tile->indices.size() * sizeof(uint32_t));
  }
  if (!out) throw std::runtime_error("writing the mesh file failed (disk full?)");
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
