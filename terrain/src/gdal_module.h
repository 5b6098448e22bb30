// Everything of the terrain library that calls GDAL (and PROJ through it)
// lives in a module of its own, libgridmesh_gdal.so, loaded on first use.
// Linked into the library, GDAL brings about a hundred shared libraries that
// the dynamic loader maps and relocates at every start, some 50 ms before
// main (docs/performance.md), though most runs (a PNG, a RAW file, the
// default terrain) never call it. Linking with --as-needed keeps them all (GDAL is needed), and
// lazy binding defers only the symbol lookups, not the loading: only a library that is not linked
// at all stays out of a run.
//
// The module is built from the same sources and the same compiler as the
// library, so the interface is a plain C++ one: the module's one export, a
// C function, hands back an object of the class below. Every GDAL call goes
// through it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gridmesh/terrain/dem_source.h"
#include "gridmesh/terrain/height_field.h"
#include "gridmesh/terrain/inputs.h"

namespace gridmesh::terrain {

// A coordinate transformation of PROJ's; one thread at a time.
class CrsTransform {
 public:
  virtual ~CrsTransform() = default;
  // (x, y, z) in place, easting (or longitude) first; false when PROJ
  // cannot transform the point.
  virtual bool Apply(double& x, double& y, double& z) = 0;
};

class GdalModule {
 public:
  // The raster at `path` read whole (ReadGdalHeights); none for a file
  // named .hgt that GDAL does not take (a renamed SRTM tile).
  virtual std::optional<HeightField> ReadHeights(const std::filesystem::path& path,
                                                 const InputOptions& options) = 0;
  // The raster read window by window (OpenGdalWindows); null when it must
  // be read whole.
  virtual std::unique_ptr<DemSource> OpenWindows(const std::filesystem::path& path,
                                                 const InputOptions& options) = 0;
  // GdalDatasetFiles.
  virtual std::vector<std::filesystem::path> DatasetFiles(const std::filesystem::path& path) = 0;
  // `count` transformations from the CRS `from` to `to` (any definition
  // GDAL takes: "EPSG:4978", WKT, PROJ text); none when either is unknown
  // or PROJ finds no way between them.
  virtual std::vector<std::unique_ptr<CrsTransform>> CrsTransforms(const std::string& from,
                                                                   const std::string& to,
                                                                   int count) = 0;

 protected:
  ~GdalModule() = default;
};

// The module, loaded on the first call and kept; `purpose` says what needs
// it ("to read \"dem.tif\""), for the InputError thrown when it is not found
// or does not load. Looked for at $GRIDMESH_GDAL_MODULE, else beside the
// executable or shared object that holds this library (and in ../lib beside
// it, for an installed executable), beside the plug-in the process loaded,
// where the build made it, in the install's library folder, and last by the
// dynamic loader's own search.
GdalModule& Gdal(const std::string& purpose);

// What the library and the module must agree on: the interface above and the
// classes it passes. Raised with any change to them.
inline constexpr uint32_t kGdalModuleInterface = 1;

}  // namespace gridmesh::terrain

// The module's export: its object, or null when `build` (GRIDMESH_VERSION_TEXT)
// or `interfaceVersion` differs from its own.
extern "C" gridmesh::terrain::GdalModule* GridMeshGdalModule(const char* build,
                                                             uint32_t interfaceVersion);
#define GRIDMESH_GDAL_MODULE_FILE "libgridmesh_gdal.so"
#define GRIDMESH_GDAL_MODULE_EXPORT "GridMeshGdalModule"
