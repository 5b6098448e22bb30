// Every mesh writer's file read back by a reader that does not share its
// code, and compared with the buffers bit for bit.
#include <gtest/gtest.h>
#include <tiny_obj_loader.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "glb.h"
#include "gridmesh/terrain/height_field.h"
#include "gridmesh/terrain/mesh_writers.h"
#include "gridmesh/terrain/output_file.h"
#include "gridmesh/terrain/solid.h"
#include "test_support.h"

namespace gridmesh::terrain {
namespace {

using nlohmann::json;
using testing::AsBytes;
using testing::Glb;
using testing::Load;
using testing::MakeMesh;
using testing::MeshBuffers;
using testing::SameBits;
using testing::ScratchFolder;

// 5 x 4 points with uneven heights, a non-uniform scale and two quads dropped.
MeshBuffers Terrain() {
  // The grid has 4 x 3 = 12 quads, numbered row by row, so the dropped ones are quad 1 (x 1, z 0)
  // and quad 9 (x 1, z 2). That leaves 10 quads, or 20 triangles, on 20 vertices. The remainder
  // runs from 0 to 4, so the heights take both signs: point (0, 0) gives -0.2 and point (1, 0)
  // gives 2 * 0.37 - 0.2 = 0.54 before the scale.
  return MakeMesh(
      5, 4, [](int x, int z) { return static_cast<float>((x * 7 + z * 3) % 5) * 0.37f - 0.2f; },
      {1, 9}, {2.0f, 0.5f, 3.0f});
}

struct Fixture {
  const char* name;
  MeshBuffers mesh;
};

// Including the edge cases: every quad dropped, and a grid one point wide.
std::vector<Fixture> Fixtures() {
  // The last two have no triangle to keep, for different reasons: 3 x 3 points have four quads and
  // 0 to 3 are all dropped, while a grid one point wide has no quads at all. Tests that loop over
  // these fixtures therefore have to cope with an empty index list.
  return {
      {"terrain", Terrain()},
      {"all dropped",
       MakeMesh(3, 3, [](int x, int) { return static_cast<float>(x); }, {0, 1, 2, 3})},
      {"one column", MakeMesh(1, 4, [](int, int z) { return static_cast<float>(z); })},
  };
}

// In the job's own axes (y up) unless told.
std::string WriteToString(MeshFormat format, const MeshView& mesh, UpAxis up = UpAxis::kY) {
  std::ostringstream out(std::ios::binary);
  WriteMesh(format, mesh, out, up);
  return out.str();
}

// For a mesh already put together as MeshData. It takes no axis, because that choice is among the
// options given to MeshOf when the data is built.
std::string WriteToString(MeshFormat format, const MeshData& mesh) {
  std::ostringstream out(std::ios::binary);
  WriteMesh(format, mesh, out);
  return out.str();
}

// Commit comes after the whole mesh is written and before the path is handed back, so a reader
// opens a finished file. Tests that loop over fixtures pass the same name each time, and a later
// file replaces the earlier one.
std::filesystem::path WriteToFile(const ScratchFolder& folder, const std::string& name,
                                  MeshFormat format, const MeshView& mesh) {
  OutputFile file(folder / name);
  WriteMesh(format, mesh, file.stream(), UpAxis::kY);
  file.Commit();
  return folder / name;
}

TEST(GlbWriter, BuffersReadBackThroughTheJsonAndBinaryChunks) {
  for (const Fixture& f : Fixtures()) {
    SCOPED_TRACE(f.name);
    const MeshBuffers& m = f.mesh;
    const Glb glb(WriteToString(MeshFormat::kGlb, m.View()));
    const json& gltf = glb.gltf;
    EXPECT_EQ(gltf["asset"]["version"], "2.0");
    ASSERT_EQ(gltf["meshes"].size(), 1u);
    ASSERT_EQ(gltf["nodes"].size(), 1u);
    EXPECT_EQ(gltf["nodes"][0]["mesh"], 0);
    EXPECT_EQ(gltf["scenes"][gltf["scene"].get<int>()]["nodes"], json::array({0}));
    ASSERT_EQ(gltf["meshes"][0]["primitives"].size(), 1u);
    const json& primitive = gltf["meshes"][0]["primitives"][0];
    const json& attributes = primitive["attributes"];
    const size_t n = m.vertices.size();

    // The last two arguments are the element count and the bytes per element: 12 for three floats,
    // 8 for two. Comparing raw bytes also catches a wrong sign on a zero, which a float comparison
    // would let through.
    EXPECT_EQ(glb.Accessor(attributes["POSITION"], 5126, "VEC3", n, 12), AsBytes(m.vertices));
    EXPECT_EQ(glb.Accessor(attributes["NORMAL"], 5126, "VEC3", n, 12), AsBytes(m.normals));
    EXPECT_EQ(glb.Accessor(attributes["TEXCOORD_0"], 5126, "VEC2", n, 8), AsBytes(m.uvs));

    const json& position = gltf["accessors"][attributes["POSITION"].get<int>()];
    for (int k = 0; k < 3; ++k) {
      // Starting from the infinities lets the first vertex set both bounds. The expected values
      // come from the buffers, not from the file, so a wrong bound in the JSON can't confirm
      // itself.
      float lo = INFINITY, hi = -INFINITY;
      for (const GridMeshFloat3& v : m.vertices) {
        const float c = k == 0 ? v.x : k == 1 ? v.y : v.z;
        lo = std::min(lo, c);
        hi = std::max(hi, c);
      }
      // The bound travels as decimal text in the JSON, so it needs enough digits to come back as
      // exactly the same float.
      EXPECT_TRUE(SameBits(position["min"][k].get<float>(), lo)) << k;
      EXPECT_TRUE(SameBits(position["max"][k].get<float>(), hi)) << k;
    }

    const std::vector<int32_t> kept = m.KeptTriangles();
    // With nothing kept, the vertices are still written and drawn as points. The primitive then
    // has no index accessor, rather than an empty one.
    if (kept.empty()) {
      EXPECT_EQ(primitive["mode"], 0) << "points only";
      EXPECT_FALSE(primitive.contains("indices"));
    } else {
      // The mode may be left out, in which case glTF takes it as 4, triangles. The default passed
      // here accepts both spellings.
      EXPECT_EQ(primitive.value("mode", 4), 4);
      EXPECT_EQ(glb.Accessor(primitive["indices"], 5125, "SCALAR", kept.size(), 4), AsBytes(kept));
    }
  }
}

// Every length in a .glb is 32-bit, so the size check must count the whole
// file. Many small primitives make the JSON chunk far larger than the binary
// one: a check of the binary chunk alone would pass them.
TEST(GlbBuilder, SizeCheckCountsHeadersJsonChunkAndPadding) {
  // Builds the same file under a given limit and returns the size of its binary chunk. The order
  // matters: the primitives and the node are added before WriteHead, then exactly binaryBytes() of
  // data follow, then Finish. The string is assigned last, so an exception on the way leaves the
  // caller's copy as it was.
  const auto write = [](uint64_t limit, std::string& file) {
    GlbBuilder glb(limit);
    const size_t mesh = glb.AddMesh("m");
    for (int i = 0; i < 50; ++i) glb.AddPrimitive(mesh, {3, 3, {0, 0, 0}, {1, 1, 1}});
    glb.AddNode("n", mesh);
    std::ostringstream out(std::ios::binary);
    ChunkedWriter w(out);
    glb.WriteHead(w, "the test mesh", "make it smaller");
    // Zeros take the place of real vertex and index data, since only the sizes matter to this
    // test.
    w.Bytes(std::string(glb.binaryBytes(), '\0').data(), glb.binaryBytes());
    glb.Finish(w);
    file = out.str();
    return glb.binaryBytes();
  };
  std::string file;
  // The first run, at the full limit, measures the file. The later runs use that size as their own
  // limit, so the test needs no byte count written by hand.
  const uint64_t binary = write(kGlbMaxBytes, file);
  const uint64_t size = file.size();
  // A .glb starts with a 4-byte magic and a 4-byte version, so the total length is at offset 8.
  EXPECT_EQ(Load<uint32_t>(file, 8), size) << "the header's total";
  EXPECT_EQ(size % 4, 0u);
  // Makes sure the test can tell the two checks apart. The binary chunk is under a third of the
  // file, so a check of that chunk alone would accept the limit of size - 1 below.
  ASSERT_LT(3 * binary, size) << "the JSON chunk dominates";

  EXPECT_NO_THROW(write(size, file)) << "exactly the limit fits";
  EXPECT_EQ(file.size(), size);
  // A marker that shows whether the refused run got as far as handing back a file.
  file = "untouched";
  try {
    write(size - 1, file);
    ADD_FAILURE() << "one byte over the limit was written";
  } catch (const InputError& e) {
    // A find result of 0 means that the message begins with this text, including the full file
    // size and not just that of the binary chunk.
    EXPECT_EQ(std::string(e.what()).find("the test mesh needs a .glb file of " +
                                         std::to_string(size) + " bytes"),
              0u)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("; make it smaller"), std::string::npos) << e.what();
  }
  EXPECT_EQ(file, "untouched");
}

// The Khronos glTF validator, run with Node: no errors, no warnings.
TEST(GlbWriter, KhronosValidatorFindsNoIssues) {
  ScratchFolder folder;
  for (const Fixture& f : Fixtures()) {
    SCOPED_TRACE(f.name);
    const json report =
        testing::ValidateGltf(WriteToFile(folder, "mesh.glb", MeshFormat::kGlb, f.mesh.View()));
    // Stops here when the validator gave no report object, because the lookups below need one.
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["issues"]["numErrors"], 0) << report["issues"].dump(2);
    EXPECT_EQ(report["issues"]["numWarnings"], 0) << report["issues"].dump(2);
    // Holds for the fixtures without triangles too: their points are one draw call.
    EXPECT_EQ(report["info"]["drawCallCount"], 1);
  }
}

