// gridmesh._gridmesh.parts: the quantized-mesh pyramid in parts, for a
// scheduler that runs them in other processes. Every call takes the source's
// path and the options and opens the source itself, reading only its part's
// window; what it returns is plain Python data that pickles.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings.h"
#include "gridmesh/terrain/dem_source.h"
#include "gridmesh/terrain/output_file.h"
#include "gridmesh/terrain/pyramid.h"
#include "gridmesh/terrain/tile_folder.h"
#include "shared.h"

namespace gridmesh::python {
namespace {

namespace fs = std::filesystem;
using namespace py::literals;

// The source and the options every call of one pyramid is given alike.
struct PartsRun {
  std::string path;
  terrain::InputOptions read;
  terrain::PyramidOptions options;
  // One worker unless the caller asks for more. LoopOn takes 0 as one per core, which parts
  // running side by side in several processes would each claim.
  int threads = 1;
};

// Reads the options by hand from the keyword arguments, with the GIL held since it touches Python
// objects. The loop is not set here: OpenRun adds it once a runtime is leased.
PartsRun RunOf(const std::string& path, const py::dict& kwargs) {
  PartsRun run;
  run.path = path;
  py::object window = py::none(), zUnit = py::none(), maxError = py::none();
  for (const auto& [key, value] : kwargs) {
    const auto name = key.cast<std::string>();
    if (name == "levels") {
      run.options.levels = value.cast<int32_t>();
      if (run.options.levels < 0) {
        throw terrain::InputError("levels must be 0 (as the DEM needs) or more");
      }
    } else if (name == "max_error") {
      // The loop's value is a bare handle; borrowing takes a reference, so the object can be
      // converted after the loop. An option not given stays None, which the shared converters read
      // as unset.
      maxError = py::reinterpret_borrow<py::object>(value);
    } else if (name == "profile") {
      run.options.profile = ProfileOf(py::reinterpret_borrow<py::object>(value));
    } else if (name == "gzip") {
      run.options.gzip = value.cast<bool>();
    } else if (name == "memory") {
      // memory=None counts as not given and keeps the default of PyramidOptions.
      if (value.is_none()) continue;
      run.options.memoryBytes = value.cast<int64_t>();
      if (run.options.memoryBytes < 0) {
        throw terrain::InputError("memory must be the bytes one part may take, or 0 for 2 GiB");
      }
    } else if (name == "threads") {
      // Not checked here: LoopOn refuses a negative count when OpenRun is made.
      run.threads = value.cast<int>();
    } else if (name == "window") {
      window = py::reinterpret_borrow<py::object>(value);
    } else if (name == "z_unit") {
      zUnit = py::reinterpret_borrow<py::object>(value);
    } else {
      // A misspelt option stops the call instead of being dropped, since a dropped one would let
      // this call run with other options than the rest of the pyramid's calls.
      throw terrain::InputError(
          "unknown option '" + name +
          "'; a distributed pyramid takes levels, max_error, profile, gzip, memory, threads, "
          "window and z_unit");
    }
  }
  run.options.maxError = MaxErrorOf(maxError);
  // Resampling, step, reprojection, size, sample type and byte order are not offered for a pyramid
  // in parts, so they go in as None, or 0 for the step, and keep their defaults.
  run.read =
      ReadOptions(window, py::none(), 0, zUnit, py::none(), py::none(), py::none(), py::none());
  return run;
}

// The source opened and the loop set, on the caller's runtime; GIL released.
struct OpenRun {
  // Members are made in the order they are declared: the runtime is leased, the source opened,
  // then the loop set on that runtime. They go in reverse, so the source closes before the runtime
  // returns to the pool. The loop stays behind in run.options, so use those options for work only
  // while the OpenRun lives.
  explicit OpenRun(PartsRun& run) : source(terrain::OpenDem(run.path, run.read)) {
    run.options.loop = LoopOn(*runtime, run.threads);
  }
  RuntimeLease runtime;
  std::unique_ptr<terrain::DemSource> source;
};

py::dict PlanOf(const terrain::PyramidPlan& plan) {
  return py::dict("finest_level"_a = plan.finestLevel, "cut"_a = plan.cut, "parts"_a = plan.parts,
                  "tiles"_a = plan.tiles, "part_bytes"_a = plan.partBytes,
                  "part_points"_a = plan.partPoints);
}

py::dict ResultOf(const terrain::PartResult& result) {
  py::list reports;
  for (const terrain::LevelReport& r : result.reports) {
    // PartResultOf unpacks these five values by position; change the order in both places or the
    // fields get swapped.
    reports.append(py::make_tuple(r.level, r.bound, r.measuredError, r.tiles, r.averagingError));
  }
  // The array allocates its own memory and the heights are copied in, so the dict does not depend
  // on the PartResult, which ends with the call.
  py::array_t<float> heights(static_cast<py::ssize_t>(result.cutHeights.size()));
  std::copy(result.cutHeights.begin(), result.cutHeights.end(), heights.mutable_data());
  return py::dict("part"_a = result.part, "reports"_a = reports, "bytes"_a = result.bytes,
                  "cut_heights"_a = heights);
}

// The inverse of ResultOf, for dicts that may have come back from another process. All of it is
// copied into C++ values, so the result can be used without the GIL.
terrain::PartResult PartResultOf(const py::handle& value) {
  const auto d = py::reinterpret_borrow<py::dict>(value);
  terrain::PartResult result;
  result.part = d["part"].cast<int64_t>();
  result.bytes = d["bytes"].cast<int64_t>();
  for (const py::handle item : d["reports"]) {
    const auto t = item.cast<std::tuple<int32_t, double, double, int64_t, double>>();
    terrain::LevelReport& r = result.reports.emplace_back();
    std::tie(r.level, r.bound, r.measuredError, r.tiles, r.averagingError) = t;
  }
  // c_style and forcecast turn another layout or element type, such as float64, into one
  // contiguous run of floats, which the pointer range below relies on.
  const auto heights =
      d["cut_heights"].cast<py::array_t<float, py::array::c_style | py::array::forcecast>>();
  result.cutHeights.assign(heights.data(), heights.data() + heights.size());
  return result;
}

// The pyramid's hidden folder, made beside its target by the process that
// commits it; the parts attach to it by name.
class PartsFolder {
 public:
  // A trailing slash would leave the path without a last name. For example "tiles/./dem/"
  // normalizes to "tiles/dem/", which has no filename, so parent_path gives "tiles/dem". The check
  // comes before the OutputFolder is made, so a refused target gets no hidden folder.
  explicit PartsFolder(const std::string& outDir) {
    const fs::path typed = fs::path(outDir).lexically_normal();
    const fs::path folder = typed.has_filename() ? typed : typed.parent_path();
    terrain::CheckTileFolder(folder);
    folder_ = std::make_unique<terrain::OutputFolder>(folder);
  }
  // The one gate to the folder: target, hidden, Commit and Finish pass through it, so after a
  // commit or a discard they throw InputError instead of following a null pointer.
  terrain::OutputFolder& folder() const {
    if (!folder_) throw terrain::InputError("the pyramid's folder was committed or discarded");
    return *folder_;
  }
  std::string target() const { return folder().target().string(); }
  std::string hidden() const { return folder().hidden().string(); }
  // The pointer is reset only once Commit returns. If it throws, the folder is still held, and the
  // caller can try again or discard it.
  void Commit() {
    folder().Commit();
    folder_.reset();
  }
  // Does not pass through folder(), so it may be called twice or after a commit, when there is
  // nothing left to drop.
  void Discard() { folder_.reset(); }

