// gridmesh runtime: a small host for the gridmesh plug-in.
//
// It loads libgridmesh.so, prepares it once per process, and runs the grid mesh job on a pool of
// worker threads with a work-stealing range hand-out, range patching, access handles and an abort
// that comes back to the caller as an error value.
//
//   auto plugin = gridmesh::runtime::Plugin::Load(gridmesh::runtime::FindPlugin());
//   gridmesh::runtime::Runtime runtime(plugin);
//   gridmesh::runtime::Mesh mesh;
//   if (auto error = runtime.Build({heights, {}, width, depth, {1, 1, 1}}, mesh)) { ... }
//
// Many small jobs (an engine's terrain chunks) run whole, one per task, on the same workers:
//
//   runtime.ForEach(chunks.size(), [&](int64_t i, gridmesh::runtime::WorkerContext& worker) {
//     if (auto error = worker.Build(chunks[i].grid, meshes[i])) throw ...;
//   });
#ifndef GRIDMESH_RUNTIME_H
#define GRIDMESH_RUNTIME_H

#include <gridmesh/gridmesh.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace gridmesh::runtime {

namespace detail {
struct RunState;
struct RunAccess;
struct WorkerScratch;
struct ChunkAccess;
}  // namespace detail

// Loading or preparing the plug-in failed; the message says what and where.
class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {
// FindPlugin's search, with `packagePlugin` (empty for none) as the last place to look.
std::filesystem::path FindPlugin(const std::filesystem::path& packagePlugin);
}  // namespace detail

// The plug-in path a tool should use: $GRIDMESH_PLUGIN if set, else libgridmesh.so next to the
// running executable or in ../lib beside it (or the install's other library folder, such as
// ../lib64), else the plug-in of the installed package that the caller was built against, wherever
// it was installed (its CMake package hands that path to the compiler as GRIDMESH_PACKAGE_PLUGIN).
// Throws LoadError, naming every place it looked, when none of them holds the file. Inline and of
// internal linkage, so that the package is the one the caller's own code was compiled with, not the
// one the runtime library was built in.
static inline std::filesystem::path FindPlugin() {
#ifdef GRIDMESH_PACKAGE_PLUGIN
  return detail::FindPlugin(GRIDMESH_PACKAGE_PLUGIN);
#else
  return detail::FindPlugin({});
#endif
}