TEST(ObjWriter, TinyObjLoaderReadsTheBuffersBack) {
  ScratchFolder folder;
  for (const Fixture& f : Fixtures()) {
    SCOPED_TRACE(f.name);
    const MeshBuffers& m = f.mesh;
    const auto path = WriteToFile(folder, "mesh.obj", MeshFormat::kObj, m.View());
    tinyobj::attrib_t attrib;
    std::vector<tinyobj::shape_t> shapes;
    std::vector<tinyobj::material_t> materials;
    std::string warn, err;
    // The last argument turns triangulation off, so the face sizes checked below are those in the
    // file and not ones the loader made by splitting polygons.
    ASSERT_TRUE(
        tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err, path.c_str(), nullptr, false))
        << err;
    EXPECT_EQ(err, "");
    // The loader returns flat arrays, three floats per position or normal and two per texture
    // coordinate. The sizes are asserted first because the loop below indexes these arrays by the
    // buffers' own count.
    ASSERT_EQ(attrib.vertices.size(), 3 * m.vertices.size());
    ASSERT_EQ(attrib.normals.size(), 3 * m.normals.size());
    ASSERT_EQ(attrib.texcoords.size(), 2 * m.uvs.size());
    for (size_t i = 0; i < m.vertices.size(); ++i) {
      const GridMeshFloat3& v = m.vertices[i];
      const GridMeshFloat3& n = m.normals[i];
      EXPECT_TRUE(SameBits(attrib.vertices[3 * i], v.x) &&
                  SameBits(attrib.vertices[3 * i + 1], v.y) &&
                  SameBits(attrib.vertices[3 * i + 2], v.z))
          << "v " << i;
      EXPECT_TRUE(SameBits(attrib.normals[3 * i], n.x) &&
                  SameBits(attrib.normals[3 * i + 1], n.y) &&
                  SameBits(attrib.normals[3 * i + 2], n.z))
          << "vn " << i;
      // OBJ's v grows upwards from the bottom of the picture.
      EXPECT_TRUE(SameBits(attrib.texcoords[2 * i], m.uvs[i].x) &&
                  SameBits(attrib.texcoords[2 * i + 1], 1.0f - m.uvs[i].y))
          << "vt " << i;
    }
    const std::vector<int32_t> kept = m.KeptTriangles();
    std::vector<int32_t> read;
    for (const tinyobj::shape_t& shape : shapes) {
      for (const unsigned char count : shape.mesh.num_face_vertices) EXPECT_EQ(count, 3);
      // Each corner has to name the same index for position, normal and texture coordinate. Once
      // that holds, the position index alone describes the triangle. OBJ counts from 1 and the
      // loader from 0, so the result compares directly with the job's indices.
      for (const tinyobj::index_t& index : shape.mesh.indices) {
        EXPECT_EQ(index.vertex_index, index.normal_index);
        EXPECT_EQ(index.vertex_index, index.texcoord_index);
        read.push_back(index.vertex_index);
      }
    }
    EXPECT_EQ(read, kept);
  }
}

