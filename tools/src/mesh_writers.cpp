/*
 * Serialises a grid mesh as binary glTF, OBJ, binary PLY or binary STL onto a stream that the
 * caller supplies. WriteMesh picks the writer from a format value, which MeshFormatFromPath can
 * derive from a file extension. The writers send their bytes through ChunkedWriter and take
 * triangles through ForEachKeptTriangle, so the counts in a header agree with the records after
 * it. Output goes strictly forward, which is why sizes and counts are worked out before the first
 * byte. A mesh too large for its format throws InputError with nothing written, while a stream
 * failure throws std::runtime_error partway through.
 */
#include "gridmesh_tools/mesh_writers.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "gridmesh_tools/height_field.h"

// The binary formats below are little-endian, written straight from memory.
static_assert(std::endian::native == std::endian::little,
              "the writers assume a little-endian host");

namespace gridmesh::tools {

namespace {

constexpr const char* kGenerator = "gridmesh " GRIDMESH_TOOLS_VERSION;

// Calls f(a, b, c) for every triangle that the file keeps.
template <typename F>
void ForEachKeptTriangle(const MeshView& mesh, F&& f) {
  const auto& t = mesh.triangles;
  // Writing the bound as i + 2 keeps an empty list from wrapping around, as size() - 2 would, and
  // ignores one or two leftover indices at the end.
  for (size_t i = 0; i + 2 < t.size(); i += 3) {
    if (!IsDegenerate(t[i], t[i + 1], t[i + 2])) f(t[i], t[i + 1], t[i + 2]);
  }
}

// Collects output in a buffer and hands it to the stream in large pieces.
class ChunkedWriter {
 public:
  // Before an append the buffer holds at most kChunk - 1 bytes, so a piece of up to 257 bytes fits
  // without reallocation: 1048575 + 257 = 1048832 = kChunk + 256.
  explicit ChunkedWriter(std::ostream& out) : out_(out) { buffer_.reserve(kChunk + 256); }
  // Destruction does not flush, so each writer must end with Flush(), which can still throw when
  // the last bytes fail.
  ~ChunkedWriter() = default;

  void Bytes(const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    // A piece larger than a chunk is copied in whole and written at once, so the buffer can grow
    // to the size of the largest array passed.
    buffer_.insert(buffer_.end(), p, p + size);
    if (buffer_.size() >= kChunk) Flush();
  }
  // Copies the object's bytes as they lie in memory, so T must be trivially copyable and without
  // padding. The width in the file is that of T, which is why callers spell out uint32_t or
  // uint16_t.
  template <typename T>
  void Value(const T& value) {
    Bytes(&value, sizeof value);
  }
  void Text(std::string_view text) { Bytes(text.data(), text.size()); }
  // Without a precision, to_chars gives the shortest digits that read back as the same float, with
  // a point as the decimal mark whatever the locale: 0.1f becomes "0.1".
  void Float(float value) {
    char digits[32];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    Bytes(digits, static_cast<size_t>(result.ptr - digits));
  }
  void Int(int64_t value) {
    // The longest int64_t, -9223372036854775808, takes 20 characters.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    Bytes(digits, static_cast<size_t>(result.ptr - digits));
  }
  // Empties the buffer but keeps its capacity. It does not flush the stream itself, so bytes may
  // still wait there when a writer returns, and the stream's owner has to check its close.
  void Flush() {
    out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
    if (!out_) throw std::runtime_error("writing the mesh file failed (disk full?)");
  }