// A loaded and prepared plug-in. The library keeps one table of host functions per process, so
// a library is initialised only on its first Load; later loads of the same file share it. A
// loaded library is never unloaded.
class Plugin {
 public:
  // Loads the library at `path`, looks up its five entry points and, on the first load of that
  // library in this process, calls "jobs.initialize" and "jobs.setup_extra". Throws LoadError.
  static std::shared_ptr<const Plugin> Load(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  GridMeshJobEntryFn jobEntry() const { return jobEntry_; }

  struct Token;  // lets only Load construct
  Plugin(const Token&, std::filesystem::path path, GridMeshJobEntryFn jobEntry)
      : path_(std::move(path)), jobEntry_(jobEntry) {}

 private:
  std::filesystem::path path_;
  GridMeshJobEntryFn jobEntry_;
};

// The six buffers of a job record, named and numbered as the views of GRIDMESH_VIEWS.
#define GRIDMESH_RUNTIME_BUFFER_(name, ...) name = GRIDMESH_VIEW_##name,
enum class Buffer : uint8_t { GRIDMESH_VIEWS(GRIDMESH_RUNTIME_BUFFER_) };
#undef GRIDMESH_RUNTIME_BUFFER_
inline constexpr int kBufferCount = GRIDMESH_VIEW_COUNT;
// "heights", "quadMask", ...: the record's field names.
const char* BufferName(Buffer buffer);

// A failed job: the exception type name and message the library or the host raised, or the
// runtime's own refusal. `buffer` names the job's view that failed when the runtime can tell:
// a refused access check, a view without an access handle, or a failed range test, which the
// runtime traces by the job's access order over the failing range (the library's message says
// only the element index and the length or permitted range).
struct Error {
  std::string typeName;
  std::string message;
  std::optional<Buffer> buffer;
};

// What a caller may forbid on one buffer. A forbidden access fails the job's fast permission
// test and is refused by the host's check.
struct AccessRestriction {
  Buffer buffer;
  bool refuseRead = false;
  bool refuseWrite = false;
};

struct RunOptions {
  int threads = 0;          // workers; 0 = one per core
  int32_t batchSize = 0;    // indices per range; 0 = chosen from the grid size and workers
  bool narrowViews = true;  // narrow vertices, uvs and normals to each range
  std::vector<AccessRestriction> restrictions;
  // Called on the thread that runs the job while it waits, at most every progressInterval, and
  // once at the end, with the number of completed indices and the total. It must not start a
  // job on the same Runtime (that waits for this one).
  std::function<void(int64_t completed, int64_t total)> progress;
  std::chrono::milliseconds progressInterval{50};
  // Optional counter that workers add completed indices to, for polling from any thread.
  std::atomic<int64_t>* completedCounter = nullptr;
};

// Input grid: width * depth heights, row by row; one mask byte per quad, bit 0 set draws the
// quad; an empty mask draws every quad.
struct Grid {
  std::span<const float> heights;
  std::span<const uint8_t> quadMask;
  int32_t width = 0;
  int32_t depth = 0;
  GridMeshFloat3 scale{1.0f, 1.0f, 1.0f};
};

// The job's outputs. Reusing a Mesh between runs keeps its storage.
struct Mesh {
  std::vector<GridMeshFloat3> vertices;
  std::vector<GridMeshFloat2> uvs;
  std::vector<GridMeshFloat3> normals;
  std::vector<int32_t> triangles;
};

// ---- Lower level: a caller-written record, for benchmarks and hosts of their own. ----

// The version that the views of MakeView and MakeRecord expect.
inline constexpr uint32_t kViewVersion = 8;

// The host's state of one buffer's access handle.
struct BufferAccess {
  uint32_t versionWord = kViewVersion;  // what the job's fast test reads
  bool refuseRead = false;              // the host's check refuses reads
  bool refuseWrite = false;             // the host's check refuses writes
};

// Bit mask of buffers, by Buffer value.
constexpr uint32_t BufferBit(Buffer buffer) {
  return 1u << static_cast<unsigned>(buffer);
}
inline constexpr uint32_t kOutputViewsNarrowed =
    BufferBit(Buffer::vertices) | BufferBit(Buffer::uvs) | BufferBit(Buffer::normals);

struct JobRun {
  // Copied once per worker; range patching changes only the copies.
  GridMeshJob record{};
  // The index space [0, indexCount) that the work-stealing scheduler hands out.
  int32_t indexCount = 0;
  int threads = 0;        // 0 = one per core
  int32_t batchSize = 0;  // 0 = automatic
  // Views that PatchViewRanges narrows to each range.
  uint32_t narrowedViews = kOutputViewsNarrowed;
  // Version words and the host's check decisions, one per buffer. When bindAccessHandles is set,
  // each view's versionPtr and handleId in the copies are pointed at these words; `version`
  // stays as the template has it.
  std::array<BufferAccess, kBufferCount> access{};
  bool bindAccessHandles = true;
  std::atomic<int64_t>* completedCounter = nullptr;
};

struct WorkerReport {
  int64_t rangesTaken = 0;       // requests that returned a range
  int64_t indicesCompleted = 0;  // indices of ranges followed by another request
  int64_t readChecks = 0;        // calls of the host's read and write checks
  int64_t writeChecks = 0;
  bool failed = false;
};

// What a run did, with one Worker per worker (the testing hooks report more per worker).
template <typename Worker>
struct BasicRunReport {
  std::optional<Error> error;  // the first failure; the others stopped at their next request
  int failures = 0;            // workers whose entry failed
  int failedWorker = -1;       // the worker whose failure is `error`
  int64_t completed = 0;
  std::vector<Worker> workers;
};
using RunReport = BasicRunReport<WorkerReport>;

class Runtime;

// What a task of Runtime::ForEach gets: the worker it runs on, and a way to run one small job
// whole on that worker's thread. Valid only inside the task that received it.
class WorkerContext {
 public:
  // The worker running the task: 0 ... workers - 1 of the ForEach call.
  int worker() const { return worker_; }

  // Builds the mesh of `grid` into `mesh` on the calling worker thread, as one range covering
  // the whole job: the worker's own copy of the record, the host operations and the thread's
  // chain-head word as the pool's runs use them. Checks and failures are those of
  // Runtime::Build, returned as its error; the other tasks go on. Of `options`, restrictions,
  // narrowViews and completedCounter apply; threads, batchSize and progress do not (the job
  // is this one thread's and reports when it returns).
  // Preconditions: called from the task that received this context, on its thread.
  // For chunks of a larger map written into the caller's buffers, see MeshChunk
  // (gridmesh/chunks.h), which runs on this context too.
  std::optional<Error> Build(const Grid& grid, Mesh& mesh, const RunOptions& options = {});