// Large enough for the text to be formatted in many blocks on many threads:
// every line arrives, in order.
TEST(ObjWriter, ManyBlocksComeOutInOrder) {
  // This is 700,000 points and 999 * 699 = 698,301 quads. The dropped ones lie in rows 0, 70 and
  // 697, so gaps in the face list fall near the start, further in and near the end.
  const MeshBuffers m = MakeMesh(1000, 700, [](int x, int z) { return float(x % 17) - z * 0.5f; },
                                 {5, 70000, 697001});
  ScratchFolder folder;
  const auto path = WriteToFile(folder, "big.obj", MeshFormat::kObj, m.View());
  tinyobj::attrib_t attrib;
  std::vector<tinyobj::shape_t> shapes;
  std::vector<tinyobj::material_t> materials;
  std::string warn, err;
  ASSERT_TRUE(
      tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err, path.c_str(), nullptr, false));
  ASSERT_EQ(attrib.vertices.size(), 3 * m.vertices.size());
  ASSERT_EQ(attrib.normals.size(), 3 * m.normals.size());
  // ASSERT ends the test at the first mismatch, where EXPECT could print a line for each of
  // 700,000 points. One component of each position and normal is enough to show a lost or swapped
  // line; the small fixtures compare the rest.
  for (size_t i = 0; i < m.vertices.size(); ++i) {
    ASSERT_TRUE(SameBits(attrib.vertices[3 * i + 1], m.vertices[i].y)) << i;
    ASSERT_TRUE(SameBits(attrib.normals[3 * i], m.normals[i].x)) << i;
  }
  std::vector<int32_t> read;
  for (const tinyobj::shape_t& shape : shapes) {
    for (const tinyobj::index_t& index : shape.mesh.indices) read.push_back(index.vertex_index);
  }
  EXPECT_EQ(read, m.KeptTriangles());
}

