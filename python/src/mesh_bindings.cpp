// gridmesh.mesh, the Mesh it returns, the mesh writers and light_mesh.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings.h"
#include "gridmesh/terrain/light_mesh.h"
#include "gridmesh/terrain/mesh_writers.h"
#include "gridmesh/terrain/output_file.h"
#include "gridmesh/terrain/prepared_buffer.h"
#include "gridmesh/terrain/tile_folder.h"
#include "shared.h"

namespace gridmesh::python {
namespace {

namespace fs = std::filesystem;
using namespace py::literals;

// The grid a call meshes: the heights (viewed in place), the mask the job
// reads (bit 0), the scale and the placement, from a Raster or an array.
struct GridInput {
  // Either the Raster or the array, whichever owns the memory that heights points into. As a
  // Python reference it may be dropped only with the GIL held, so a GridInput has to outlive any
  // block that releases it.
  py::object keep;  // what the heights live in
  // Null when the heights came from an array; FieldOf and PlacementOf use that to tell the two
  // sources apart.
  const Raster* raster = nullptr;
  std::span<const float> heights;
  int32_t width = 0, depth = 0;
  // Empty when no quad is dropped, else one byte per quad, row by row, each exactly 0 or 1.
  std::vector<uint8_t> mask01;
  // What the job multiplies by, in its own single precision.
  GridMeshFloat3 scale{1, 1, 1};
  // The same three factors in double, so that a georeferenced cell size reaches the placement and
  // the scale check without being rounded to float.
  std::array<double, 3> proportions{1, 1, 1};
  std::pair<float, float> range;
};

// Finds the range and vets the values in one pass. The finite test comes before min and max
// because comparisons with NaN are false, so a NaN could slip through them unnoticed. An empty
// span gives {0, 0}.
std::pair<float, float> FiniteRange(std::span<const float> heights) {
  float lo = heights.empty() ? 0.0f : heights[0], hi = lo;
  for (const float h : heights) {
    if (!std::isfinite(h)) {
      throw terrain::InputError(
          "the heights hold NaN or infinite values; give finite heights, and drop the quads "
          "without data with mask");
    }
    lo = std::min(lo, h);
    hi = std::max(hi, h);
  }
  return {lo, hi};
}

// Brings both kinds of input to one form. The source sets heights, size, default scale and range;
// an explicit scale and mask then override what it brought; the scale check comes last, when all
// of these are final. It works on Python objects throughout, so it needs the GIL.
GridInput GridOf(const py::object& heights, const py::object& scale, const py::object& mask) {
  GridInput grid;
  const py::object* maskSource = &mask;
  if (py::isinstance<Raster>(heights)) {
    grid.raster = &heights.cast<const Raster&>();
    const terrain::HeightField& field = grid.raster->field;
    grid.keep = heights;
    grid.heights = field.heights;
    grid.width = field.width;
    grid.depth = field.depth;
    if (field.georeference) {
      grid.proportions = {field.georeference->cellX, 1.0, field.georeference->cellZ};
      grid.scale = {static_cast<float>(grid.proportions[0]), 1.0f,
                    static_cast<float>(grid.proportions[2])};
    }
    // A mask given by the caller replaces the Raster's own and is not combined with it, so the
    // raster's is copied only when none is given. An empty one stays empty.
    if (mask.is_none()) {
      grid.mask01.reserve(field.quadMask.size());
      for (const uint8_t m : field.quadMask) grid.mask01.push_back(m != 0 ? 1 : 0);
    }
    grid.range = terrain::HeightRange(field);
  } else {
    // A C-contiguous float32 array is used as it is, while another type or layout is converted
    // into a new array. On failure ensure returns a null handle instead of throwing, which is why
    // the next test looks at the handle before asking for ndim.
    auto array = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(heights);
    if (!array || array.ndim() != 2) {
      throw terrain::InputError(
          "heights must be a 2-D array of heights, one row per z (depth rows of width points); "
          "e.g. numpy.zeros((257, 513), numpy.float32)");
    }
    // Must precede the casts to int32_t below, which would otherwise cut an oversized shape down
    // to a wrong but plausible number. Axis 1 is the width, so the shape is passed in reverse.
    terrain::CheckGridSize(array.shape(1), array.shape(0), "the heights array");
    // Keeps the array that ensure returned, not the caller's object. After a conversion nothing
    // else refers to the new one, and heights would dangle once this branch ends.
    grid.keep = array;
    grid.width = static_cast<int32_t>(array.shape(1));
    grid.depth = static_cast<int32_t>(array.shape(0));
    grid.heights = {array.data(), static_cast<size_t>(array.size())};
    grid.range = FiniteRange(grid.heights);
  }
  // Both forms are replaced together, so that the mesh and its placement cannot disagree about the
  // cell size.
  if (!scale.is_none()) {
    grid.scale = ScaleOf(scale);
    grid.proportions = {grid.scale.x, grid.scale.y, grid.scale.z};
  }
  if (!maskSource->is_none()) {
    auto m = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>::ensure(*maskSource);
    // A grid has one quad fewer than points on each axis, so heights of shape (257, 513) need a
    // mask of (256, 512).
    if (!m || m.ndim() != 2 || m.shape(0) != grid.depth - 1 || m.shape(1) != grid.width - 1) {
      throw terrain::InputError("mask must be a 2-D array of one value per quad, " +
                                std::to_string(grid.depth - 1) + " rows of " +
                                std::to_string(grid.width - 1) + " (nonzero draws the quad)");
    }
    grid.mask01.resize(static_cast<size_t>(m.size()));
    // The job looks at bit 0 alone, so a mask value of 2 or 128 would drop its quad if passed on
    // as it is. Reducing to 0 or 1 makes every nonzero value draw.
    std::transform(m.data(), m.data() + m.size(), grid.mask01.begin(),
                   [](uint8_t v) { return uint8_t{v != 0}; });
  }
  // This field serves only to tell the check the grid's dimensions; the height range goes in
  // separately, having been found above.
  const terrain::HeightField size(grid.width, grid.depth);
  terrain::CheckScaleFits(size, grid.range, grid.proportions[0], grid.proportions[1],
                          grid.proportions[2]);
  return grid;
}

// The field a grid stands for, for the library calls that take one: the
// Raster's own when the call keeps its mask, else one made into `made`
// (a copy of the heights, with the mask given).
const terrain::HeightField& FieldOf(const GridInput& grid, const py::object& mask,
                                    terrain::HeightField& made) {
  // The returned reference points either into the Raster or to `made`, so the caller must keep
  // both the grid and `made` alive while using it. The common case, a Raster with its own mask,
  // copies nothing.
  if (grid.raster != nullptr && mask.is_none()) return grid.raster->field;
  if (grid.raster != nullptr) {
    // The whole field is copied, not just its heights, so the georeference stays with it when the
    // mask is replaced below.
    made = grid.raster->field;
  } else {
    made = terrain::HeightField(grid.width, grid.depth,
                                std::vector<float>(grid.heights.begin(), grid.heights.end()));
  }
  made.quadMask = grid.mask01;
  return made;
}

terrain::Placement PlacementOf(const GridInput& grid) {
  // An array carries no georeference, so its mesh gets the default placement.
  if (grid.raster == nullptr) return {};
  return terrain::PlaceMesh(grid.raster->field, grid.scale, {}, grid.proportions);
}

// Prepares the grid with the GIL held, runs the job without it, and reports failures once it is
// back. The result owns its buffers, so nothing in it refers to the caller's heights.
MeshResult Mesh(const py::object& heights, const py::object& scale, const py::object& mask,
                int threads, const py::object& callback) {
  const GridInput grid = GridOf(heights, scale, mask);
  MeshResult result;
  result.width = grid.width;
  result.depth = grid.depth;
  result.placement = PlacementOf(grid);
  Progress progress(callback, false);
  // Lives outside the block so that a job error can be carried past its end and thrown with the
  // GIL held again.
  std::optional<rt::Error> error;
  {
    py::gil_scoped_release release;
    const RuntimeLease runtime;
    if (threads < 0) {
      throw terrain::InputError("threads must be 0 (one per core) or more; e.g. threads=4");
    }
    rt::RunOptions options;
    options.threads = threads;
    if (!progress.empty()) {
      options.progress = [&progress](int64_t completed, int64_t total) {
        progress(total > 0 ? static_cast<double>(completed) / static_cast<double>(total) : 1.0);
      };
    }
    // The workers started and the buffers faulted in on them, as the tool
    // does, rather than page by page on the job's clock.
    const std::vector<float> warm(4, 0.0f);
    rt::RunOptions warmOptions;
    // The same thread count as the real run, so that the workers started here suit it.
    warmOptions.threads = threads;
    (*runtime).Build({warm, {}, 2, 2, {1, 1, 1}}, result.mesh, warmOptions);
    const terrain::ParallelLoop loop = LoopOn(*runtime, threads);
    // Widened before multiplying: 50000 by 50000 points is 2.5 billion, more than an int32_t can
    // hold.
    const auto points = static_cast<size_t>(grid.width) * static_cast<size_t>(grid.depth);
    const auto quads = static_cast<size_t>(grid.width - 1) * static_cast<size_t>(grid.depth - 1);
    terrain::PrepareBuffer(result.mesh.vertices, points, loop);
    terrain::PrepareBuffer(result.mesh.uvs, points, loop);
    terrain::PrepareBuffer(result.mesh.normals, points, loop);
    // Two triangles of three indices per quad. A grid of 513 by 257 points has 512 by 256 quads
    // and so 786432 indices. Dropped quads keep their slots, so the size does not depend on the
    // mask.
    terrain::PrepareBuffer(result.mesh.triangles, 6 * quads, loop);
    // The job reads the heights and mask through spans into grid, which was declared before the
    // block and is still alive when the build returns.
    error = (*runtime).Build({grid.heights, grid.mask01, grid.width, grid.depth, grid.scale},
                             result.mesh, options);
  }
  // Comes before the job's own error is looked at: if the callback raised, the caller sees that
  // exception and not a JobFailed that the stop may have brought about.
  progress.Raise();
  if (error) throw JobFailed(*error);
  return result;
}

terrain::MeshView ViewOf(const MeshResult& m) {
  return {m.width, m.depth, m.mesh.vertices, m.mesh.uvs, m.mesh.normals, m.mesh.triangles};
}

// An empty result means that the caller named no axis, which leaves the default to each writer.
// The match is exact, so 'Z' is refused.
std::optional<terrain::UpAxis> UpOf(const py::object& up) {
  if (up.is_none()) return std::nullopt;
  const auto text = up.cast<std::string>();
  if (text == "y") return terrain::UpAxis::kY;
  if (text == "z") return terrain::UpAxis::kZ;
  throw terrain::InputError("up '" + text + "': use y (glTF, OBJ) or z (STL, PLY, slicers)");
}

terrain::MeshFormat FormatOf(const std::string& path) {
  const std::optional<terrain::MeshFormat> format = terrain::MeshFormatFromPath(path);
  // The library answers an unknown extension with an empty optional; here it becomes an InputError
  // that lists the names it does know.
  if (!format) {
    throw terrain::InputError("'" + path + "': unknown mesh format; name the file " +
                              terrain::MeshExtensionList());
  }
  return *format;
}

// The dense mesh as the tool writes it: the vertices that only dropped quads
// touch left out unless kept, closed into a solid with `base`.
void WriteDense(const std::string& path, const MeshResult& mesh, terrain::MeshFormat format,
                const py::object& up, const py::object& base, bool keepAllVertices, int threads) {
  // Stays empty when no base is given, which leaves the surface open. Zero is refused, since a
  // floor level with the lowest point would give the solid no thickness there.
  std::optional<float> depth;
  if (!base.is_none()) {
    depth = base.cast<float>();
    if (!(std::isfinite(*depth) && *depth > 0.0f)) {
      throw terrain::InputError(
          "base must be a finite depth above 0, in the mesh's units; e.g. base=10");
    }
  }
  // Read before the GIL is released, as UpOf looks into a Python object. Without a choice the
  // format's own axis applies.
  const terrain::UpAxis axis = UpOf(up).value_or(terrain::Info(format).up);
  py::gil_scoped_release release;
  const RuntimeLease runtime;
  // Opened before the mesh is converted, so a path that cannot be opened fails ahead of the longer
  // work.
  terrain::OutputFile file(path);
  terrain::MeshData data =
      terrain::MeshOf(ViewOf(mesh), {axis, depth, keepAllVertices, LoopOn(*runtime, threads)});
  // The view passed to MeshOf holds the size and the buffers but not the placement, so it is added
  // here, before the writer needs it.
  data.placement = mesh.placement;
  terrain::WriteMesh(format, data, file.stream());
  // The last step, reached only if nothing above has thrown. This is what makes the file appear
  // only when complete.
  file.Commit();
}

struct LightResult {
  int64_t triangles = 0;
  std::vector<std::string> warnings;
  std::vector<std::string> lines;
};

bool NamesFolder(const std::string& path) {
  // The empty test guards back(), which is undefined on an empty string. A trailing slash marks a
  // folder even if it does not exist yet; without one, the path has to be an existing directory.
  return !path.empty() && (path.back() == '/' || fs::is_directory(path));
}

// Refuses bad combinations of options first, since these need only the arguments, then converts
// the grid, and opens the output last. A call that is refused early has touched neither the
// heights nor the target.
LightResult LightMesh(const py::object& heights, const std::string& path,
                      const py::object& maxError, const py::object& maxTriangles, int32_t tile,
                      const py::object& scale, const py::object& mask, const py::object& up,
                      int threads) {
  terrain::LightRequest request;
  request.maxError = MaxErrorOf(maxError);
  if (!maxTriangles.is_none()) request.maxTriangles = maxTriangles.cast<int64_t>();
  if (tile < 0) throw terrain::InputError("tile must be 0 (one mesh) or more points a side");
  request.tilePoints = tile;
  // Asked after all three fields are filled, as any one of them is enough to make a request.
  if (!request.Requested()) {
    throw terrain::InputError(
        "a light mesh needs max_error, max_triangles or tile; e.g. max_error=0.2 (else use "
        "mesh and write)");
  }
  const bool toFolder = NamesFolder(path);
  if (toFolder && tile == 0) {
    throw terrain::InputError("'" + path +
                              "' is a folder; give a mesh file, or tile=N to write one file "
                              "per tile there");
  }
  // Stays empty for a folder, whose path has no extension to go by. The output's axis below
  // depends on that.
  std::optional<terrain::MeshFormat> format;
  if (!toFolder) {
    format = FormatOf(path);
    // Applies to tiled output only; with tile=0 an .obj, .ply or .stl name passes.
    if (tile > 0 && *format != terrain::MeshFormat::kGlb) {
      throw terrain::InputError(
          "tile writes one glTF scene with a node per tile: name the file .glb, or give a "
          "folder (ending in /) for one .glb per tile");
    }
  }
  const std::optional<terrain::UpAxis> axis = UpOf(up);
  // An empty axis compares unequal to kZ, so leaving `up` out passes here, as does an explicit
  // 'y'.
  if (tile > 0 && axis == terrain::UpAxis::kZ) {
    throw terrain::InputError("tile writes glTF, which is y up; leave out up='z'");
  }
  const GridInput grid = GridOf(heights, scale, mask);
  // Declared in this scope because field may refer to it until the writer is done.
  terrain::HeightField made;
  const terrain::HeightField& field = FieldOf(grid, mask, made);
  const terrain::Placement placement = PlacementOf(grid);
  LightResult result;
  // Follows grid in declaration order, so the GIL is held again by the time grid drops its Python
  // reference.
  py::gil_scoped_release release;
  const RuntimeLease runtime;
  const terrain::ParallelLoop loop = LoopOn(*runtime, threads);
  // Exactly one of these two is created. The other stays null, and the writer and the commit are
  // handed both pointers.
  std::unique_ptr<terrain::OutputFile> file;
  std::unique_ptr<terrain::OutputFolder> folder;
  if (toFolder) {
    const fs::path target = fs::path(path).lexically_normal();
    // Drops the trailing slash that marked the path as a folder, so "tiles/" is checked and
    // created as "tiles".
    const fs::path name = target.has_filename() ? target : target.parent_path();
    terrain::CheckTileFolder(name);
    folder = std::make_unique<terrain::OutputFolder>(name);
  } else {
    file = std::make_unique<terrain::OutputFile>(path);
  }
  const terrain::LightOutput output{
      file.get(),
      format,
      axis.value_or(format ? terrain::Info(*format).up : terrain::UpAxis::kY),
      folder.get(),
      placement,
      {}};
  const terrain::LightSummary summary =
      terrain::WriteLightMesh(*runtime, loop, field, grid.scale, request, output);
  // Reached only after the whole mesh is written; an exception before this point skips the commit.
  terrain::CommitAll(file.get(), folder.get());
  result.triangles = summary.triangles;
  result.warnings = summary.warnings;
  result.lines = summary.lines;
  return result;
}

// One of the job's buffers as a read-only (count, Columns) array that keeps
// its Mesh alive.
template <auto Member, typename Scalar, int Columns>
py::array MeshArray(const py::object& self) {
  // Columns is the number of scalars per row. The count goes through bytes, so it holds whether
  // the buffer stores plain scalars or small structs of them: 786432 int32_t indices become 262144
  // rows of 3.
  const auto& buffer = self.cast<const MeshResult&>().mesh.*Member;
  const size_t scalars = buffer.size() * sizeof(buffer[0]) / sizeof(Scalar);
  return ReadOnlyView(reinterpret_cast<const Scalar*>(buffer.data()),
                      static_cast<py::ssize_t>(scalars / Columns), Columns, self);
}

}  // namespace

void BindMesh(py::module_& m) {
  py::class_<MeshResult>(m, "Mesh", R"(The job's outputs over a width x depth grid.

positions (width*depth, 3) float32: grid point (x, z) with height h at
    (x*X, h*Y, z*Z), row by row;
uvs (width*depth, 2) float32: texture coordinates over the grid;
normals (width*depth, 3) float32: unit Sobel normals;
indices (2*(width-1)*(depth-1), 3) int32: the triangles (a, d, b) and
    (a, c, d) of each quad, zeros for a dropped quad.
The arrays are read-only views of the mesh's own buffers. A Mesh unpacks as
positions, uvs, normals, indices = mesh.)")
      .def_readonly("width", &MeshResult::width)
      .def_readonly("depth", &MeshResult::depth)
      .def_property_readonly("positions", &MeshArray<&rt::Mesh::vertices, float, 3>)
      .def_property_readonly("uvs", &MeshArray<&rt::Mesh::uvs, float, 2>)
      .def_property_readonly("normals", &MeshArray<&rt::Mesh::normals, float, 3>)
      .def_property_readonly("indices", &MeshArray<&rt::Mesh::triangles, int32_t, 3>)
      .def("__iter__",
           [](py::object self) {
             // Goes through the properties, so unpacking gives the same kind of read-only views,
             // each keeping the Mesh alive. The order is part of the interface, because callers
             // unpack by position.
             return py::iter(py::make_tuple(self.attr("positions"), self.attr("uvs"),
                                            self.attr("normals"), self.attr("indices")));
           })
      .def("__repr__", [](const MeshResult& r) {
        return "<gridmesh.Mesh " + std::to_string(r.width) + " x " + std::to_string(r.depth) +
               " points>";
      });

  m.def("mesh", &Mesh, "heights"_a, "scale"_a = py::none(), "mask"_a = py::none(), "threads"_a = 0,
        "progress"_a = py::none(),
        R"(Runs the grid mesh job over a grid of heights and returns its Mesh.

heights: a 2-D array, depth rows of width heights (float32 C-contiguous
    arrays are read in place, others converted once), or a Raster from
    read(), which brings its mask and, when georeferenced, its cell size.
scale: (X, Y, Z), cell size along x, height factor, cell size along z;
    default (1, 1, 1), or the Raster's cells in metres.
mask: one value per quad, (depth-1, width-1), nonzero draws the quad.
threads: workers, 0 for one per core.
progress: called with the share done (0 to 1) while the job runs.
The GIL is released while the job runs. Raises InputError for a grid the
job cannot take and JobError when the job fails.)");

  // One writer per row of the library's format table, so a format added there gets its Python
  // function with no change here.
  for (const terrain::MeshFormatInfo& row : terrain::MeshFormats()) {
    // Adding 1 to the C string steps over the dot: ".glb" gives write_glb.
    const std::string name = std::string("write_") + (row.extension + 1);
    const std::string doc = "Writes a Mesh as " + std::string(row.name) + " (" + row.help +
                            "), as write does for a " + row.extension + " file.";
    // Copied out of the row so that the lambda, which lives as long as the module, captures a
    // value and no reference to the loop variable.
    const terrain::MeshFormat format = row.format;
    m.def(
        name.c_str(),
        [format](const std::string& path, const MeshResult& mesh, const py::object& up,
                 const py::object& base, bool keepAllVertices, int threads) {
          WriteDense(path, mesh, format, up, base, keepAllVertices, threads);
        },
        "path"_a, "mesh"_a, "up"_a = py::none(), "base"_a = py::none(),
        "keep_all_vertices"_a = false, "threads"_a = 0, doc.c_str());
  }
  // Unlike the write_ functions, which have their format fixed, this takes it from the extension.
  // FormatOf runs while the arguments are evaluated, so an unknown extension fails before
  // WriteDense is entered.
  m.def(
      "write",
      [](const std::string& path, const MeshResult& mesh, const py::object& up,
         const py::object& base, bool keepAllVertices, int threads) {
        WriteDense(path, mesh, FormatOf(path), up, base, keepAllVertices, threads);
      },
      "path"_a, "mesh"_a, "up"_a = py::none(), "base"_a = py::none(), "keep_all_vertices"_a = false,
      "threads"_a = 0,
      R"(Writes a Mesh to `path` in the format its extension names
(.glb, .obj, .ply, .stl), as the command-line tool writes its dense mesh.

up: 'y' or 'z'; default the format's own (glTF and OBJ y, PLY and STL z).
base: close the surface into a solid whose floor is this far below the
    lowest point.
keep_all_vertices: keep the vertices that only dropped quads touch.
The file appears only when complete.)");

  py::class_<LightResult>(m, "LightSummary", "What light_mesh wrote.")
      .def_readonly("triangles", &LightResult::triangles)
      .def_readonly("warnings", &LightResult::warnings)
      .def_readonly("lines", &LightResult::lines);
  // The names follow the parameter order of LightMesh, to which they are bound by position. The
  // defaults alone make no valid request: the caller has to set max_error, max_triangles or tile.
  m.def("light_mesh", &LightMesh, "heights"_a, "path"_a, "max_error"_a = py::none(),
        "max_triangles"_a = py::none(), "tile"_a = 0, "scale"_a = py::none(), "mask"_a = py::none(),
        "up"_a = py::none(), "threads"_a = 0,
        R"(Writes a light mesh of a grid to `path`, as the tool's --max-error,
--max-triangles and --tile do, and returns its LightSummary.

heights, scale, mask: as for mesh().
max_error: every kept grid point within this vertical distance of the mesh.
max_triangles: the smallest bound that gives at most this many triangles.
tile: cut into tiles of this many points a side that share their edges:
    one .glb with a node per tile, or with a folder path (ending in /) one
    .glb per tile and tiles.json.
Vertices keep the job's positions, normals and uvs, bit for bit.)");
}

}  // namespace gridmesh::python
