/*
 * Writes a terrain mesh as GLB, OBJ, PLY or STL to a stream. WriteMesh picks the writer from the
 * format's table row, and each writer goes through the mesh's parts in order, turning positions
 * and normals to the file's up axis on the way. Counts that stand ahead of the data are taken with
 * the same triangle filter that later emits the faces, so the two agree. Binary records are
 * written in sequence, while OBJ text is formatted in parallel blocks that still reach the file in
 * order.
 */
#include "gridmesh/terrain/mesh_writers.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>
#include <vector>

#include "glb.h"
#include "gridmesh/terrain/height_field.h"
#include "writer_support.h"

// The binary formats below are little-endian, written straight from memory.
static_assert(std::endian::native == std::endian::little,
              "the writers assume a little-endian host");

namespace gridmesh::terrain {

namespace {

constexpr MeshFormatInfo kFormats[] = {
#define GRIDMESH_ROW(id, ext, name, up, writer, help) {MeshFormat::id, ext, name, up, writer, help},
    GRIDMESH_MESH_FORMATS(GRIDMESH_ROW)
#undef GRIDMESH_ROW
};

// Calls f(a, b, c) for every triangle that the file keeps.
template <typename F>
void ForEachKeptTriangle(std::span<const int32_t> t, F&& f) {
  // Leftover indices that make no full triple are ignored: 7 indices give two triangles. Writing i
  // + 2 < size, rather than subtracting from the unsigned size, keeps an empty span from wrapping
  // round.
  for (size_t i = 0; i + 2 < t.size(); i += 3) {
    if (!IsDegenerate(t[i], t[i + 1], t[i + 2])) f(t[i], t[i + 1], t[i + 2]);
  }
}

// Texture coordinates in OBJ and PLY put v = 0 at the bottom of the picture;
// the job's v (and glTF's) is 0 at the first row, so those files get 1 - v.
float BottomUpV(float v) {
  return 1.0f - v;
}

// (x, y, z) in the file's axes. For z up, 0 - z rather than -z, so that a
// zero stays +0.
GridMeshFloat3 Axes(const GridMeshFloat3& v, UpAxis up) {
  // The turn is a rotation about x, not a mirroring, so triangles keep their winding: up (0, 1, 0)
  // becomes (0, 0, 1), and (0, 0, 1) becomes (0, -1, 0).
  if (up == UpAxis::kY) return v;
  return {v.x, 0.0f - v.z, v.y};
}

const char* UpName(UpAxis up) {
  return up == UpAxis::kY ? "y up" : "z up";
}

void CheckFinite(const GridMeshFloat3& v) {
  if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z)) {
    throw InputError(
        "the mesh has a position or normal that is not a finite number; use a smaller --scale "
        "or --exaggerate");
  }
}

// Reports writing progress: `total` units, told every few percent.
class Progress {
 public:
  // A total of at least 1 keeps the division in Add defined for an empty mesh.
  Progress(const MeshData& mesh, int64_t total)
      : mesh_(mesh), total_(std::max<int64_t>(1, total)) {}
  void Add(int64_t units) {
    done_ += units;
    // Tells the callback once at least 1/64 of the total has been added since the last call: with
    // a total of 6400, after every 100 units or more. The counters have no lock, so calls to Add
    // must not overlap; ParallelText makes them from a single index of its loop.
    if (mesh_.progress && (done_ - told_) * 64 >= total_) {
      told_ = done_;
      // Capped because done_ can pass the total: WriteObj's total counts kept triangles only, but
      // ParallelText adds the skipped ones as well.
      mesh_.progress(std::min(1.0, static_cast<double>(done_) / static_cast<double>(total_)));
    }
  }

 private:
  const MeshData& mesh_;
  int64_t total_;
  int64_t done_ = 0;
  int64_t told_ = 0;
};

int64_t VertexCount(const MeshData& mesh) {
  int64_t n = 0;
  for (const MeshPart& p : mesh.parts) n += static_cast<int64_t>(p.vertices.size());
  return n;
}