// A binary PLY reader: the header as text, then the records it declares.
TEST(PlyWriter, HeaderAndRecordsReadBack) {
  for (const Fixture& f : Fixtures()) {
    SCOPED_TRACE(f.name);
    const MeshBuffers& m = f.mesh;
    const std::string file = WriteToString(MeshFormat::kPly, m.View());
    const size_t end = file.find("end_header\n");
    ASSERT_NE(end, std::string::npos);
    std::istringstream header(file.substr(0, end));
    std::vector<std::string> lines;
    for (std::string line; std::getline(header, line);) {
      // Comment lines are free text, so they are left out before the header is compared line by
      // line.
      if (line.rfind("comment", 0) != 0) lines.push_back(line);
    }
    const std::vector<int32_t> kept = m.KeptTriangles();
    const std::vector<std::string> expected = {
        "ply",
        "format binary_little_endian 1.0",
        "element vertex " + std::to_string(m.vertices.size()),
        "property float x",
        "property float y",
        "property float z",
        "property float nx",
        "property float ny",
        "property float nz",
        "property float s",
        "property float t",
        "element face " + std::to_string(kept.size() / 3),
        "property list uchar int vertex_indices",
    };
    EXPECT_EQ(lines, expected);
    // The records start right after the newline that ends the header. From here `at` walks the
    // file, first through the vertices and then through the faces.
    size_t at = end + std::strlen("end_header\n");
    // A vertex record is eight 4-byte floats, 32 bytes: position, normal, then s and t. The
    // terrain's 20 vertices take 640 bytes.
    for (size_t i = 0; i < m.vertices.size(); ++i, at += 32) {
      const auto r = Load<std::array<float, 8>>(file, at);
      const GridMeshFloat3 v{r[0], r[1], r[2]}, n{r[3], r[4], r[5]};
      EXPECT_TRUE(SameBits(v, m.vertices[i])) << i;
      EXPECT_TRUE(SameBits(n, m.normals[i])) << i;
      // t is flipped as in OBJ. The expected value is the same single float subtraction, so the
      // bits can be compared without a tolerance.
      EXPECT_TRUE(SameBits(r[6], m.uvs[i].x) && SameBits(r[7], 1.0f - m.uvs[i].y)) << i;
    }
    std::vector<int32_t> read;
    // A face record is one count byte and three 4-byte indices, 13 bytes. The indices therefore
    // start at odd offsets such as at + 1 and are not aligned.
    for (size_t t = 0; t < kept.size() / 3; ++t, at += 13) {
      ASSERT_LE(at + 13, file.size());
      EXPECT_EQ(static_cast<uint8_t>(file[at]), 3);
      for (int k = 0; k < 3; ++k) read.push_back(Load<int32_t>(file, at + 1 + 4 * k));
    }
    // Ending exactly at the file's size shows that nothing follows the declared records. With no
    // faces, `at` is still at the end of the vertices.
    EXPECT_EQ(at, file.size());
    EXPECT_EQ(read, kept);
  }
}

