// What the bindings share: the process's runtimes, the progress callback,
// the failures the module raises, and the objects that hold C++ buffers
// that NumPy arrays view.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "gridmesh/runtime.h"
#include "gridmesh/terrain/height_field.h"
#include "gridmesh/terrain/inputs.h"
#include "gridmesh/terrain/parallel.h"
#include "gridmesh/terrain/placement.h"
#include "gridmesh/terrain/tms_profile.h"

namespace gridmesh::python {

namespace py = pybind11;
namespace rt = gridmesh::runtime;
namespace terrain = gridmesh::terrain;

// A job that ran and failed: "the job failed: TYPE: MESSAGE", as the tool says it.
class JobFailed : public std::runtime_error {
 public:
  explicit JobFailed(const rt::Error& error)
      : std::runtime_error("the job failed: " + error.typeName + ": " + error.message) {}
};

// A runtime of the process's, the caller's alone while it lives. The first
// is made on first use; a call that comes while every runtime is taken (by
// another Python thread) gets a runtime of its own, so that the two jobs run
// at the same time rather than one after the other, and it is kept for later
// calls. The plug-in is loaded once.
class RuntimeLease {
 public:
  RuntimeLease();
  ~RuntimeLease();
  RuntimeLease(const RuntimeLease&) = delete;
  RuntimeLease& operator=(const RuntimeLease&) = delete;
  rt::Runtime& operator*() const { return *runtime_; }

 private:
  rt::Runtime* runtime_;
};

// A Python progress callback, called with the share done (0 to 1) with the
// GIL held, from whichever thread reports. Once it raises, it is not called
// again, and Raise() raises its exception on the caller's thread after the
// C++ call returns; with `stop`, the C++ call is stopped too (by
// ProgressStopped, where the library lets a callback stop it).
class Progress {
 public:
  Progress(py::object callback, bool stop) : callback_(std::move(callback)), stop_(stop) {}
  void operator()(double fraction);
  // Raises the callback's exception, if it raised one.
  void Raise();
  bool empty() const { return callback_.is_none(); }

 private:
  py::object callback_;
  bool stop_;
  std::mutex mutex_;  // one call at a time
  std::optional<py::error_already_set> error_;
};

struct ProgressStopped : std::exception {};

// A height field read from a file or made from an array, with the name its
// messages use.
struct Raster {
  terrain::HeightField field;
  std::string description;
};

// The job's outputs over a width x depth grid, and where they lie.
struct MeshResult {
  rt::Mesh mesh;
  int32_t width = 0;
  int32_t depth = 0;
  terrain::Placement placement;
};

// A read-only array over `count` rows of `columns` elements at `data`, kept
// alive by `owner`.
template <typename T>
py::array ReadOnlyView(const T* data, py::ssize_t rows, py::ssize_t columns, py::handle owner) {
  py::array view(py::dtype::of<T>(), {rows, columns},
                 {static_cast<py::ssize_t>(columns * sizeof(T)), py::ssize_t{sizeof(T)}}, data,
                 owner);
  py::detail::array_proxy(view.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
  return view;
}

// The loop of a call with `threads` workers (0: one per core) on `runtime`.
terrain::ParallelLoop LoopOn(rt::Runtime& runtime, int threads);

// The reader options, checked as the tool checks its own: window "X,Z,W,D"
// or (x, z, width, depth), sizes "WxD" or (width, depth).
terrain::InputOptions ReadOptions(const py::object& window, const py::object& resample, int step,
                                  const py::object& zUnit, const py::object& reproject,
                                  const py::object& size, const py::object& sampleType,
                                  const py::object& byteOrder);

// Reads a height field as the tool does, with the GIL released.
Raster ReadRaster(const std::string& path, terrain::InputOptions options, int threads,
                  Progress& progress);

// (X, Y, Z) from a Python sequence of three numbers; X and Z above 0.
GridMeshFloat3 ScaleOf(const py::object& scale);

// max_error as given: None, or a finite bound of 0 or more (else InputError).
std::optional<double> MaxErrorOf(const py::object& maxError);

// A quantized-mesh profile by name: None or "geographic", or "mercator".
terrain::TmsProfileKind ProfileOf(const py::object& profile);

}  // namespace gridmesh::python
