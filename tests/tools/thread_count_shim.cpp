// Preloaded into the gridmesh executable by the thread-count test: counts the
// threads the process starts (every pthread_create, which std::thread and
// GDAL's CPL threads both go through), by the library whose code the thread
// starts in, and the most threads alive at once. At exit it writes to the
// file named by $GRIDMESH_THREAD_COUNTS:
//   peak PEAK
//   LIBRARY COUNT        (one line per library that started threads)
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<int> gAlive{0};
std::atomic<int> gPeak{0};

// Threads started, per library of their start routine.
struct Origin {
  const char* library;
  int started;
};
constexpr int kMaxOrigins = 16;
Origin gOrigins[kMaxOrigins];
int gOriginCount = 0;
pthread_mutex_t gOriginsMutex = PTHREAD_MUTEX_INITIALIZER;

void CountStart(void* (*function)(void*)) {
  Dl_info info = {};
  const char* library = dladdr(reinterpret_cast<void*>(function), &info) != 0 && info.dli_fname
                            ? info.dli_fname
                            : "unknown";
  pthread_mutex_lock(&gOriginsMutex);
  int k = 0;
  while (k < gOriginCount && std::strcmp(gOrigins[k].library, library) != 0) ++k;
  if (k == gOriginCount && gOriginCount < kMaxOrigins) gOrigins[gOriginCount++] = {library, 0};
  if (k < gOriginCount) ++gOrigins[k].started;
  pthread_mutex_unlock(&gOriginsMutex);
}

struct Start {
  void* (*function)(void*);
  void* argument;
};

void Ended(void*) {
  gAlive.fetch_sub(1);
}

void* Run(void* raw) {
  const Start start = *static_cast<Start*>(raw);
  delete static_cast<Start*>(raw);
  void* result = nullptr;
  // Also counts a thread that ends in pthread_exit or is cancelled.
  pthread_cleanup_push(Ended, nullptr);
  result = start.function(start.argument);
  pthread_cleanup_pop(1);
  return result;
}

void WriteCounts() {
  const char* path = std::getenv("GRIDMESH_THREAD_COUNTS");
  if (path == nullptr) return;
  FILE* file = std::fopen(path, "w");
  if (file == nullptr) return;
  std::fprintf(file, "peak %d\n", gPeak.load());
  pthread_mutex_lock(&gOriginsMutex);
  for (int k = 0; k < gOriginCount; ++k) {
    std::fprintf(file, "%s %d\n", gOrigins[k].library, gOrigins[k].started);
  }
  pthread_mutex_unlock(&gOriginsMutex);
  std::fclose(file);
}

// Registered when the library loads, so that a run that starts no thread
// reports too.
__attribute__((constructor)) void RegisterReport() {
  std::atexit(WriteCounts);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int pthread_create(
    pthread_t* thread, const pthread_attr_t* attributes, void* (*function)(void*), void* argument) {
  static const auto real = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
  const int alive = gAlive.fetch_add(1) + 1;
  for (int peak = gPeak.load(); alive > peak && !gPeak.compare_exchange_weak(peak, alive);) {
  }
  auto* start = new Start{function, argument};
  const int status = real(thread, attributes, Run, start);
  if (status != 0) {
    delete start;
    gAlive.fetch_sub(1);
    return status;
  }
  CountStart(function);
  return status;
}