 private:
  static constexpr size_t kChunk = size_t{1} << 20;
  std::ostream& out_;
  std::vector<char> buffer_;
};

// Texture coordinates in OBJ and PLY put v = 0 at the bottom of the picture;
// the job's v (and glTF's) is 0 at the first row, so those files get 1 - v.
float BottomUpV(float v) {
  return 1.0f - v;
}

}  // namespace

std::optional<MeshFormat> MeshFormatFromPath(const std::filesystem::path& path) {
  // Only the last extension counts, so "a.obj.glb" is a .glb, and a name without one gives
  // nullopt.
  std::string ext = path.extension().string();
  // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes,
  // hence the unsigned char parameter.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == ".glb") return MeshFormat::kGlb;
  if (ext == ".obj") return MeshFormat::kObj;
  if (ext == ".ply") return MeshFormat::kPly;
  if (ext == ".stl") return MeshFormat::kStl;
  return std::nullopt;
}

const char* MeshFormatName(MeshFormat format) {
  switch (format) {
    case MeshFormat::kGlb:
      return "glTF binary";
    case MeshFormat::kObj:
      return "OBJ";
    case MeshFormat::kPly:
      return "PLY";
    case MeshFormat::kStl:
      return "STL";
  }
  return "?";
}

// Costs a full pass over the indices. PLY and STL need the number in their header ahead of the
// first face, and WriteGlb reserves its index array by it.
int64_t CountKeptTriangles(const MeshView& mesh) {
  int64_t count = 0;
  ForEachKeptTriangle(mesh, [&](int32_t, int32_t, int32_t) { ++count; });
  return count;
}

// Gathers the kept indices first, since their number sets the buffer length and whether the mesh
// is drawn as triangles or points. Normals and texture coordinates are copied by the vertex count,
// so each must hold at least as many entries as the positions.
void WriteGlb(const MeshView& mesh, std::ostream& out) {
  using nlohmann::json;
  const size_t vertexCount = mesh.vertices.size();
  std::vector<uint32_t> indices;
  indices.reserve(static_cast<size_t>(CountKeptTriangles(mesh)) * 3);
  ForEachKeptTriangle(mesh, [&](int32_t a, int32_t b, int32_t c) {
    indices.insert(indices.end(),
                   {static_cast<uint32_t>(a), static_cast<uint32_t>(b), static_cast<uint32_t>(c)});
  });

  // Binary chunk: positions, normals, texture coordinates, indices; every
  // section a multiple of 4 bytes, so each starts aligned.
  const size_t positionBytes = vertexCount * sizeof(GridMeshFloat3);
  const size_t normalBytes = vertexCount * sizeof(GridMeshFloat3);
  const size_t uvBytes = vertexCount * sizeof(GridMeshFloat2);
  const size_t indexBytes = indices.size() * sizeof(uint32_t);
  const size_t binBytes = positionBytes + normalBytes + uvBytes + indexBytes;
  // GLB lengths are 32-bit; leave room for the header and the JSON chunk.
  if (binBytes > std::numeric_limits<uint32_t>::max() - (size_t{1} << 20)) {
    throw InputError("the mesh needs " + std::to_string(binBytes) +
                     " bytes of buffers, more than a .glb file holds (4 GiB); write .ply or "
                     ".obj instead, or use a smaller grid");
  }

  std::array<float, 3> minimum{}, maximum{};
  // glTF requires min and max on the position accessor. Starting from the first vertex rather than
  // from zero matters: heights from 100 to 200 would otherwise report a minimum of 0. Without
  // vertices both stay zero.
  if (vertexCount > 0) {
    minimum = {mesh.vertices[0].x, mesh.vertices[0].y, mesh.vertices[0].z};
    maximum = minimum;
  }
  for (const GridMeshFloat3& v : mesh.vertices) {
    const float c[3] = {v.x, v.y, v.z};
    for (int k = 0; k < 3; ++k) {
      minimum[k] = std::min(minimum[k], c[k]);
      maximum[k] = std::max(maximum[k], c[k]);
    }
  }

  constexpr int kFloat = 5126;
  constexpr int kUnsignedInt = 5125;
  constexpr int kArrayBuffer = 34962;
  constexpr int kElementArrayBuffer = 34963;
  json gltf;
  gltf["asset"] = {{"version", "2.0"}, {"generator", kGenerator}};
  gltf["scene"] = 0;
  gltf["scenes"] = json::array({{{"nodes", {0}}}});
  gltf["nodes"] = json::array({{{"mesh", 0}, {"name", "terrain"}}});
  // These numbers are positions in the accessors array below, so the order of the push_back calls
  // there must not change.
  json attributes = {{"POSITION", 0}, {"NORMAL", 1}, {"TEXCOORD_0", 2}};
  json primitive = {{"attributes", attributes}};
  if (indices.empty()) {
    // No triangle survives (a grid one point wide, or every quad dropped): the
    // points alone, since an accessor may not be empty.
    primitive["mode"] = 0;
  } else {
    // Accessor 3 is appended below under the same condition. Mode 4 means triangles, and mode 0 in
    // the other branch means points.
    primitive["indices"] = 3;
    primitive["mode"] = 4;
  }
  gltf["meshes"] = json::array({{{"name", "terrain"}, {"primitives", {primitive}}}});
  gltf["buffers"] = json::array({{{"byteLength", binBytes}}});
  json views = json::array();
  views.push_back(
      {{"buffer", 0}, {"byteOffset", 0}, {"byteLength", positionBytes}, {"target", kArrayBuffer}});
  views.push_back({{"buffer", 0},
                   {"byteOffset", positionBytes},
                   {"byteLength", normalBytes},
                   {"target", kArrayBuffer}});
  views.push_back({{"buffer", 0},
                   {"byteOffset", positionBytes + normalBytes},
                   {"byteLength", uvBytes},
                   {"target", kArrayBuffer}});
  json accessors = json::array();
  accessors.push_back({{"bufferView", 0},
                       {"componentType", kFloat},
                       {"count", vertexCount},
                       {"type", "VEC3"},
                       {"min", minimum},
                       {"max", maximum}});
  accessors.push_back(
      {{"bufferView", 1}, {"componentType", kFloat}, {"count", vertexCount}, {"type", "VEC3"}});
  accessors.push_back(
      {{"bufferView", 2}, {"componentType", kFloat}, {"count", vertexCount}, {"type", "VEC2"}});
  // View and accessor 3 come last, so numbers 0 to 2 stay valid with or without them.
  if (!indices.empty()) {
    views.push_back({{"buffer", 0},
                     {"byteOffset", positionBytes + normalBytes + uvBytes},
                     {"byteLength", indexBytes},
                     {"target", kElementArrayBuffer}});
    accessors.push_back({{"bufferView", 3},
                         {"componentType", kUnsignedInt},
                         {"count", indices.size()},
                         {"type", "SCALAR"}});
  }
  gltf["bufferViews"] = views;
  gltf["accessors"] = accessors;

  std::string text = gltf.dump();
  // Chunks must be multiples of 4 bytes long, and trailing spaces are harmless in JSON. A text of
  // 301 bytes gets 3 spaces, and the outer % 4 makes one of 304 get none instead of 4.
  text.append((4 - text.size() % 4) % 4, ' ');

  // The file header takes 12 bytes and each of the two chunk headers 8: a text of 304 and a buffer
  // of 152 give 12 + 8 + 304 + 8 + 152 = 484.
  const auto total = static_cast<uint32_t>(12 + 8 + text.size() + 8 + binBytes);
  ChunkedWriter w(out);
  w.Value(uint32_t{0x46546C67});  // "glTF"
  w.Value(uint32_t{2});
  w.Value(total);
  w.Value(static_cast<uint32_t>(text.size()));
  w.Value(uint32_t{0x4E4F534A});  // "JSON"
  w.Text(text);
  w.Value(static_cast<uint32_t>(binBytes));
  w.Value(uint32_t{0x004E4942});  // "BIN\0"
  // The order of these four must match the byte offsets of the buffer views.
  w.Bytes(mesh.vertices.data(), positionBytes);
  w.Bytes(mesh.normals.data(), normalBytes);
  w.Bytes(mesh.uvs.data(), uvBytes);
  w.Bytes(indices.data(), indexBytes);
  w.Flush();
}

// Writes positions, texture coordinates and normals as three separate lists, all in vertex order,
// so that one index serves for all three in a face.
void WriteObj(const MeshView& mesh, std::ostream& out) {
  ChunkedWriter w(out);
  w.Text("# ");
  w.Text(kGenerator);
  w.Text(": ");
  w.Int(mesh.width);
  w.Text(" x ");
  w.Int(mesh.depth);
  w.Text(" grid, y up, counter-clockwise faces seen from above\n");
  auto triple = [&](const char* tag, float a, float b, float c) {
    w.Text(tag);
    w.Float(a);
    w.Text(" ");
    w.Float(b);
    w.Text(" ");
    w.Float(c);
    w.Text("\n");
  };
  for (const GridMeshFloat3& v : mesh.vertices) triple("v ", v.x, v.y, v.z);
  for (const GridMeshFloat2& t : mesh.uvs) {
    w.Text("vt ");
    w.Float(t.x);
    w.Text(" ");
    w.Float(BottomUpV(t.y));
    w.Text("\n");
  }
  for (const GridMeshFloat3& n : mesh.normals) triple("vn ", n.x, n.y, n.z);
  ForEachKeptTriangle(mesh, [&](int32_t a, int32_t b, int32_t c) {
    w.Text("f");
    for (const int32_t index : {a, b, c}) {
      // Widened before the addition so that the largest int32_t cannot overflow. Triangle (0, 1,
      // 2) becomes "f 1/1/1 2/2/2 3/3/3".
      const int64_t one = int64_t{index} + 1;  // OBJ counts from 1
      w.Text(" ");
      w.Int(one);
      w.Text("/");
      w.Int(one);
      w.Text("/");
      w.Int(one);
    }
    w.Text("\n");
  });
  w.Flush();
}

// The header declares the layout that readers use to step through the binary part, so its
// properties must keep the order and types of the records below. Normals and texture coordinates
// are read at each vertex's index and must be as long as the vertex list.
void WritePly(const MeshView& mesh, std::ostream& out) {
  ChunkedWriter w(out);
  w.Text("ply\nformat binary_little_endian 1.0\ncomment ");
  w.Text(kGenerator);
  w.Text(", y up, counter-clockwise faces seen from above\nelement vertex ");
  w.Int(static_cast<int64_t>(mesh.vertices.size()));
  w.Text(
      "\nproperty float x\nproperty float y\nproperty float z\n"
      "property float nx\nproperty float ny\nproperty float nz\n"
      "property float s\nproperty float t\nelement face ");
  w.Int(CountKeptTriangles(mesh));
  w.Text("\nproperty list uchar int vertex_indices\nend_header\n");
  for (size_t i = 0; i < mesh.vertices.size(); ++i) {
    const GridMeshFloat3& v = mesh.vertices[i];
    const GridMeshFloat3& n = mesh.normals[i];
    const float record[8] = {v.x, v.y, v.z, n.x, n.y, n.z, mesh.uvs[i].x, BottomUpV(mesh.uvs[i].y)};
    w.Bytes(record, sizeof record);
  }
  ForEachKeptTriangle(mesh, [&](int32_t a, int32_t b, int32_t c) {
    // The count byte is written apart from the indices because a struct of both would be padded; a
    // face takes 1 + 12 = 13 bytes.
    w.Value(uint8_t{3});
    const int32_t face[3] = {a, b, c};
    w.Bytes(face, sizeof face);
  });
  w.Flush();
}

// STL shares no vertices: each facet repeats its three corners in full. The file takes 84 + 50
// bytes per triangle, so 2 triangles make 184.
void WriteStl(const MeshView& mesh, std::ostream& out) {
  const int64_t count = CountKeptTriangles(mesh);
  if (count > std::numeric_limits<uint32_t>::max()) {
    throw InputError("the mesh has " + std::to_string(count) +
                     " triangles, more than binary STL counts; use a smaller grid");
  }
  ChunkedWriter w(out);
  // The 80-byte header must not begin with "solid", which marks ASCII STL.
  char header[80] = {};
  std::snprintf(header, sizeof header, "%s binary STL, y up, %d x %d grid", kGenerator, mesh.width,
                mesh.depth);
  w.Bytes(header, sizeof header);
  w.Value(static_cast<uint32_t>(count));
  ForEachKeptTriangle(mesh, [&](int32_t a, int32_t b, int32_t c) {
    const GridMeshFloat3& p = mesh.vertices[static_cast<size_t>(a)];
    const GridMeshFloat3& q = mesh.vertices[static_cast<size_t>(b)];
    const GridMeshFloat3& r = mesh.vertices[static_cast<size_t>(c)];
    // Facet normal by the right-hand rule over the vertex order.
    const float ux = q.x - p.x, uy = q.y - p.y, uz = q.z - p.z;
    const float vx = r.x - p.x, vy = r.y - p.y, vz = r.z - p.z;
    // For p = (0,0,0), q = (0,0,1), r = (1,0,0), u is (0,0,1) and v is (1,0,0), which gives
    // (0,1,0), pointing up.
    float nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
    const float length = std::sqrt(nx * nx + ny * ny + nz * nz);
    // Three different indices can still span no area. The normal then stays zero, where dividing
    // would give NaN.
    if (length > 0.0f) {
      nx /= length;
      ny /= length;
      nz /= length;
    }
    const float record[12] = {nx, ny, nz, p.x, p.y, p.z, q.x, q.y, q.z, r.x, r.y, r.z};
    w.Bytes(record, sizeof record);
    // The attribute count that closes each facet, bringing its 48 bytes of floats to 50.
    w.Value(uint16_t{0});
  });
  w.Flush();
}

void WriteMesh(MeshFormat format, const MeshView& mesh, std::ostream& out) {
  switch (format) {
    case MeshFormat::kGlb:
      return WriteGlb(mesh, out);
    case MeshFormat::kObj:
      return WriteObj(mesh, out);
    case MeshFormat::kPly:
      return WritePly(mesh, out);
    case MeshFormat::kStl:
      return WriteStl(mesh, out);
  }
}

}  // namespace gridmesh::tools