// Formats `count` items as text in blocks on the mesh's loop, in waves of one
// block per worker, and writes the blocks in order: each wave is written (by
// one more index of the loop) while the next is being formatted.
// format(i, out) appends item i to `out`.
template <typename F>
void ParallelText(ChunkedWriter& w, Progress& progress, const ParallelLoop& loop, size_t count,
                  F&& format) {
  constexpr size_t kBlock = size_t{1} << 15;
  const auto workers = static_cast<size_t>(loop.workers());
  const size_t wave = kBlock * workers;
  // Two sets of strings, so that the index writing `ready` never touches a string that another
  // index is filling. Their capacity is reused from wave to wave.
  std::vector<std::string> ready(workers), next(workers);
  // Blocks of the wave from `start` into `texts`; with `previous`, index 0
  // writes the wave before it.
  const auto run = [&](size_t start, std::vector<std::string>& texts, size_t previous) {
    // Taking the smaller of count and start stops the unsigned subtraction from wrapping once
    // start is past the end. With 4 workers a wave is 131072 items; for 200000 items the second
    // wave has 68928 left, which makes 3 blocks, and the third has none, so that only the writing
    // remains.
    const size_t blocks = std::min(workers, (count - std::min(count, start) + kBlock - 1) / kBlock);
    const bool writes = previous != SIZE_MAX;
    loop(static_cast<int64_t>(blocks + (writes ? 1 : 0)), [&](int64_t index, int) {
      if (writes && index == 0) {
        // Stops at count, not at the number of strings, since after a short last wave the later
        // strings may still hold text of an older one.
        for (size_t k = 0; k < workers && previous + k * kBlock < count; ++k) w.Text(ready[k]);
        progress.Add(static_cast<int64_t>(std::min(count - previous, wave)));
        return;
      }
      const size_t k = static_cast<size_t>(index) - (writes ? 1 : 0);
      std::string& text = texts[k];
      text.clear();
      const size_t begin = start + k * kBlock;
      const size_t end = std::min(count, begin + kBlock);
      for (size_t i = begin; i < end; ++i) format(i, text);
    });
  };
  if (count == 0) return;
  run(0, ready, SIZE_MAX);
  for (size_t start = 0; start < count; start += wave) {
    // Relies on the loop returning only when all its indices are done; the swap then makes the
    // wave just formatted the next to be written. The last pass formats nothing and only writes.
    run(start + wave, next, start);
    ready.swap(next);
  }
}

void AppendFloat(std::string& out, float value) {
  char digits[32];
  // Without a format or precision, to_chars gives the shortest text that reads back as the same
  // float, with a point as decimal sign in any locale. The longest such text fits well within 32
  // characters.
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

std::span<const MeshFormatInfo> MeshFormats() {
  return kFormats;
}

const MeshFormatInfo& Info(MeshFormat format) {
  // No bounds check: the cast value must be a row of kFormats, which holds only while rows and
  // enum values share one order.
  return kFormats[static_cast<size_t>(format)];
}

std::optional<MeshFormat> MeshFormatFromPath(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // The extension keeps its dot, as those in the table must. Going through unsigned char matters
  // because tolower is undefined for negative values other than EOF.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const MeshFormatInfo& info : kFormats) {
    if (ext == info.extension) return info.format;
  }
  return std::nullopt;
}

const char* MeshFormatName(MeshFormat format) {
  return Info(format).name;
}

std::string MeshExtensionList() {
  std::string list;
  const size_t n = std::size(kFormats);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) list += i + 1 == n ? " or " : ", ";
    list += kFormats[i].extension;
  }
  return list;
}

MeshPart PartOf(const MeshView& view) {
  return {view.vertices, view.uvs, view.normals, view.triangles};
}

// Sets neither progress nor loop, which stay at MeshData's defaults; a caller who wants its own
// has to build a MeshData.
MeshData MeshOf(const MeshView& view, UpAxis up) {
  MeshData mesh;
  mesh.parts = {PartOf(view)};
  mesh.up = up;
  mesh.description = std::to_string(view.width) + " x " + std::to_string(view.depth) + " grid";
  return mesh;
}

int64_t CountKeptTriangles(std::span<const int32_t> triangles) {
  int64_t count = 0;
  // Uses the writers' own filter, so a count put in a header matches the faces that follow it.
  ForEachKeptTriangle(triangles, [&](int32_t, int32_t, int32_t) { ++count; });
  return count;
}

int64_t CountKeptTriangles(const MeshView& mesh) {
  return CountKeptTriangles(mesh.triangles);
}

int64_t CountKeptTriangles(const MeshData& mesh) {
  int64_t count = 0;
  for (const MeshPart& p : mesh.parts) count += CountKeptTriangles(p.triangles);
  return count;
}

