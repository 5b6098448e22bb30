#include "gdal_support.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include "gridmesh/terrain/text.h"
#include "readers.h"

namespace gridmesh::terrain {

namespace {

std::mutex gFailuresMutex;
std::vector<GdalFailures*> gActiveFailures;  // every live capture, on any thread
thread_local GdalFailures* tCurrentFailures = nullptr;

// Nothing of GDAL's goes to stderr: failures are kept for our messages,
// which name the file and say what to do; warnings and debug lines go.
void CPL_STDCALL KeepGdalFailures(CPLErr level, CPLErrorNum, const char* message) {
  if (level >= CE_Failure) GdalFailures::Record(message);
}

}  // namespace

void SetUpGdal() {
  static std::once_flag once;
  std::call_once(once, [] {
    GDALAllRegister();
    CPLSetErrorHandler(KeepGdalFailures);
  });
}

Dataset OpenRasterDataset(const std::string& name) {
  return Dataset(
      GDALOpenEx(name.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
}

std::vector<std::filesystem::path> FileList(GDALDatasetH dataset) {
  std::vector<std::filesystem::path> files;
  char** list = GDALGetFileList(dataset);
  for (char** f = list; f != nullptr && *f != nullptr; ++f) files.emplace_back(*f);
  CSLDestroy(list);
  return files;
}

GdalFailures::GdalFailures() : enclosing_(tCurrentFailures) {
  CPLErrorReset();
  tCurrentFailures = this;
  const std::lock_guard lock(gFailuresMutex);
  gActiveFailures.push_back(this);
}

GdalFailures::~GdalFailures() {
  tCurrentFailures = enclosing_;
  const std::lock_guard lock(gFailuresMutex);
  gActiveFailures.erase(std::find(gActiveFailures.begin(), gActiveFailures.end(), this));
}

void GdalFailures::Record(const char* message) {
  const std::lock_guard lock(gFailuresMutex);
  const auto keep = [message](GdalFailures* capture) {
    if (capture->failed_) return;
    capture->failed_ = true;
    capture->message_ = message != nullptr ? message : "";
  };
  // A thread of GDAL's own has no capture: its failure belongs to every
  // read under way, as it cannot be told whose it is.
  if (tCurrentFailures != nullptr) {
    keep(tCurrentFailures);
  } else {
    for (GdalFailures* capture : gActiveFailures) keep(capture);
  }
}

bool GdalFailures::failed() const {
  const std::lock_guard lock(gFailuresMutex);
  return failed_ || CPLGetLastErrorType() >= CE_Failure;
}

std::string GdalFailures::reason() const {
  std::string message;
  {
    const std::lock_guard lock(gFailuresMutex);
    message = message_;
  }
  // A handler GDAL pushes for itself bypasses ours; its failure is still
  // in this thread's last-error slot.
  if (OneLine(message).empty() && CPLGetLastErrorType() >= CE_Failure) {
    message = CPLGetLastErrorMsg();
  }
  message = OneLine(message);
  return message.empty() ? "no reason given" : message;
}

DecodeThreads::DecodeThreads(int32_t threads) {
  if (CPLGetConfigOption("GDAL_NUM_THREADS", nullptr) != nullptr) return;
  set_ = true;
  CPLSetThreadLocalConfigOption("GDAL_NUM_THREADS", std::to_string(std::max(1, threads)).c_str());
}

DecodeThreads::~DecodeThreads() {
  if (set_) CPLSetThreadLocalConfigOption("GDAL_NUM_THREADS", nullptr);
}

std::vector<std::filesystem::path> ListGdalFiles(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  SetUpGdal();
  // Every file GDAL reads for the raster, and for each of those the files
  // it reads in turn: a VRT's sources may be VRTs, or rasters with sidecars
  // of their own. Each file is opened once, however often it is named.
  const auto key = [](const fs::path& file) {
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(fs::absolute(file, ec), ec);
    return ec ? file : canonical;
  };
  std::vector<fs::path> files;
  std::set<fs::path> listed, opened;
  std::vector<fs::path> pending = {path};
  while (!pending.empty()) {
    const fs::path name = pending.back();
    pending.pop_back();
    if (!opened.insert(key(name)).second) continue;
    CheckReadableFile(name);
    const GdalFailures listing;  // its failures are not those of a read under way
    const Dataset dataset = OpenRasterDataset(name.string());
    if (!dataset) continue;
    for (const fs::path& file : FileList(dataset.get())) {
      if (!listed.insert(key(file)).second) continue;
      files.push_back(file);
      pending.push_back(file);
    }
  }
  return files;
}

}  // namespace gridmesh::terrain
