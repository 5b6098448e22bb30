// A library of one function, for the planted fault "an import added": the copy of the plug-in
// that calls it must fail the image check.
#if defined(_WIN32)
#define GRIDMESH_FAULT_EXPORT __declspec(dllexport)
#else
#define GRIDMESH_FAULT_EXPORT __attribute__((visibility("default")))
#endif

GRIDMESH_FAULT_EXPORT void GridMeshFaultProvider(void) {}
