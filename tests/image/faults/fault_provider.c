// A library of one function, for the planted fault "an import added": the copy of the plug-in
// that calls it must fail the image check.
#if defined(_WIN32)
__declspec(dllexport)
#else
__attribute__((visibility("default")))
#endif
void GridMeshFaultProvider(void) {}
