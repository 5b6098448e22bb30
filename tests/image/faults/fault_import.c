// Linked into a copy of the plug-in, this makes it import GridMeshFaultProvider from another
// library, which the image check must report. Kept although nothing uses it.
#if defined(_WIN32)
__declspec(dllimport) void GridMeshFaultProvider(void);

__attribute__((used)) void GridMeshFaultCaller(void) {
  GridMeshFaultProvider();
}
#else
void GridMeshFaultProvider(void);

// Its address rather than a call: a call would go through a lazy stub, whose binder only
// libSystem has.
__attribute__((used)) void (*const gGridMeshFaultImport)(void) = GridMeshFaultProvider;
#endif