// A binary STL reader: header, count, then 50 bytes per facet.
TEST(StlWriter, FacetsAreTheKeptTrianglesWithOutwardNormals) {
  for (const Fixture& f : Fixtures()) {
    SCOPED_TRACE(f.name);
    const MeshBuffers& m = f.mesh;
    const std::string file = WriteToString(MeshFormat::kStl, m.View());
    // An 80-byte header and a 4-byte facet count come before the first facet.
    ASSERT_GE(file.size(), 84u);
    EXPECT_NE(file.substr(0, 5), "solid") << "marks ASCII STL";
    const std::vector<int32_t> kept = m.KeptTriangles();
    ASSERT_EQ(Load<uint32_t>(file, 80), kept.size() / 3);
    // Kept indices come in threes, so the division is exact: the terrain's 60 indices give 84 +
    // 3000 / 3 = 1084 bytes.
    ASSERT_EQ(file.size(), 84 + 50 * kept.size() / 3);
    for (size_t t = 0; t < kept.size() / 3; ++t) {
      const size_t at = 84 + 50 * t;
      const auto n = Load<GridMeshFloat3>(file, at);
      GridMeshFloat3 corner[3];
      for (int k = 0; k < 3; ++k) {
        // A facet is a 12-byte normal, three 12-byte corners at offsets 12, 24 and 36, and a
        // 2-byte field at 48. STL has no index list, so each corner repeats its vertex in full.
        corner[k] = Load<GridMeshFloat3>(file, at + 12 + 12 * k);
        EXPECT_TRUE(SameBits(corner[k], m.vertices[kept[3 * t + k]])) << t << " corner " << k;
      }
      EXPECT_EQ(Load<uint16_t>(file, at + 48), 0);
      // Counter-clockwise seen from above: the right-hand normal points up,
      // and the facet normal agrees with it.
      const float ux = corner[1].x - corner[0].x, uz = corner[1].z - corner[0].z;
      const float vx = corner[2].x - corner[0].x, vz = corner[2].z - corner[0].z;
      // This is the y component of the cross product of the two sides. For corners with (x, z) of
      // (0, 0), (0, 3) and (2, 0) it is 3 * 2 - 0 * 0 = 6, which is positive, so the triangle
      // faces up. Swapping two corners would turn the sign.
      EXPECT_GT(uz * vx - ux * vz, 0.0f) << t;
      EXPECT_GT(n.y, 0.0f) << t;
    }
  }
  // On flat ground every facet normal is straight up.
  const MeshBuffers flat = MakeMesh(3, 3, [](int, int) { return 2.0f; }, {}, {0.5f, 1.0f, 4.0f});
  const std::string file = WriteToString(MeshFormat::kStl, flat.View());
  // 3 x 3 points make four quads, and none is dropped, so there are eight facets.
  for (size_t t = 0; t < 8; ++t) {
    const auto n = Load<GridMeshFloat3>(file, 84 + 50 * t);
    // Compared with == and not by bits, so a negative zero in x or z is accepted as well.
    EXPECT_TRUE(n.x == 0.0f && n.y == 1.0f && n.z == 0.0f) << t;
  }
}

// Facet normals whose float arithmetic overflows (sides of 1e20: NaN;
// 1e10: zero) or underflows (1e-20), and the walls of a base 1e38 below the
// surface: each comes out finite and non-zero, the double-precision normal of
// the corners written, rounded once to float.
TEST(StlWriter, FacetNormalsOfHugeAndTinyFacetsAreUnit) {
  struct Case {
    const char* name;
    GridMeshFloat3 scale;
    float base;  // 0: the surface alone
  };
  const Case cases[] = {
      {"--scale 1e20,1,1e20", {1e20f, 1.0f, 1e20f}, 0.0f},
      {"--scale 1e10,1,1e10", {1e10f, 1.0f, 1e10f}, 0.0f},
      {"--scale 1e-20", {1e-20f, 1e-20f, 1e-20f}, 0.0f},
      {"--base 1e38", {1.0f, 1.0f, 1.0f}, 1e38f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MeshBuffers m = MakeMesh(
        5, 4, [](int x, int z) { return static_cast<float>((x * 7 + z * 3) % 5) - 2.0f; }, {9},
        c.scale);
    MeshData data = MeshOf(m.View());
    // Declared outside the if so that it still exists when WriteStl reads the part taken from it.
    SolidBase base;
    if (c.base > 0.0f) {
      // The base lies c.base below the lowest point of the surface. Its part is added as a second
      // one, so the facet count and the loop below cover the surface and the base alike.
      base = MakeSolidBase(data.parts[0], LowestY(data.parts[0]) - c.base);
      data.parts.push_back(base.Part());
    }
    std::ostringstream out(std::ios::binary);
    WriteStl(data, out);
    const std::string file = out.str();
    const size_t facets = Load<uint32_t>(file, 80);
    ASSERT_EQ(facets, static_cast<size_t>(CountKeptTriangles(data)));
    for (size_t t = 0; t < facets; ++t) {
      const size_t at = 84 + 50 * t;
      const auto n = Load<GridMeshFloat3>(file, at);
      const auto p = Load<GridMeshFloat3>(file, at + 12);
      const auto q = Load<GridMeshFloat3>(file, at + 24);
      const auto r = Load<GridMeshFloat3>(file, at + 36);
      // Widened to double before subtracting, and kept there up to the division. Sides of 1e20
      // give a cross product near 1e40, past the range of float, and a squared length near 1e80,
      // well within that of double. Sides of 1e-20 give about 1e-80, which double also holds.
      const double u[3] = {double{q.x} - p.x, double{q.y} - p.y, double{q.z} - p.z};
      const double v[3] = {double{r.x} - p.x, double{r.y} - p.y, double{r.z} - p.z};
      const double cross[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                               u[0] * v[1] - u[1] * v[0]};
      const double length =
          std::sqrt(cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2]);
      // Guards the division below, which would give NaN for a facet without an area.
      ASSERT_GT(length, 0.0) << "facet " << t << " has an area";
      const GridMeshFloat3 expected{static_cast<float>(cross[0] / length),
                                    static_cast<float>(cross[1] / length),
                                    static_cast<float>(cross[2] / length)};
      EXPECT_TRUE(SameBits(n, expected))
          << "facet " << t << ": " << n.x << " " << n.y << " " << n.z;
      // The comparison of bits would pass if both sides were the same NaN or the same zero vector,
      // so these two checks rule that out separately.
      EXPECT_TRUE(std::isfinite(n.x) && std::isfinite(n.y) && std::isfinite(n.z)) << t;
      EXPECT_TRUE(n.x != 0.0f || n.y != 0.0f || n.z != 0.0f) << t;
    }
  }
}

