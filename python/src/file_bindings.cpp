// gridmesh.read and the Raster it returns, and gridmesh.pyramid.
#include <pybind11/stl.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "bindings.h"
#include "gridmesh/terrain/dem_source.h"
#include "gridmesh/terrain/pyramid.h"
#include "gridmesh/terrain/text.h"
#include "gridmesh/terrain/tile_folder.h"
#include "gridmesh/terrain/tileset.h"
#include "gridmesh/terrain/tms_profile.h"
#include "shared.h"

namespace gridmesh::python {
namespace {

namespace fs = std::filesystem;
using namespace py::literals;

// The quantized-mesh pyramid stands on longitude and latitude, which a DEM
// without a georeference does not have.
terrain::GeographicExtent QuantizedMeshExtent(const terrain::HeightField& field,
                                              const std::string& description) {
  // Both halves are tested because a raster can have a georeference, with its cell sizes, and
  // still lack a geotransform. The return below dereferences geoTransform, which would be
  // undefined behaviour on an empty optional.
  if (!field.georeference || !field.georeference->geoTransform) {
    throw terrain::InputError(description +
                              " has no georeference, and a quantized-mesh pyramid needs a DEM in "
                              "longitude and latitude; give a georeferenced DEM, or use "
                              "format='3dtiles'");
  }
  return terrain::ExtentOfGeoTransform(field.georeference->geoTransform->data(), field.width,
                                       field.depth);
}

// The scale of a grid of its own; a DEM placed on the ellipsoid is in metres.
GridMeshFloat3 TilesetScale(const terrain::HeightField& field, const std::string& description,
                            const GridMeshFloat3* scale) {
  const std::optional<terrain::Georeference>& g = field.georeference;
  // A geotransform alone is not enough: without a CRS definition its numbers cannot be tied to the
  // earth, so such a DEM counts as a grid of its own and may take a scale.
  const bool placed = g && g->geoTransform && !g->crsDefinition.empty();
  if (placed && scale != nullptr) {
    throw terrain::InputError("scale: " + description +
                              " is placed on the WGS 84 ellipsoid in metres, so a scale does "
                              "not apply; leave it out");
  }
  // The order sets the precedence: a given scale wins over the cell size, and the cell size over
  // the unit scale. Cells of 30 by 25 metres with no scale give {30, 1, 25}. A placed DEM also
  // ends here with its cell size, since the check above has already refused a scale for it.
  if (scale != nullptr) return *scale;
  if (g) return {static_cast<float>(g->cellX), 1.0f, static_cast<float>(g->cellZ)};
  return {1.0f, 1.0f, 1.0f};
}

// The options of one pyramid format given for the other.
void CheckPyramidOptions(bool qmesh, bool gzip, const py::object& profile, bool quantize,
                         bool meshopt, const py::object& scale) {
  // When both options are set the message names quantize alone, so a caller who drops just that
  // one meets the same check again for meshopt.
  if (qmesh && (quantize || meshopt)) {
    throw terrain::InputError(std::string(quantize ? "quantize" : "meshopt") +
                              " applies to format='3dtiles'; leave it out for quantized-mesh");
  }
  if (qmesh && !scale.is_none()) {
    throw terrain::InputError(
        "scale does not apply to format='quantized-mesh' (its tiles stand on the ellipsoid); "
        "leave it out");
  }
  // The profile is compared with None and not read, so even 'geographic', a valid name, is refused
  // for 3D Tiles.
  if (!qmesh && (gzip || !profile.is_none())) {
    throw terrain::InputError(std::string(gzip ? "gzip" : "profile") +
                              " applies to format='quantized-mesh'; leave it out for 3D Tiles");
  }
}

// Runs in two stages. Everything that touches a Python object or can be refused from the arguments
// alone comes first, with the GIL held; then the GIL is released to open the DEM, check its header
// against the format and write the tiles. An argument error therefore costs no file access to the
// DEM.
terrain::PyramidSummary Pyramid(const std::string& path, const std::string& outDir,
                                const std::string& format, int32_t levels,
                                const py::object& maxError, const py::object& scale, bool quantize,
                                bool meshopt, bool gzip, const py::object& profile, int threads,
                                const py::object& callback, const py::object& window,
                                const py::object& resample, int step, const py::object& zUnit,
                                const py::object& reproject, int64_t memory, bool implicit,
                                int32_t subtreeLevels) {
  if (format != "3dtiles" && format != "quantized-mesh") {
    throw terrain::InputError("format '" + format +
                              "': use 3dtiles (the default) or quantized-mesh");
  }
  // Since other names were refused above, a false qmesh means 3dtiles from here on, and the else
  // branch below needs no test of its own.
  const bool qmesh = format == "quantized-mesh";
  // Comes before ProfileOf, so a profile given with 3D Tiles is reported as not applying to that
  // format, whether or not its name is a known one.
  CheckPyramidOptions(qmesh, gzip, profile, quantize, meshopt, scale);
  const terrain::TmsProfileKind profileKind = ProfileOf(profile);
  if (levels < 0) throw terrain::InputError("levels must be 0 (as the DEM needs) or more");
  const std::optional<double> bound = MaxErrorOf(maxError);
  // Zero is let through as the request for the default, and negative values fail the same test as
  // 1 to 15. The number stays in MB here and is turned into bytes when the options are filled.
  if (memory != 0 && memory < 16) {
    throw terrain::InputError("memory must be 16 (MB) or more, or 0 for the default");
  }
  if (qmesh && implicit) {
    throw terrain::InputError(
        "implicit applies to format='3dtiles'; leave it out for quantized-mesh");
  }
  // Zero stands for not given, so the default passes with or without implicit.
  if (subtreeLevels != 0 && !implicit) {
    throw terrain::InputError("subtree_levels applies to implicit=True; add it, or leave it out");
  }
  // Converted now because ScaleOf reads a Python object and the GIL is gone by the time the value
  // is used. The optional keeps "not given" apart from an explicit (1, 1, 1), which a placed DEM
  // must refuse.
  std::optional<GridMeshFloat3> givenScale;
  if (!scale.is_none()) givenScale = ScaleOf(scale);
  // A trailing slash leaves a path with an empty file name, so the parent is taken instead: "out/"
  // and "a/../out/" both become "out". The check and the writer then see the same folder name
  // whichever way it was typed.
  const fs::path typed = fs::path(outDir).lexically_normal();
  const fs::path folder = typed.has_filename() ? typed : typed.parent_path();
  terrain::CheckTileFolder(folder);  // before a long read
  // The three None values stand where read() passes size, sample_type and byte_order, the options
  // of headerless files, which pyramid does not take.
  terrain::InputOptions read =
      ReadOptions(window, resample, step, zUnit, reproject, py::none(), py::none(), py::none());
  read.onEllipsoid = true;
  Progress progress(callback, true);
  // The casts matter: in integers 3 of 12 would give 0, not 0.25. A total of zero reports 1.0 and
  // avoids dividing by it. The lambda holds progress by reference, so progress has to outlive the
  // writer call, as it does by being declared outside the block.
  const auto report = [&progress](int64_t written, int64_t total) {
    progress(total > 0 ? static_cast<double>(written) / static_cast<double>(total) : 1.0);
  };
  const std::string description = terrain::Quoted(path);
  terrain::PyramidSummary summary;
  {
    // Opened, not read: the pyramid reads the DEM window by window when its
    // finest level needs more than `memory`.
    py::gil_scoped_release release;
    // Declared after the GIL release, so on leaving the block, normally or by an exception, the
    // source and then the lease are destroyed before the GIL is taken back.
    const RuntimeLease runtime;
    const terrain::ParallelLoop loop = LoopOn(*runtime, threads);
    // Reading and building share one loop, so the threads argument governs both.
    read.loop = loop;
    // Stands outside the try, whose handler takes ProgressStopped and nothing else. An InputError
    // from here or from the writers passes on to the caller, after the block's end has restored
    // the GIL that pybind11 needs to turn it into a Python exception.
    const std::unique_ptr<terrain::DemSource> source = terrain::OpenDem(path, read);
    const terrain::HeightField& header = source->header();
    try {
      if (qmesh) {
        // Called for its exception alone; the extent is dropped. A DEM without a geotransform is
        // refused here, before the writer starts on the folder.
        QuantizedMeshExtent(header, description);
        terrain::PyramidOptions options;
        options.levels = levels;
        options.maxError = bound;
        options.profile = profileKind;
        options.gzip = gzip;
        // The shift turns MB into bytes: 512 becomes 536870912, and 0 stays 0, which leaves the
        // default to the library.
        options.memoryBytes = memory << 20;
        // Without a callback the hook stays unset, so the writer is handed nothing that would lead
        // back to Python.
        if (!progress.empty()) options.progress = report;
        options.loop = loop;
        summary = terrain::WritePyramid(*runtime, *source, options, folder);
      } else {
        terrain::TilesetOptions options;
        options.levels = levels;
        options.maxError = bound;
        // The scale can be settled only now, because whether one is allowed depends on the
        // georeference in the header. A null pointer tells TilesetScale that the caller gave none.
        options.scale = TilesetScale(header, description, givenScale ? &*givenScale : nullptr);
        options.quantize = quantize;
        options.meshopt = meshopt;
        options.implicit = implicit;
        options.subtreeLevels = subtreeLevels;
        options.memoryBytes = memory << 20;
        if (!progress.empty()) options.progress = report;
        options.loop = loop;
        summary = terrain::WriteTileset(*runtime, *source, options, folder);
      }
    } catch (const ProgressStopped&) {
    }
  }
  // Has to follow the block, since raising a Python exception needs the GIL. A run stopped by its
  // callback lands here with a default summary, and raising the callback's own exception keeps
  // that summary from being returned as a result.
  progress.Raise();
  return summary;
}

// A placed grid's position or step, None where it has no geotransform.
template <double (terrain::Georeference::*kOf)() const>
py::object PlacedAt(const terrain::Georeference& g) {
  // The template takes the getter as a parameter, so x0, y0, step_x and step_z share this one
  // guard. It comes before the call because those values exist only with a geotransform.
  if (!g.placed()) return py::none();
  return py::float_((g.*kOf)());
}

py::object GeoTransformOf(const terrain::Georeference& g) {
  // Tests the optional itself, then copies the six coefficients into a tuple in their stored
  // order. Python gets plain numbers with no tie to the Georeference.
  if (!g.geoTransform) return py::none();
  const auto& t = *g.geoTransform;
  return py::make_tuple(t[0], t[1], t[2], t[3], t[4], t[5]);
}

}  // namespace

// Each class is registered before the function that returns it. pybind11 composes a function's
// signature text when it is defined, and a type not yet registered would appear there under its
// C++ name.
void BindFiles(py::module_& m) {
  py::class_<terrain::Georeference>(m, "Georeference",
                                    "Where a georeferenced raster's grid lies and what its cells "
                                    "measure.")
      .def_readonly("crs", &terrain::Georeference::crs, "the CRS's name, 'none' when unnamed")
      .def_readonly("crs_definition", &terrain::Georeference::crsDefinition,
                    "authority code (EPSG:32632) or WKT; empty when unnamed")
      .def_readonly("cell_x", &terrain::Georeference::cellX, "metres between columns")
      .def_readonly("cell_z", &terrain::Georeference::cellZ, "metres between rows")
      .def_readonly("geographic", &terrain::Georeference::geographic,
                    "degrees, cells converted at the centre latitude")
      .def_property_readonly("placed", &terrain::Georeference::placed,
                             "whether it has a geotransform")
      .def_property_readonly("x0", &PlacedAt<&terrain::Georeference::x0>,
                             "grid point (0, 0) in the CRS, or None")
      .def_property_readonly("y0", &PlacedAt<&terrain::Georeference::y0>)
      .def_property_readonly("step_x", &PlacedAt<&terrain::Georeference::stepX>,
                             "CRS units per column, east, or None")
      .def_property_readonly("step_z", &PlacedAt<&terrain::Georeference::stepZ>,
                             "CRS units per row (negative), or None")
      .def_property_readonly("geotransform", &GeoTransformOf,
                             "GDAL's six coefficients of the grid as read, or None");

  py::class_<Raster>(m, "Raster", R"(A grid of heights as read by read().

heights: (depth, width) float32, row 0 the north (or the file's first) row,
    a read-only view of the raster's own buffer; voids filled.
mask: (depth-1, width-1) uint8, nonzero drawing the quad, or None.
georeference: a Georeference, or None for a file without one.)")
      .def_property_readonly("width", [](const Raster& r) { return r.field.width; })
      .def_property_readonly("depth", [](const Raster& r) { return r.field.depth; })
      .def_property_readonly("heights",
                             [](py::object self) {
                               // The property takes self as a Python object, not as a Raster
                               // reference, because the view needs an owner: the array refers to
                               // the raster's memory and must keep the Raster alive after the
                               // caller drops it.
                               const auto& f = self.cast<const Raster&>().field;
                               return ReadOnlyView(f.heights.data(), f.depth, f.width, self);
                             })
      .def_property_readonly("mask",
                             [](py::object self) -> py::object {
                               const auto& f = self.cast<const Raster&>().field;
                               // An empty mask means that no quad is dropped. Otherwise it has one
                               // row and one column fewer than the heights: 257 rows of 513 points
                               // have a mask of 256 rows of 512.
                               if (f.quadMask.empty()) return py::none();
                               return ReadOnlyView(f.quadMask.data(), f.depth - 1, f.width - 1,
                                                   self);
                             })
      .def_property_readonly("georeference",
                             [](const Raster& r) -> py::object {
                               if (!r.field.georeference) return py::none();
                               // Casting an lvalue makes pybind11 copy it, so the Python
                               // Georeference stands alone and, unlike the two arrays, does not
                               // need the Raster to stay alive.
                               return py::cast(*r.field.georeference);
                             })
      .def_property_readonly("format", [](const Raster& r) { return r.field.format; })
      .def_property_readonly("warnings", [](const Raster& r) { return r.field.warnings; })
      .def("__repr__", [](const Raster& r) {
        // Gives the width first, the reverse of the (depth, width) shape of the heights array.
        return "<gridmesh.Raster " + r.description + ", " + std::to_string(r.field.width) + " x " +
               std::to_string(r.field.depth) + " points (" + r.field.format + ")>";
      });

  m.def(
      "read",
      [](const std::string& path, const py::object& window, const py::object& resample, int step,
         const py::object& zUnit, const py::object& reproject, const py::object& size,
         const py::object& sampleType, const py::object& byteOrder, int threads,
         const py::object& callback) {
        // Progress lives in this frame for the whole read, and the options are converted from
        // their Python objects before ReadRaster is entered, so a malformed option is reported
        // before any reading.
        Progress progress(callback, true);
        return ReadRaster(
            path,
            ReadOptions(window, resample, step, zUnit, reproject, size, sampleType, byteOrder),
            threads, progress);
      },
      "path"_a, "window"_a = py::none(), "resample"_a = py::none(), "step"_a = 0,
      "z_unit"_a = py::none(), "reproject"_a = py::none(), "size"_a = py::none(),
      "sample_type"_a = py::none(), "byte_order"_a = py::none(), "threads"_a = 0,
      "progress"_a = py::none(),
      R"(Reads a heightmap file through the command-line tool's readers and
returns a Raster.

Every raster GDAL opens (GeoTIFF, COG, .asc, .img, .hgt, DTED, VRT, ...) in
metres, with cells from the geotransform and nodata dropping the quads it
touches; 8/16-bit PNG and PGM (heights in [0, 1]); headerless .r16/.raw/.f32.
GDAL files: window (x, z, width, depth) or "X,Z,W,D"; resample (width,
depth) or "WxD", averaged down; step K, every K-th point; z_unit 'm', 'ft'
or 'us-ft'; reproject, a CRS ('utm' or e.g. 'EPSG:32632').
Headerless files: size (width, depth); sample_type 'u16', 's16' or 'f32';
byte_order 'little' or 'big'.
progress: called with the share read (0 to 1); raising in it stops the read.
Raises InputError with the tool's message for a file or option it refuses.)");

  py::class_<terrain::PyramidSummary>(m, "PyramidSummary", "What pyramid() wrote.")
      .def_readonly("levels", &terrain::PyramidSummary::levels)
      .def_readonly("tiles", &terrain::PyramidSummary::tiles)
      .def_readonly("bytes", &terrain::PyramidSummary::bytes, "of the tile files")
      .def_readonly("bounds", &terrain::PyramidSummary::bounds, "per level, coarsest first")
      .def_readonly("measured_errors", &terrain::PyramidSummary::measuredErrors);
  // pybind11 matches these names to the parameters of Pyramid by position and checks their number,
  // not their meaning. A new option has to go in the same place in both lists, or two arguments of
  // like type would be swapped without an error.
  m.def("pyramid", &Pyramid, "path"_a, "out_dir"_a, "format"_a = "3dtiles", "levels"_a = 0,
        "max_error"_a = py::none(), "scale"_a = py::none(), "quantize"_a = false,
        "meshopt"_a = false, "gzip"_a = false, "profile"_a = py::none(), "threads"_a = 0,
        "progress"_a = py::none(), "window"_a = py::none(), "resample"_a = py::none(), "step"_a = 0,
        "z_unit"_a = py::none(), "reproject"_a = py::none(), "memory"_a = 0, "implicit"_a = false,
        "subtree_levels"_a = 0,
        R"(Writes the level-of-detail pyramid of a DEM file into the folder
out_dir (absent or empty; it appears only when complete), as the tool's
--pyramid does, and returns its PyramidSummary.

format: '3dtiles' (tileset.json and GLB tiles; quantize, meshopt, scale for
    a DEM off the ellipsoid) or 'quantized-mesh' (layer.json and .terrain
    tiles; profile 'geographic' or 'mercator', gzip).
levels: 0 for as many as the DEM's cell needs.
max_error: the finest level's bound in metres; each coarser level doubles it.
window, resample, step, z_unit, reproject: as for read().
memory: MB one part of the build may hold (0: 2048); a DEM whose finest
    level needs more is read and built window by window, with the same files.
implicit, subtree_levels: 3D Tiles implicit tiling, as --implicit and
    --subtree-levels.
progress: called with the share of tiles written; raising in it stops the run.)");
}

}  // namespace gridmesh::python
