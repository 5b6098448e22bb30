/*
 * Lays out a .glb file in two phases. Adding primitives appends views, accessors and mesh entries
 * as JSON and advances a running byte offset, but no vertex data passes through here. Writing the
 * head then freezes that layout: it emits the headers and JSON with the final lengths, and the
 * caller streams the binary data in the order the primitives were added. The closing check
 * compares the bytes written with the total the head announced, so everything must be added before
 * the head is written.
 */
#include "glb.h"

#include <stdexcept>

#include "gridmesh/terrain/height_field.h"

namespace gridmesh::terrain {

namespace {

constexpr int kFloat = 5126;
constexpr int kShort = 5122;
constexpr int kUnsignedShort = 5123;
constexpr int kUnsignedInt = 5125;
constexpr int kArrayBuffer = 34962;
constexpr int kElementArrayBuffer = 34963;
constexpr int kPoints = 0;
constexpr int kTriangles = 4;

constexpr uint32_t kMagic = 0x46546C67;      // "glTF"
constexpr uint32_t kJsonChunk = 0x4E4F534A;  // "JSON"
constexpr uint32_t kBinChunk = 0x004E4942;   // "BIN\0"
constexpr uint64_t kHeaderBytes = 12;
constexpr uint64_t kChunkHeaderBytes = 8;

}  // namespace

GlbBuilder::GlbBuilder(uint64_t limit) : limit_(limit) {}

// Returns the new view's index and reserves its bytes at the end of the binary chunk. The caller's
// data must follow the order of these calls, since the offsets are fixed here. For 3 vertices and
// 3 indices, uncompressed and unquantized, the views start at 0, 36, 72 and 96, and offset_ ends
// at 108.
size_t GlbBuilder::AddView(size_t bytes, int target, size_t stride, size_t compressed, size_t count,
                           const char* mode) {
  if (compressed == 0) {
    views_.push_back(
        {{"buffer", 0}, {"byteOffset", offset_}, {"byteLength", bytes}, {"target", target}});
    // Index views take none.
    if (stride != 0 && target == kArrayBuffer) views_.back()["byteStride"] = stride;
    // No padding is added here: the sizes AddPrimitive passes are all multiples of 4, which keeps
    // the next view aligned.
    offset_ += bytes;
    return views_.size() - 1;
  }
  // The view's bytes in the fallback buffer 1, which holds none; meshopt's
  // in the binary chunk.
  views_.push_back(nlohmann::json{
      {"buffer", 1}, {"byteOffset", fallbackBytes_}, {"byteLength", bytes}, {"target", target}});
  if (stride != 0 && target == kArrayBuffer) views_.back()["byteStride"] = stride;
  // The outer view describes the decoded bytes, this object the encoded ones. The stride is given
  // here for indices too, though their view has no byteStride of its own.
  views_.back()["extensions"]["EXT_meshopt_compression"] = {
      {"buffer", 0},          {"byteOffset", offset_}, {"byteLength", compressed},
      {"byteStride", stride}, {"count", count},        {"mode", mode}};
  fallbackBytes_ += bytes;
  // byteLength leaves the padding out while the offset includes it: 101 encoded bytes move offset_
  // by 104, so the caller must write 3 bytes of padding.
  offset_ += compressed + GlbPadding(compressed);
  return views_.size() - 1;
}

size_t GlbBuilder::AddAccessor(size_t view, int componentType, size_t count, const char* type,
                               bool normalized) {
  accessors_.push_back(
      {{"bufferView", view}, {"componentType", componentType}, {"count", count}, {"type", type}});
  if (normalized) accessors_.back()["normalized"] = true;
  return accessors_.size() - 1;
}

size_t GlbBuilder::AddMesh(std::string_view name) {
  meshes_.push_back({{"name", std::string(name)}, {"primitives", nlohmann::json::array()}});
  return meshes_.size() - 1;
}

// The order of the AddView calls (positions, normals, texture coordinates, indices) is the order
// in which the caller must stream the data.
void GlbBuilder::AddPrimitive(size_t mesh, const GlbPrimitive& p) {
  nlohmann::json attributes;
  const size_t n = p.vertices;
  size_t position = 0;
  const auto& c = p.compressed;
  const auto view = [&](size_t stride, size_t part) {
    // A zero c[part] yields a plain view that still carries its stride. Quantized positions need
    // it: three shorts fill 6 of the 8 bytes, and without a stride a reader would take them as
    // tightly packed.
    return AddView(n * stride, kArrayBuffer, stride, c[part], n, "ATTRIBUTES");
  };
  if (p.quantized) {
    quantized_ = true;
    // Not normalized, unlike the two below: the node's scale applies to the raw integers.
    position = AddAccessor(view(8, 0), kUnsignedShort, n, "VEC3");
    attributes["NORMAL"] = AddAccessor(view(8, 1), kShort, n, "VEC3", true);
    attributes["TEXCOORD_0"] = AddAccessor(view(4, 2), kUnsignedShort, n, "VEC2", true);
  } else if (c[0] != 0) {
    position = AddAccessor(view(12, 0), kFloat, n, "VEC3");
    attributes["NORMAL"] = AddAccessor(view(12, 1), kFloat, n, "VEC3");
    attributes["TEXCOORD_0"] = AddAccessor(view(8, 2), kFloat, n, "VEC2");
  } else {
    position = AddAccessor(AddView(n * sizeof(float[3]), kArrayBuffer), kFloat, n, "VEC3");
    attributes["NORMAL"] =
        AddAccessor(AddView(n * sizeof(float[3]), kArrayBuffer), kFloat, n, "VEC3");
    attributes["TEXCOORD_0"] =
        AddAccessor(AddView(n * sizeof(float[2]), kArrayBuffer), kFloat, n, "VEC2");
  }
  accessors_[position]["min"] = p.minimum;
  accessors_[position]["max"] = p.maximum;
  attributes["POSITION"] = position;
  nlohmann::json primitive = {{"attributes", attributes}};
  if (p.indices == 0) {
    // An accessor may not be empty: without triangles, the points alone.
    primitive["mode"] = kPoints;
  } else {
    primitive["indices"] = AddAccessor(AddView(p.indices * sizeof(uint32_t), kElementArrayBuffer,
                                               sizeof(uint32_t), c[3], p.indices, "TRIANGLES"),
                                       kUnsignedInt, p.indices, "SCALAR");
    primitive["mode"] = kTriangles;
  }
  meshes_[mesh]["primitives"].push_back(primitive);
}

void GlbBuilder::AddNode(std::string_view name, size_t mesh) {
  nodes_.push_back({{"mesh", mesh}, {"name", std::string(name)}});
}

void GlbBuilder::AddNode(std::string_view name, size_t mesh,
                         const std::array<double, 3>& translation) {
  AddNode(name, mesh);
  nodes_.back()["translation"] = translation;
}

void GlbBuilder::AddNode(std::string_view name, size_t mesh,
                         const std::array<double, 3>& translation,
                         const std::array<double, 3>& scale) {
  // glTF scales before it translates: a stored 100 with scale 0.5 and translation 10 lands at 60.
  AddNode(name, mesh, translation);
  nodes_.back()["scale"] = scale;
}

void GlbBuilder::WriteHead(ChunkedWriter& out, std::string_view subject,
                           std::string_view advice) const {
  nlohmann::json sceneNodes = nlohmann::json::array();
  for (size_t i = 0; i < nodes_.size(); ++i) sceneNodes.push_back(i);
  nlohmann::json gltf;
  gltf["asset"] = {{"version", "2.0"}, {"generator", kGenerator}};
  if (!extras_.is_null()) gltf["asset"]["extras"] = extras_;
  nlohmann::json extensions = nlohmann::json::array();
  if (fallbackBytes_ != 0) extensions.push_back("EXT_meshopt_compression");
  if (quantized_) extensions.push_back("KHR_mesh_quantization");
  if (!extensions.empty()) {
    gltf["extensionsUsed"] = extensions;
    // Required as well as used: the fallback buffer holds no data, so a reader without meshopt
    // support has nothing to draw.
    gltf["extensionsRequired"] = extensions;
  }
  gltf["scene"] = 0;
  gltf["scenes"] = nlohmann::json::array({{{"nodes", sceneNodes}}});
  gltf["nodes"] = nodes_;
  gltf["meshes"] = meshes_;
  gltf["buffers"] = nlohmann::json::array({{{"byteLength", offset_}}});
  // Must be the second buffer, as compressed views refer to it by index 1.
  if (fallbackBytes_ != 0) {
    nlohmann::json fallback;
    fallback["byteLength"] = fallbackBytes_;
    fallback["extensions"]["EXT_meshopt_compression"]["fallback"] = true;
    gltf["buffers"].push_back(fallback);
  }
  gltf["bufferViews"] = views_;
  gltf["accessors"] = accessors_;
  std::string text = gltf.dump();
  // The JSON chunk must end on a multiple of 4, and spaces keep it valid JSON: 1001 bytes gain 3,
  // 1000 gain none.
  text.append((4 - text.size() % 4) % 4, ' ');

  // Summed in 64 bits and checked before the casts below, which would otherwise cut off a large
  // length silently. With 1000 bytes of JSON and 108 of data: 12 + 8 + 1000 + 8 + 108 = 1136.
  const uint64_t total =
      kHeaderBytes + kChunkHeaderBytes + text.size() + kChunkHeaderBytes + offset_;
  if (total > limit_) {
    throw InputError(std::string(subject) + " needs a .glb file of " + std::to_string(total) +
                     " bytes, more than the format's 32-bit lengths hold (4 GiB); " +
                     std::string(advice));
  }
  // Counted from what the writer already holds, so the check in Finish also works when the file
  // does not start at byte 0 of `out`.
  fileBytes_ = out.written() + total;
  out.Value(kMagic);
  out.Value(uint32_t{2});
  out.Value(static_cast<uint32_t>(total));
  out.Value(static_cast<uint32_t>(text.size()));
  out.Value(kJsonChunk);
  out.Text(text);
  out.Value(static_cast<uint32_t>(offset_));
  out.Value(kBinChunk);
}

void GlbBuilder::Finish(ChunkedWriter& out) const {
  if (out.written() != fileBytes_) {
    throw std::logic_error("the .glb binary chunk does not match its buffer views");
  }
  out.Flush();
}

}  // namespace gridmesh::terrain