// z up: every vertex and normal (x, y, z) is written as (x, 0 - z, y), which
// keeps the winding and turns the job's +y normals into +z ones.
TEST(Writers, ZUpTurnsPositionsAndNormals) {
  const MeshBuffers m = Terrain();
  const std::string ply = WriteToString(MeshFormat::kPly, m.View(), UpAxis::kZ);
  EXPECT_NE(ply.find("z up"), std::string::npos);
  size_t at = ply.find("end_header\n") + std::strlen("end_header\n");
  for (size_t i = 0; i < m.vertices.size(); ++i, at += 32) {
    const auto r = Load<std::array<float, 8>>(ply, at);
    const GridMeshFloat3 v = m.vertices[i], n = m.normals[i];
    // The expected value is 0 - z and not -z because the bits are compared. In the first row z is
    // 0, where 0 - z gives +0 but -z would give -0. In the last row, index 3 at scale 3, z = 9
    // becomes y = -9.
    EXPECT_TRUE(SameBits(GridMeshFloat3{r[0], r[1], r[2]}, GridMeshFloat3{v.x, 0.0f - v.z, v.y}))
        << i;
    EXPECT_TRUE(SameBits(GridMeshFloat3{r[3], r[4], r[5]}, GridMeshFloat3{n.x, 0.0f - n.z, n.y}))
        << i;
  }
  const std::string stl = WriteToString(MeshFormat::kStl, m.View(), UpAxis::kZ);
  for (size_t t = 0; t < m.KeptTriangles().size() / 3; ++t) {
    EXPECT_GT(Load<GridMeshFloat3>(stl, 84 + 50 * t).z, 0.0f) << "facet " << t << " faces up";
  }
  // The formats' own conventions: STL and PLY z up, glTF and OBJ y up.
  EXPECT_EQ(Info(MeshFormat::kStl).up, UpAxis::kZ);
  // The writes above name their axis, so they say nothing about these defaults, which are checked
  // on their own.
  EXPECT_EQ(Info(MeshFormat::kPly).up, UpAxis::kZ);
  EXPECT_EQ(Info(MeshFormat::kGlb).up, UpAxis::kY);
  EXPECT_EQ(Info(MeshFormat::kObj).up, UpAxis::kY);
}

