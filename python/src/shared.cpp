/*
 * Turns Python arguments into the library's options and lends each call a runtime to work on.
 * Runtimes sit in one pool for the process, guarded by its mutex: a RuntimeLease takes one out and
 * puts it back. The option converters run with the GIL held and throw InputError for values they
 * refuse. ReadRaster joins the pieces: it releases the GIL, leases a runtime, loads the field
 * while Progress takes the GIL for each callback, then raises what the callback raised.
 */
#include "shared.h"

#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include "gridmesh/terrain/text.h"

namespace gridmesh::python {
namespace {

namespace fs = std::filesystem;

// $GRIDMESH_PLUGIN, else the plug-in beside this extension (an installed
// package), else the one the build made.
fs::path PluginPath() {
  // An empty variable counts as unset. With a value in it, the look beside the extension is
  // skipped.
  if (const char* env = std::getenv("GRIDMESH_PLUGIN"); env == nullptr || *env == '\0') {
    Dl_info info{};
    // The address of a function in this extension makes dladdr name the extension's own file.
    if (dladdr(reinterpret_cast<void*>(&PluginPath), &info) != 0 && info.dli_fname != nullptr) {
      const fs::path beside = fs::path(info.dli_fname).parent_path() / "libgridmesh.so";
      std::error_code ec;
      // With an error code the test does not throw; a path that cannot be examined counts as no
      // file, and FindPlugin goes on.
      if (fs::is_regular_file(beside, ec)) return beside;
    }
  }
  return rt::detail::FindPlugin(GRIDMESH_BUILT_PLUGIN);
}

// The runtimes no call holds now. Never destroyed: their workers end with
// the process, not while the interpreter shuts down.
struct RuntimePool {
  std::mutex mutex;
  std::shared_ptr<const rt::Plugin> plugin;
  std::vector<rt::Runtime*> idle;
};

RuntimePool& Pool() {
  static RuntimePool* pool = new RuntimePool;
  return *pool;
}

// Joins a sequence with commas, so (10, 20, 300, 400) becomes "10,20,300,400" and takes the same
// parser as text.
std::string Text(const py::object& value) {
  if (py::isinstance<py::str>(value)) return value.cast<std::string>();
  std::string text;
  for (const py::handle item : value) {
    if (!text.empty()) text += ",";
    text += py::str(item).cast<std::string>();
  }
  return text;
}

// "WxD" from a (width, depth) pair, or the text as given.
std::string SizeText(const py::object& value) {
  if (py::isinstance<py::str>(value)) return value.cast<std::string>();
  const auto pair = value.cast<std::pair<int64_t, int64_t>>();
  return std::to_string(pair.first) + "x" + std::to_string(pair.second);
}

}  // namespace

RuntimeLease::RuntimeLease() {
  RuntimePool& pool = Pool();
  const std::lock_guard lock(pool.mutex);
  if (!pool.idle.empty()) {
    runtime_ = pool.idle.back();
    pool.idle.pop_back();
    return;
  }
  // Loaded under the lock, so two first calls cannot both load it. If loading throws, the pointer
  // stays null and the next lease tries again.
  if (!pool.plugin) pool.plugin = rt::Plugin::Load(PluginPath());
  runtime_ = new rt::Runtime(pool.plugin);
}

// Runtimes are returned, not deleted, so the pool holds as many as were ever leased at once.
RuntimeLease::~RuntimeLease() {
  RuntimePool& pool = Pool();
  const std::lock_guard lock(pool.mutex);
  pool.idle.push_back(runtime_);
}

// Call it without the GIL. The mutex is taken first and the GIL second; a thread that waited for
// the mutex while holding the GIL would block the one inside that needs it.
void Progress::operator()(double fraction) {
  if (callback_.is_none()) return;
  const std::lock_guard lock(mutex_);
  {
    py::gil_scoped_acquire gil;
    if (!error_) {
      try {
        callback_(fraction);
      } catch (py::error_already_set& e) {
        error_.emplace(std::move(e));
      }
    }
  }
  if (error_ && stop_) throw ProgressStopped();
}

// Needs the GIL, since the exception owns Python objects. The stored error is cleared before the
// throw, so a second call does nothing.
void Progress::Raise() {
  if (error_) {
    py::error_already_set error = std::move(*error_);
    error_.reset();
    throw error;
  }
}

terrain::ParallelLoop LoopOn(rt::Runtime& runtime, int threads) {
  if (threads < 0) {
    throw terrain::InputError("threads must be 0 (one per core) or more; e.g. threads=4");
  }
  return terrain::ParallelLoop::OnRuntime(runtime, threads);
}

terrain::InputOptions ReadOptions(const py::object& window, const py::object& resample, int step,
                                  const py::object& zUnit, const py::object& reproject,
                                  const py::object& size, const py::object& sampleType,
                                  const py::object& byteOrder) {
  terrain::InputOptions read;
  if (!window.is_none()) read.window = terrain::ParseWindow(Text(window));
  if (!resample.is_none()) read.resample = terrain::ParseGridSize(SizeText(resample), "--resample");
  if (!size.is_none()) read.size = terrain::ParseGridSize(SizeText(size), "--size");
  if (!sampleType.is_none())
    read.sampleType = terrain::ParseSampleType(sampleType.cast<std::string>());
  if (!zUnit.is_none()) read.zUnit = terrain::ParseHeightUnit(zUnit.cast<std::string>());
  if (!reproject.is_none()) read.reproject = reproject.cast<std::string>();
  if (!byteOrder.is_none()) {
    const auto order = byteOrder.cast<std::string>();
    if (order == "little" || order == "le") {
      read.byteOrder = terrain::ByteOrder::kLittle;
    } else if (order == "big" || order == "be") {
      read.byteOrder = terrain::ByteOrder::kBig;
    } else {
      throw terrain::InputError("byte_order '" + order + "': use little (le) or big (be)");
    }
  }
  if (step < 0) throw terrain::InputError("step must be 0 (every point) or more; e.g. step=2");
  read.step = step;
  return read;
}

Raster ReadRaster(const std::string& path, terrain::InputOptions options, int threads,
                  Progress& progress) {
  Raster raster;
  {
    py::gil_scoped_release release;
    const RuntimeLease runtime;
    options.loop = LoopOn(*runtime, threads);
    if (!progress.empty()) options.progress = [&progress](double fraction) { progress(fraction); };
    try {
      // ProgressStopped is thrown only once an error is stored, so Raise below throws and the
      // unfinished field is not returned.
      raster.field = terrain::LoadHeightField(path, options);
    } catch (const ProgressStopped&) {
    }
  }
  progress.Raise();
  raster.description = terrain::Quoted(path);
  terrain::CheckGridSize(raster.field.width, raster.field.depth, raster.description);
  return raster;
}

std::optional<double> MaxErrorOf(const py::object& maxError) {
  if (maxError.is_none()) return std::nullopt;
  const auto bound = maxError.cast<double>();
  // Written as a negated test so that NaN, which fails every comparison, is refused along with
  // negatives and infinity.
  if (!(bound >= 0.0 && std::isfinite(bound))) {
    throw terrain::InputError(
        "max_error must be a finite height difference of 0 or more; e.g. max_error=0.2");
  }
  return bound;
}

terrain::TmsProfileKind ProfileOf(const py::object& profile) {
  if (profile.is_none()) return terrain::TmsProfileKind::kGeographic;
  const auto text = profile.cast<std::string>();
  if (text == "mercator") return terrain::TmsProfileKind::kWebMercator;
  if (text != "geographic") {
    throw terrain::InputError("profile '" + text +
                              "': use geographic (EPSG:4326, the default) or mercator "
                              "(EPSG:3857)");
  }
  return terrain::TmsProfileKind::kGeographic;
}

GridMeshFloat3 ScaleOf(const py::object& scale) {
  const auto [x, y, z] = scale.cast<std::tuple<float, float, float>>();
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
    throw terrain::InputError("scale " + py::repr(scale).cast<std::string>() +
                              ": give three finite numbers (X, Y, Z): cell size along x, height "
                              "factor, cell size along z");
  }
  // Y is free to be zero or negative: (1, -2, 1) passes, (0, 1, 1) does not.
  if (!(x > 0.0f) || !(z > 0.0f)) {
    throw terrain::InputError("scale " + py::repr(scale).cast<std::string>() +
                              ": the cell sizes X and Z must be greater than 0 (a zero or "
                              "negative cell size folds the mesh)");
  }
  return {x, y, z};
}

}  // namespace gridmesh::python
