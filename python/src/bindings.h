// The parts of the module, each defined on it by its own file.
#pragma once

#include <pybind11/pybind11.h>

namespace gridmesh::python {

void BindMesh(pybind11::module_& m);   // mesh, Mesh, the writers, light_mesh
void BindFiles(pybind11::module_& m);  // read, Raster, Georeference, pyramid
void BindParts(pybind11::module_& m);  // parts: the pyramid in parts, after BindFiles

}  // namespace gridmesh::python