// Two parts with their own vertices and a triangle list that is no grid's:
// OBJ numbers the second part's vertices on, GLB gives it a primitive.
TEST(Writers, SeveralPartsKeepTheirOwnVertices) {
  const MeshBuffers a = Terrain();
  const MeshBuffers b = MakeMesh(2, 2, [](int x, int z) { return float(x + z); });
  const std::vector<int32_t> fan = {0, 3, 1, 2, 2, 2};  // one triangle and a degenerate one
  MeshData data;
  // The second part is put together by hand from b's vertices and the fan, in the order positions,
  // texture coordinates, normals, triangles. Vertex 2 is used only by the degenerate triangle.
  data.parts = {PartOf(a.View()), {b.vertices, b.uvs, b.normals, fan}};
  data.description = "two parts";
  ScratchFolder folder;
  {
    OutputFile file(folder / "parts.obj");
    WriteMesh(MeshFormat::kObj, data, file.stream());
    file.Commit();
  }
  tinyobj::attrib_t attrib;
  std::vector<tinyobj::shape_t> shapes;
  std::vector<tinyobj::material_t> materials;
  std::string warn, err;
  ASSERT_TRUE(tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err,
                               (folder / "parts.obj").c_str(), nullptr, false));
  std::vector<int32_t> read;
  for (const auto& shape : shapes) {
    for (const auto& index : shape.mesh.indices) read.push_back(index.vertex_index);
  }
  std::vector<int32_t> expected = a.KeptTriangles();
  const auto n = static_cast<int32_t>(a.vertices.size());
  // The terrain has 20 vertices, so the fan's 0, 3, 1 become 20, 23, 21. The degenerate 2, 2, 2
  // leaves no face.
  expected.insert(expected.end(), {n + 0, n + 3, n + 1});
  EXPECT_EQ(read, expected);

  {
    OutputFile file(folder / "parts.glb");
    WriteMesh(MeshFormat::kGlb, data, file.stream());
    file.Commit();
  }
  const std::vector<uint8_t> bytes = testing::ReadFile(folder / "parts.glb");
  const Glb glb(std::string(bytes.begin(), bytes.end()));
  const json& primitives = glb.gltf["meshes"][0]["primitives"];
  ASSERT_EQ(primitives.size(), 2u);
  // Each primitive refers to its own accessors, so here the indices start again from 0 instead of
  // going on from 20. The position accessor still holds four vertices, including the one that no
  // kept triangle uses.
  EXPECT_EQ(glb.Accessor(primitives[1]["indices"], 5125, "SCALAR", 3, 4),
            AsBytes(std::vector<int32_t>{0, 3, 1}));
  EXPECT_EQ(glb.Accessor(primitives[1]["attributes"]["POSITION"], 5126, "VEC3", 4, 12),
            AsBytes(b.vertices));
  const json report = testing::ValidateGltf(folder / "parts.glb");
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["issues"]["numErrors"], 0) << report["issues"].dump(2);
  EXPECT_EQ(report["issues"]["numWarnings"], 0) << report["issues"].dump(2);
}