 private:
  // Null once committed or discarded.
  std::unique_ptr<terrain::OutputFolder> folder_;
};

// The pattern of Scan, Build and Finish as well: options are read with the GIL held, the work runs
// in an inner block without it, and the Python result is made after the block. The OpenRun,
// declared after the release, ends before the GIL is taken back, also when an exception unwinds
// the block.
py::dict Plan(const std::string& path, int32_t cut, const py::kwargs& kwargs) {
  PartsRun run = RunOf(path, kwargs);
  terrain::PyramidPlan plan;
  {
    py::gil_scoped_release release;
    const OpenRun open(run);
    // A cut of -1 leaves the choice to the planner. The plan's own cut is the one to pass on, as
    // scan, build and finish have no default for it.
    plan = terrain::PlanPyramid(*open.source, run.options, cut);
  }
  return PlanOf(plan);
}

py::tuple Scan(const std::string& path, int32_t cut, int64_t part, const py::kwargs& kwargs) {
  PartsRun run = RunOf(path, kwargs);
  terrain::PartScan scan;
  {
    py::gil_scoped_release release;
    OpenRun open(run);
    scan = terrain::ScanPyramidPart(*open.runtime, *open.source, run.options, cut, part);
  }
  return py::make_tuple(scan.ranges, scan.magnitudes);
}

// Needs no source or runtime, only what Scan returned. The steps it gives are an argument of every
// Build call.
std::vector<double> Steps(const py::list& scans) {
  std::vector<terrain::PartScan> all;
  for (const py::handle item : scans) {
    const auto t = item.cast<std::pair<std::vector<double>, std::vector<double>>>();
    // Ranges first, magnitudes second, as Scan packs them.
    all.push_back({t.first, t.second});
  }
  return terrain::PartHeightSteps(all);
}

// Takes the folder as two paths, since a PartsFolder object belongs to the process that made it.
// The steps are already a C++ vector here, so the work can read them without the GIL.
py::dict Build(const std::string& path, const std::string& target, const std::string& hidden,
               int32_t cut, int64_t part, const std::vector<double>& steps,
               const py::kwargs& kwargs) {
  PartsRun run = RunOf(path, kwargs);
  terrain::PartResult result;
  {
    py::gil_scoped_release release;
    OpenRun open(run);
    terrain::OutputFolder out(target, hidden);
    result =
        terrain::BuildPyramidPart(*open.runtime, *open.source, run.options, cut, part, steps, out);
  }
  return ResultOf(result);
}

// Writes into the caller's folder but does not commit it, so a failure here leaves it to the
// caller to run again or discard.
terrain::PyramidSummary Finish(const std::string& path, const PartsFolder& folder, int32_t cut,
                               const py::list& results, const py::kwargs& kwargs) {
  PartsRun run = RunOf(path, kwargs);
  std::vector<terrain::PartResult> all;
  // Converted before the GIL is released, because the items are Python objects.
  for (const py::handle item : results) all.push_back(PartResultOf(item));
  terrain::PyramidSummary summary;
  {
    py::gil_scoped_release release;
    OpenRun open(run);
    summary =
        terrain::FinishPyramid(*open.runtime, *open.source, run.options, cut, all, folder.folder());
  }
  return summary;
}

}  // namespace

void BindParts(py::module_& m) {
  py::module_ parts = m.def_submodule("parts", R"(The quantized-mesh pyramid in parts.

plan, then scan of every part, steps of the scans, build of every part (into
the hidden folder of an OutputFolder made by the caller), finish, commit.
Each call opens the source at `path` itself and reads only its part's window;
the options (levels, max_error, profile, gzip, memory, threads, window,
z_unit) must be the same in every call of one pyramid.)");

  py::class_<PartsFolder>(parts, "OutputFolder", R"(A pyramid's folder while it is written:
a hidden folder beside out_dir (which must be absent or empty) that commit()
renames onto it. Discarded (or dropped uncommitted), the hidden folder and
what the parts wrote into it are removed.)")
      .def(py::init<const std::string&>(), "out_dir"_a)
      .def_property_readonly("target", &PartsFolder::target)
      .def_property_readonly("hidden", &PartsFolder::hidden, "where the parts write their tiles")
      .def("commit", &PartsFolder::Commit)
      .def("discard", &PartsFolder::Discard);

  // py::kwargs collects only names not declared here, so path and cut do not reach RunOf, while an
  // unknown name does and is refused there.
  parts.def("plan", &Plan, "path"_a, "cut"_a = -1,
            "The plan as a dict: finest_level, cut (-1: the coarsest level at which one part "
            "fits memory), parts, tiles, part_bytes, part_points.");
  parts.def("scan", &Scan, "path"_a, "cut"_a, "part"_a,
            "Part `part`'s height ranges and magnitudes per level cut ... finest, a pair of "
            "lists.");
  parts.def("steps", &Steps, "scans"_a,
            "The height steps of levels cut ... finest from every "
            "part's scan.");
  parts.def("build", &Build, "path"_a, "target"_a, "hidden"_a, "cut"_a, "part"_a, "steps"_a,
            "Writes part `part`'s tiles into the folder `hidden` (OutputFolder.hidden of "
            "`target`); returns a dict: part, reports, bytes, cut_heights. Run again, it "
            "writes the same files.");
  parts.def("finish", &Finish, "path"_a, "folder"_a, "cut"_a, "results"_a,
            "Writes the levels above the cut and layer.json from every part's build result "
            "into `folder` (an OutputFolder, committed by the caller); returns the "
            "PyramidSummary.");
}

}  // namespace gridmesh::python
