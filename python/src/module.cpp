// gridmesh._gridmesh: the terrain library and the runtime for Python.
#include <pybind11/pybind11.h>

#include <new>

#include "bindings.h"
#include "gridmesh/runtime.h"
#include "gridmesh/terrain/height_field.h"
#include "shared.h"

PYBIND11_MODULE(_gridmesh, m) {
  namespace py = pybind11;
  using namespace gridmesh::python;
  m.doc() = "gridmesh: grids of heights in, renderable meshes out.";
  m.attr("__version__") = GRIDMESH_VERSION_TEXT;
  // With ValueError as its base, a Python caller that catches ValueError catches InputError too.
  auto& inputError =
      py::register_exception<gridmesh::terrain::InputError>(m, "InputError", PyExc_ValueError);
  inputError.doc() = "Bad input: a file, an option, a size; the message says what to do.";
  auto& jobError = py::register_exception<JobFailed>(m, "JobError", PyExc_RuntimeError);
  jobError.doc() = "The grid mesh job failed; the message names the failure.";
  auto& loadError =
      py::register_exception<gridmesh::runtime::LoadError>(m, "LoadError", PyExc_RuntimeError);
  loadError.doc() = "The gridmesh plug-in could not be found or loaded.";
  // pybind11 tries the newest translator first, so this one meets std::bad_alloc before the
  // built-in one and gives it a message with advice. The rethrow lets every other exception leave
  // the lambda, and pybind11 then hands it to the translators registered earlier.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const std::bad_alloc&) {
      PyErr_SetString(PyExc_MemoryError, "out of memory; use a smaller grid");
    }
  });
  BindMesh(m);
  BindFiles(m);
  BindParts(m);
}