// The dense mesh leaves out the vertices that only dropped quads touch: the
// rest in grid order with the job's bits, each kept triangle on the same
// positions; grids without such points, and --keep-all-vertices, keep the
// job's own buffers.
TEST(DenseMesh, HoldsOnlyTheVerticesOfKeptTriangles) {
  struct Case {
    const char* name;
    int32_t width, depth;
    std::set<int32_t> dropped;
    size_t vertices;  // kept; SIZE_MAX: not counted by hand
  };
  // Over 600 x 300 points the work runs in many blocks on several threads.
  std::set<int32_t> scattered;
  for (int32_t q = 0; q < 599 * 299; ++q) {
    const int32_t x = q % 599, z = q / 599;
    // Dropping the first 200 columns of quads leaves the points with x below 200 without a kept
    // triangle, so long runs of vertices go. The second condition drops about one quad in seven
    // across the rest, which breaks up the triangle list as well.
    if (x < 200 || (x * 31 + z * 17) % 7 == 0) scattered.insert(q);
  }
  // The counts follow from which points lose all their quads. A corner point has one quad, so
  // dropping it takes 20 to 19. In the 6 x 5 grid the four dropped quads share only point (2, 2),
  // so 30 becomes 29. Losing the last column of quads in a 4 x 3 grid removes its three outer
  // points, 12 to 9.
  const Case cases[] = {
      {"nothing dropped", 5, 4, {}, 20},
      {"a quad whose corners others share", 5, 4, {5}, 20},
      {"the corner quad", 5, 4, {0}, 19},
      {"four quads round a point", 6, 5, {6, 7, 11, 12}, 29},
      {"the last column of quads", 4, 3, {2, 5}, 9},
      {"all but one quad", 4, 4, {0, 1, 2, 3, 5, 6, 7, 8}, 4},
      {"every quad: points alone", 3, 3, {0, 1, 2, 3}, 9},
      {"scattered drops", 600, 300, scattered, SIZE_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MeshBuffers m = MakeMesh(
        c.width, c.depth, [](int x, int z) { return 0.37f * float(x * x) - 0.5f * float(z); },
        c.dropped, {2.0f, 0.5f, 3.0f});
    const std::vector<int32_t> kept = m.KeptTriangles();
    // With no kept triangle each vertex starts out as referenced, which matches the expectation
    // that such a mesh keeps its points.
    std::vector<bool> referenced(m.vertices.size(), kept.empty());
    for (const int32_t i : kept) referenced[static_cast<size_t>(i)] = true;
    // Maps a vertex number in the dense mesh to the one in the grid. Filling it in ascending order
    // is what makes the checks below test for grid order.
    std::vector<int32_t> used;
    for (int32_t i = 0; i < c.width * c.depth; ++i) {
      if (referenced[static_cast<size_t>(i)]) used.push_back(i);
    }
    if (c.vertices != SIZE_MAX) {
      ASSERT_EQ(used.size(), c.vertices);
    }
    const MeshData all = MeshOf(m.View(), DenseMeshOptions{UpAxis::kY, {}, true, {}});
    EXPECT_EQ(all.parts[0].vertices.data(), m.vertices.data()) << "the job's own buffers";
    const MeshData data =
        MeshOf(m.View(), DenseMeshOptions{UpAxis::kY, {}, false, testing::ThreadLoop(3)});
    ASSERT_EQ(data.parts.size(), 1u);
    const MeshPart& part = data.parts[0];
    ASSERT_EQ(part.vertices.size(), used.size());
    // When no point is left out, equal pointers show that the buffers were passed on and not
    // copied. The triangle list is then the job's own too, still with the zeros of dropped quads,
    // so the comparison with the kept triangles further down does not apply.
    if (c.vertices == m.vertices.size()) {
      EXPECT_EQ(part.vertices.data(), m.vertices.data()) << "the job's own buffers";
      EXPECT_EQ(part.triangles.data(), m.triangles.data());
      continue;
    }
    for (size_t i = 0; i < used.size(); ++i) {
      const auto g = static_cast<size_t>(used[i]);
      EXPECT_TRUE(SameBits(part.vertices[i], m.vertices[g])) << i;
      EXPECT_TRUE(SameBits(part.normals[i], m.normals[g])) << i;
      EXPECT_TRUE(SameBits(part.uvs[i], m.uvs[g])) << i;
    }
    ASSERT_EQ(part.triangles.size(), kept.size()) << "the kept triangles alone, in order";
    for (size_t k = 0; k < kept.size(); ++k) {
      // The dense mesh renumbers its vertices, so an index is taken back through `used` before it
      // is compared with the grid's.
      EXPECT_EQ(used[static_cast<size_t>(part.triangles[k])], kept[k]) << k;
    }
    // Every format holds that: the .glb's bounds are the kept vertices'.
    const Glb glb(WriteToString(MeshFormat::kGlb, data));
    const json& position =
        glb.gltf["accessors"]
                [glb.gltf["meshes"][0]["primitives"][0]["attributes"]["POSITION"].get<int>()];
    EXPECT_EQ(position["count"], used.size());
    const std::string ply = WriteToString(MeshFormat::kPly, data);
    // The newline at the end keeps a count from matching as the start of a longer one, as 4 would
    // in 40.
    EXPECT_NE(ply.find("element vertex " + std::to_string(used.size()) + "\n"), std::string::npos);
  }
  // The bounds of a kept column at x = 1 (of 0 ... 4) of a flat grid.
  const MeshBuffers strip =
      MakeMesh(5, 3, [](int, int) { return 0.0f; }, {0, 2, 3, 4, 6, 7}, {2.0f, 1.0f, 3.0f});
  // Quads 1 and 5 are kept, which use the points with x from 1 to 2 and z from 0 to 2. At scales 2
  // and 3 the bounds are 2 to 4 and 0 to 6; with the whole grid, x would run from 0 to 8.
  const Glb glb(WriteToString(MeshFormat::kGlb, MeshOf(strip.View(), DenseMeshOptions{})));
  // Takes accessor 0 directly, so this relies on the positions being the first accessor written.
  const json& position = glb.gltf["accessors"][0];
  EXPECT_EQ(position["min"], json::array({2.0f, 0.0f, 0.0f}));
  EXPECT_EQ(position["max"], json::array({4.0f, 0.0f, 6.0f}));
}

TEST(MeshFormats, ChosenByExtension) {
  EXPECT_EQ(MeshFormatFromPath("a/b.glb"), MeshFormat::kGlb);
  EXPECT_EQ(MeshFormatFromPath("x.OBJ"), MeshFormat::kObj);
  EXPECT_EQ(MeshFormatFromPath("x.ply"), MeshFormat::kPly);
  EXPECT_EQ(MeshFormatFromPath("x.Stl"), MeshFormat::kStl);
  EXPECT_EQ(MeshFormatFromPath("x.gltf"), std::nullopt);
  // A bare "glb" is a file name without an extension, so it selects no format.
  EXPECT_EQ(MeshFormatFromPath("glb"), std::nullopt);
}

}  // namespace
}  // namespace gridmesh::terrain