// The binary chunk is streamed from the parts' own buffers; only positions
// turned z up and the kept indices pass through a small buffer on the way.
void WriteGlb(const MeshData& mesh, std::ostream& out) {
  GlbBuilder glb;
  const size_t terrain = glb.AddMesh("terrain");
  glb.AddNode("terrain", terrain);
  int64_t work = 0;
  for (const MeshPart& part : mesh.parts) {
    GlbPrimitive primitive;
    primitive.vertices = part.vertices.size();
    // The head needs sizes and bounds before any data, so this pass goes over every vertex first.
    // It also means that a value that isn't finite throws before a byte is written. Bounds are
    // taken after the axis turn, as they must describe the positions in the file.
    for (size_t i = 0; i < part.vertices.size(); ++i) {
      const GridMeshFloat3 v = Axes(part.vertices[i], mesh.up);
      CheckFinite(v);
      CheckFinite(part.normals[i]);
      const float c[3] = {v.x, v.y, v.z};
      for (int k = 0; k < 3; ++k) {
        primitive.minimum[k] = i == 0 ? c[k] : std::min(primitive.minimum[k], c[k]);
        primitive.maximum[k] = i == 0 ? c[k] : std::max(primitive.maximum[k], c[k]);
      }
    }
    const int64_t kept = CountKeptTriangles(part.triangles);
    // Three indices for each kept triangle; the loop that streams them below must emit exactly as
    // many.
    primitive.indices = static_cast<size_t>(kept) * 3;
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
    // The data of a part goes out as positions, normals, uvs and then indices, with n entries in
    // each of the first three. Normals and uvs must therefore be as long as the vertices.
    for (const auto* source : {&part.vertices, &part.normals}) {
      if (mesh.up == UpAxis::kY) {
        w.Bytes(source->data(), n * sizeof(GridMeshFloat3));
        continue;
      }
      // Turns at most 65536 vectors at a time, so the extra memory stays small however large the
      // part is.
      for (size_t begin = 0; begin < n; begin += kBlock) {
        const size_t end = std::min(n, begin + kBlock);
        turned.clear();
        for (size_t i = begin; i < end; ++i) turned.push_back(Axes((*source)[i], mesh.up));
        w.Bytes(turned.data(), turned.size() * sizeof(GridMeshFloat3));
      }
    }
    w.Bytes(part.uvs.data(), n * sizeof(GridMeshFloat2));
    progress.Add(static_cast<int64_t>(n));
    indices.clear();
    ForEachKeptTriangle(part.triangles, [&](int32_t a, int32_t b, int32_t c) {
      indices.insert(indices.end(), {static_cast<uint32_t>(a), static_cast<uint32_t>(b),
                                     static_cast<uint32_t>(c)});
      // Flushes after 65536 triangles; the remainder goes out after the loop, before the next
      // part's positions.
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

// Text formatted on all cores; vertices of later parts are numbered on.
void WriteObj(const MeshData& mesh, std::ostream& out) {
  ChunkedWriter w(out);
  int64_t triangles = CountKeptTriangles(mesh);
  // Three units per vertex, for its v, vt and vn lines.
  Progress progress(mesh, 3 * VertexCount(mesh) + triangles);
  w.Text("# ");
  w.Text(kGenerator);
  w.Text(": ");
  w.Text(mesh.description);
  w.Text(", ");
  w.Text(UpName(mesh.up));
  w.Text(", counter-clockwise faces seen from above\n");
  for (const MeshPart& part : mesh.parts) {
    ParallelText(w, progress, mesh.loop, part.vertices.size(), [&](size_t i, std::string& s) {
      AppendTriple(s, "v ", Axes(part.vertices[i], mesh.up));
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
  int64_t base = 1;  // OBJ counts from 1
  for (const MeshPart& part : mesh.parts) {
    const std::span<const int32_t> t = part.triangles;
    ParallelText(w, progress, mesh.loop, t.size() / 3, [&](size_t k, std::string& s) {
      const int32_t a = t[3 * k], b = t[3 * k + 1], c = t[3 * k + 2];
      // Returning without appending leaves no line, so the blocks still join up cleanly.
      if (IsDegenerate(a, b, c)) return;
      s += 'f';
      for (const int32_t index : {a, b, c}) {
        // One number serves position, uv and normal, which works because all three lists run over
        // the parts in the same order and have equal lengths in each part. If the first part has 4
        // vertices, index 0 of the second is written as 5/5/5.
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

void WritePly(const MeshData& mesh, std::ostream& out) {
  ChunkedWriter w(out);
  const int64_t triangles = CountKeptTriangles(mesh);
  Progress progress(mesh, VertexCount(mesh) + triangles);
  w.Text("ply\nformat binary_little_endian 1.0\ncomment ");
  w.Text(kGenerator);
  w.Text(": ");
  w.Text(mesh.description);
  w.Text(", ");
  w.Text(UpName(mesh.up));
  w.Text(", counter-clockwise faces seen from above\nelement vertex ");
  w.Int(VertexCount(mesh));
  w.Text(
      "\nproperty float x\nproperty float y\nproperty float z\n"
      "property float nx\nproperty float ny\nproperty float nz\n"
      "property float s\nproperty float t\nelement face ");
  // Readers take exactly this many face records, so it has to be the filtered count and not the
  // raw number of triples.
  w.Int(triangles);
  w.Text("\nproperty list uchar int vertex_indices\nend_header\n");
  for (const MeshPart& part : mesh.parts) {
    for (size_t i = 0; i < part.vertices.size(); ++i) {
      const GridMeshFloat3 v = Axes(part.vertices[i], mesh.up);
      const GridMeshFloat3 n = Axes(part.normals[i], mesh.up);
      CheckFinite(v);
      // Eight floats, 32 bytes without padding, in the order in which the header declares the
      // properties.
      const float record[8] = {v.x, v.y, v.z,           n.x,
                               n.y, n.z, part.uvs[i].x, BottomUpV(part.uvs[i].y)};
      w.Bytes(record, sizeof record);
    }
    progress.Add(static_cast<int64_t>(part.vertices.size()));
  }
  int64_t base = 0;
  for (const MeshPart& part : mesh.parts) {
    // The highest index of a part is base plus its vertex count less one, so a sum within
    // int32_t's range keeps the casts below from overflowing.
    if (base + static_cast<int64_t>(part.vertices.size()) > std::numeric_limits<int32_t>::max()) {
      throw InputError(
          "the mesh has more vertices than PLY's int indices count; use a smaller "
          "grid");
    }
    ForEachKeptTriangle(part.triangles, [&](int32_t a, int32_t b, int32_t c) {
      w.Value(uint8_t{3});
      // The sums are made in 64 bits, as base is int64_t, and only then narrowed. A face takes 13
      // bytes: the count 3 and three ints.
      const int32_t face[3] = {static_cast<int32_t>(a + base), static_cast<int32_t>(b + base),
                               static_cast<int32_t>(c + base)};
      w.Bytes(face, sizeof face);
    });
    progress.Add(CountKeptTriangles(part.triangles));
    base += static_cast<int64_t>(part.vertices.size());
  }
  w.Flush();
}

void WriteStl(const MeshData& mesh, std::ostream& out) {
  const int64_t count = CountKeptTriangles(mesh);
  // The format stores the count in 32 bits; testing it here refuses the mesh before anything is
  // written.
  if (count > std::numeric_limits<uint32_t>::max()) {
    throw InputError("the mesh has " + std::to_string(count) +
                     " triangles, more than binary STL counts; use a smaller grid");
  }
  ChunkedWriter w(out);
  Progress progress(mesh, count);
  // The 80-byte header must not begin with "solid", which marks ASCII STL.
  char header[80] = {};
  // A long description is cut to 79 characters and a zero, and a short one leaves the rest of the
  // zeroed array, so the header has its fixed 80 bytes either way.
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
      // Cross product of the two edges from p, taken on turned corners so that the normal is in
      // the file's axes: edges (1, 0, 0) and (0, 1, 0) give (0, 0, 1).
      float nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
      const float length = std::sqrt(nx * nx + ny * ny + nz * nz);
      // The filter sees only indices, so three different vertices on one line can get this far.
      // Their normal stays zero instead of becoming NaN by a division by 0.
      if (length > 0.0f) {
        nx /= length;
        ny /= length;
        nz /= length;
      }
      const float record[12] = {nx, ny, nz, p.x, p.y, p.z, q.x, q.y, q.z, r.x, r.y, r.z};
      w.Bytes(record, sizeof record);
      // The two-byte attribute field ends the 50-byte record, after 12 floats of 4 bytes.
      w.Value(uint16_t{0});
      progress.Add(1);
    });
  }
  w.Flush();
}

void WriteMesh(MeshFormat format, const MeshData& mesh, std::ostream& out) {
  Info(format).write(mesh, out);
}

void WriteMesh(MeshFormat format, const MeshView& mesh, std::ostream& out,
               std::optional<UpAxis> up) {
  WriteMesh(format, MeshOf(mesh, up.value_or(Info(format).up)), out);
}

}  // namespace gridmesh::terrain