  WorkerContext(const WorkerContext&) = delete;
  WorkerContext& operator=(const WorkerContext&) = delete;

 private:
  friend class Runtime;
  friend struct detail::ChunkAccess;
  WorkerContext(const Runtime& runtime, int worker, detail::WorkerScratch& scratch)
      : runtime_(runtime), worker_(worker), scratch_(scratch) {}
  const Runtime& runtime_;
  int worker_;
  // The worker's run, all-drawn mask and chunk buffers, kept by the Runtime between calls.
  detail::WorkerScratch& scratch_;
};

// A worker pool bound to a plug-in. Threads are started when first needed and kept until the
// Runtime is destroyed; after a run each spins for up to 100 microseconds before it sleeps, so
// that runs in quick succession (frames of chunks) start without waking it. Runs on one Runtime
// are serialised: a second caller waits for the first; separate Runtime objects run at the same
// time.
class Runtime {
 public:
  explicit Runtime(std::shared_ptr<const Plugin> plugin);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Builds the mesh of `grid` into `mesh`. Returns the error of a failed or refused job.
  // Builds on one Runtime are serialised, each spread over the pool and waited for: right for
  // one large grid, a trap for many small ones (an engine's chunks), which then run one after
  // the other with the pool's start-up and hand-out around each. Run those whole, one per task,
  // with ForEach and WorkerContext::Build, or as chunks of one map with MeshChunks
  // (gridmesh/chunks.h).
  // A run that returns without failure but with fewer indices completed than it handed out
  // (the plug-in calls another host's operations) is reported as an error.
  std::optional<Error> Build(const Grid& grid, Mesh& mesh, const RunOptions& options = {});

  // Runs a caller-written record over caller buffers. With bindAccessHandles off, a record
  // with a view whose handle has no version word is refused before any index runs.
  RunReport Run(const JobRun& run);

  // A task of ForEach: the index it is for and the context of the worker that runs it.
  using Task = std::function<void(int64_t index, WorkerContext& worker)>;

  // Runs task(i, worker) once for every i in [0, count) on this runtime's worker threads (not
  // on the caller's), min(threads, count) of them (threads 0: one per core), each taking the
  // next index from a shared counter as it finishes one. Returns when every task has returned.
  // When a task throws, the workers take no new index, and the first exception is rethrown
  // here once all have stopped; the indices never taken are not run.
  // Serialised with Build and Run on this runtime, like them.
  // Preconditions: count >= 0 (nothing runs otherwise); threads >= 0. A task must not call
  // Build, Run or ForEach of the same runtime (that waits for this call: Build returns an
  // error and Run and ForEach throw std::logic_error instead); it runs jobs with
  // worker.Build. Tasks run at the same time, so what they share needs its own
  // synchronisation.
  void ForEach(int64_t count, const Task& task, int threads = 0);

  const Plugin& plugin() const { return *plugin_; }
  int poolSize() const;

 private:
  struct Pool;
  friend struct detail::RunAccess;  // runs with the hooks of runtime/testing
  // Runs `job` to its end on the pool into `run`, which the caller set up.
  void RunLocked(const JobRun& job, detail::RunState& run,
                 const std::function<void(int64_t, int64_t)>& progress,
                 std::chrono::milliseconds interval);
  std::shared_ptr<const Plugin> plugin_;
  std::unique_ptr<Pool> pool_;
  std::mutex runMutex_;
  std::vector<uint8_t> drawAll_;
  // Per worker of ForEach: the chunk path's gather and job buffers, reused by every call.
  std::vector<std::unique_ptr<detail::WorkerScratch>> scratch_;
};

// The view over `count` elements of `buffer`, whole range permitted, version kViewVersion, with
// its handle pointing at nothing yet (Run binds it).
GridMeshArrayView MakeView(void* buffer, int32_t count);

// A whole record over `buffers` (GridMeshFillJob), every view made as by MakeView.
GridMeshJob MakeRecord(int32_t width, int32_t depth, GridMeshFloat3 scale,
                       const GridMeshJobBuffers& buffers);

}  // namespace gridmesh::runtime

#endif  // GRIDMESH_RUNTIME_H
