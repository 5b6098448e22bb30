#include "gdal_support.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>

#include <algorithm>
#include <mutex>

namespace gridmesh::terrain {

// GDAL's own messages go to its last-error slot, not to stderr; ours name
// the file and say what to do.
void SetUpGdal() {
  static std::once_flag once;
  std::call_once(once, [] {
    GDALAllRegister();
    CPLSetErrorHandler(CPLQuietErrorHandler);
  });
}

Dataset OpenRasterDataset(const std::string& name) {
  return Dataset(
      GDALOpenEx(name.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
}

std::string LastGdalError() {
  const char* message = CPLGetLastErrorMsg();
  return message != nullptr && *message != '\0' ? message : "no reason given";
}

DecodeThreads::DecodeThreads(int32_t threads) {
  if (CPLGetConfigOption("GDAL_NUM_THREADS", nullptr) != nullptr) return;
  set_ = true;
  CPLSetThreadLocalConfigOption("GDAL_NUM_THREADS", std::to_string(std::max(1, threads)).c_str());
}

DecodeThreads::~DecodeThreads() {
  if (set_) CPLSetThreadLocalConfigOption("GDAL_NUM_THREADS", nullptr);
}

std::vector<std::filesystem::path> GdalDatasetFiles(const std::filesystem::path& path) {
  SetUpGdal();
  std::vector<std::filesystem::path> files;
  Dataset dataset = OpenRasterDataset(path.string());
  if (!dataset) return files;
  char** list = GDALGetFileList(dataset.get());
  for (char** f = list; f != nullptr && *f != nullptr; ++f) files.emplace_back(*f);
  CSLDestroy(list);
  return files;
}

}  // namespace gridmesh::terrain
