// The GDAL module's one export: the readers and PROJ's transformations
// behind GdalModule.
#include <ogr_srs_api.h>

#include <cstring>

#include "gdal_module.h"
#include "gdal_support.h"

namespace gridmesh::terrain {

namespace {

// Owns one OGR handle; srs is null when the definition could not be parsed, which callers must
// test.
struct SpatialReference {
  OGRSpatialReferenceH srs = nullptr;
  explicit SpatialReference(const std::string& definition) {
    srs = OSRNewSpatialReference(nullptr);
    if (OSRSetFromUserInput(srs, definition.c_str()) != OGRERR_NONE) {
      OSRDestroySpatialReference(srs);
      // The destructor still runs after this early return, and null keeps it from destroying the
      // handle twice.
      srs = nullptr;
      return;
    }
    // Easting (or longitude) first, as the geotransform has them.
    OSRSetAxisMappingStrategy(srs, OAMS_TRADITIONAL_GIS_ORDER);
  }
  ~SpatialReference() {
    if (srs != nullptr) OSRDestroySpatialReference(srs);
  }
  SpatialReference(const SpatialReference&) = delete;
  SpatialReference& operator=(const SpatialReference&) = delete;
};

// Takes ownership of the handle, hence no copies: two owners would destroy it twice.
class OgrTransform : public CrsTransform {
 public:
  explicit OgrTransform(OGRCoordinateTransformationH transform) : transform_(transform) {}
  ~OgrTransform() override { OCTDestroyCoordinateTransformation(transform_); }
  OgrTransform(const OgrTransform&) = delete;
  OgrTransform& operator=(const OgrTransform&) = delete;

  // Overwrites the coordinates in place, one point a call; false means that OGR could not
  // transform it.
  bool Apply(double& x, double& y, double& z) override {
    return OCTTransform(transform_, 1, &x, &y, &z) != 0;
  }

 private:
  OGRCoordinateTransformationH transform_;
};

class Module final : public GdalModule {
 public:
  std::optional<HeightField> ReadHeights(const std::filesystem::path& path,
                                         const InputOptions& options) override {
    return ReadGdalRaster(path, options);
  }

  std::unique_ptr<DemSource> OpenWindows(const std::filesystem::path& path,
                                         const InputOptions& options) override {
    return OpenGdalRasterWindows(path, options);
  }

  std::vector<std::filesystem::path> DatasetFiles(const std::filesystem::path& path) override {
    return ListGdalFiles(path);
  }

  // Gives either all `count` transformations or an empty vector, never a part of them. Each has
  // its own handle, since one OGR transformation must not be used by two threads at once.
  std::vector<std::unique_ptr<CrsTransform>> CrsTransforms(const std::string& from,
                                                           const std::string& to,
                                                           int count) override {
    SetUpGdal();
    // Both references end with this call; the transformations live on because OGR gives them their
    // own copies.
    const SpatialReference source(from);
    const SpatialReference target(to);
    std::vector<std::unique_ptr<CrsTransform>> transforms;
    if (source.srs == nullptr || target.srs == nullptr) return transforms;
    for (int i = 0; i < count; ++i) {
      OGRCoordinateTransformationH t = OCTNewCoordinateTransformation(source.srs, target.srs);
      // The ones already made are destroyed with the vector.
      if (t == nullptr) return {};
      transforms.push_back(std::make_unique<OgrTransform>(t));
    }
    return transforms;
  }
};

}  // namespace

}  // namespace gridmesh::terrain

// C linkage and default visibility keep the name plain and exported, so it can be looked up at run
// time. The module is a static that the caller must not delete.
extern "C" __attribute__((visibility("default"))) gridmesh::terrain::GdalModule* GridMeshGdalModule(
    const char* build, uint32_t interfaceVersion) {
  static gridmesh::terrain::Module module;
  // The interface passes C++ strings, vectors and virtual calls, whose layouts must agree on both
  // sides, so a differing build text or interface number yields null.
  if (std::strcmp(build, GRIDMESH_VERSION_TEXT) != 0 ||
      interfaceVersion != gridmesh::terrain::kGdalModuleInterface) {
    return nullptr;
  }
  return &module;
}
