// Faults an integrator meets around the job rather than inside it: a second host that takes the
// plug-in's operations, a plug-in never prepared, records whose handles were never bound. Each
// row provokes one and names the error the runtime returns for it.
#include <gridmesh/runtime.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "loader.h"
#include "runtime_test_grid.h"

namespace gridmesh::runtime::test {
namespace {

std::shared_ptr<const Plugin> SharedPlugin() {
  static const std::shared_ptr<const Plugin> plugin = Plugin::Load(PluginPath());
  return plugin;
}

Runtime& SharedRuntime() {
  static Runtime runtime(SharedPlugin());
  return runtime;
}

// A second host in the same process: it hands out no range to anyone, checks nothing, and its
// abort is never reached.
namespace second_host {
uint8_t NextWorkRange(void*, int32_t, int32_t*, int32_t*) {
  return 0;
}
void PatchViewRanges(void*, GridMeshJob*, int32_t, int32_t) {}
void Check(const GridMeshAccessHandle*) {}
void Abort(const char*, const char*) {
  std::abort();
}
void* Resolve(const char* name) {
  const std::string n = name;
  if (n == GRIDMESH_OP_ABORT) return reinterpret_cast<void*>(&Abort);
  if (n == GRIDMESH_OP_NEXT_WORK_RANGE) return reinterpret_cast<void*>(&NextWorkRange);
  if (n == GRIDMESH_OP_PATCH_VIEW_RANGES) return reinterpret_cast<void*>(&PatchViewRanges);
  return reinterpret_cast<void*>(&Check);
}
thread_local void* tHead = nullptr;
void** Head() {
  return &tHead;
}

// Loads `path` as a host of its own would and prepares it with this host's operations.
void Initialize(const std::filesystem::path& path) {
  std::string error;
  const loader::Library library = loader::Open(path, error);
  ASSERT_TRUE(library) << error;
  auto initialize = reinterpret_cast<GridMeshInitializeFn>(
      loader::Symbol(library, GRIDMESH_EXPORT_INITIALIZE, error));
  auto setupExtra = reinterpret_cast<GridMeshSetupExtraFn>(
      loader::Symbol(library, GRIDMESH_EXPORT_SETUP_EXTRA, error));
  ASSERT_TRUE(initialize != nullptr && setupExtra != nullptr) << error;
  initialize(&Resolve);
  setupExtra(&Head);
}
}  // namespace second_host

// A copy of the plug-in file in a folder of the test's own: a library of its own when loaded.
std::filesystem::path CopyOfPlugin(const std::string& name) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("gridmesh_fault_test_" + name);
  std::filesystem::create_directories(folder);
  const std::filesystem::path copy = folder / std::filesystem::path(PluginPath()).filename();
  std::filesystem::copy_file(PluginPath(), copy, std::filesystem::copy_options::overwrite_existing);
  return copy;
}

constexpr const char* kInvalidOperation = "System.InvalidOperationException";

std::string NotEveryIndexRan(int64_t total) {
  return "The job returned without a failure after 0 of " + std::to_string(total) +
         " indices: the plug-in no longer calls this runtime's host operations (another host "
         "called \"jobs.initialize\" on the same file, or it was loaded again without that "
         "call). Give each host its own copy of the plug-in file.";
}

std::string UnboundRecord(const char* view) {
  return std::string("The record's ") + view +
         " view has no access handle (versionPtr is NULL): point every view's handle at a "
         "version word, or let the runtime bind them (bindAccessHandles).";
}

// What a row's provocation left: the runtime's answer and the outputs it wrote to.
struct Provoked {
  std::optional<Error> error;
  Mesh mesh;
};

struct FaultCase {
  const char* name;
  Provoked (*provoke)(const GridData& data);
  const char* typeName;
  std::string (*message)(const GridData& data);
  std::optional<Buffer> buffer;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

// A record with every handle bound by the caller to words of its own, then `unbound` cleared.
TestRun SelfBoundRecord(const GridData& data, Mesh& mesh, std::array<uint32_t, kBufferCount>& words,
                        int unbound) {
  TestRun job = WholeGridJob(data, mesh);
  job.bindAccessHandles = false;
  for (int b = 0; b < kBufferCount; ++b) {
    words[static_cast<size_t>(b)] = kViewVersion;
    GridMeshAccessHandle& handle = GridMeshJobView(&job.record, b)->safety;
    handle.versionPtr = b == unbound ? nullptr : &words[static_cast<size_t>(b)];
    handle.handleId = static_cast<uint32_t>(b);
  }
  job.threads = 4;
  return job;
}

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultTest, RuntimeReportsItAndWritesNothing) {
  const FaultCase& c = GetParam();
  const GridData data = GridData::Random(64, 48, 29);
  const Provoked provoked = c.provoke(data);
  ASSERT_TRUE(provoked.error) << "the runtime reported success";
  EXPECT_EQ(provoked.error->typeName, c.typeName);
  EXPECT_EQ(provoked.error->message, c.message(data));
  EXPECT_EQ(provoked.error->buffer, c.buffer);
  EXPECT_EQ(FirstDifference(provoked.mesh, UntouchedMesh(data.points(), data.quads())), "");

  // The shared runtime builds as before.
  Mesh mesh;
  ASSERT_FALSE(SharedRuntime().Build(data.grid(), mesh));
  EXPECT_EQ(FirstDifference(mesh, data.Reference()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Values(
        FaultCase{"SecondHostInitialisedTheSameFile",
                  [](const GridData& data) {
                    Mesh warm;
                    EXPECT_FALSE(SharedRuntime().Build(data.grid(), warm));
                    second_host::Initialize(PluginPath());
                    Provoked out{std::nullopt, UntouchedMesh(data.points(), data.quads())};
                    TestRun job = WholeGridJob(data, out.mesh);
                    job.threads = 4;
                    out.error = testing::Run(SharedRuntime(), job).error;
                    testing::Reprepare(*SharedPlugin());
                    return out;
                  },
                  kInvalidOperation,
                  [](const GridData& data) { return NotEveryIndexRan(data.points()); },
                  std::nullopt},
        FaultCase{"SecondHostInitialisedTheSameFileUnderWorkerBuild",
                  [](const GridData& data) {
                    Runtime& runtime = SharedRuntime();  // loaded and prepared first
                    second_host::Initialize(PluginPath());
                    Provoked out{std::nullopt, UntouchedMesh(data.points(), data.quads())};
                    runtime.ForEach(
                        1,
                        [&](int64_t, WorkerContext& worker) {
                          Mesh mesh = out.mesh;
                          out.error = worker.Build(data.grid(), mesh);
                          // Build sizes the mesh; it must hold what the job left in it.
                          out.mesh = mesh;
                        },
                        1);
                    testing::Reprepare(*SharedPlugin());
                    return out;
                  },
                  kInvalidOperation,
                  [](const GridData& data) { return NotEveryIndexRan(data.points()); },
                  std::nullopt},
        FaultCase{"PluginNeverInitialised",
                  [](const GridData& data) {
                    // A copy of the file, never prepared: its entry has no host to call.
                    Runtime runtime(testing::LoadUnprepared(CopyOfPlugin("unprepared")));
                    Provoked out{std::nullopt, UntouchedMesh(data.points(), data.quads())};
                    TestRun job = WholeGridJob(data, out.mesh);
                    job.threads = 4;
                    out.error = testing::Run(runtime, job).error;
                    return out;
                  },
                  kInvalidOperation,
                  [](const GridData& data) { return NotEveryIndexRan(data.points()); },
                  std::nullopt},
        FaultCase{"RecordFilledWithoutHandles",
                  [](const GridData& data) {
                    // MakeRecord, as GridMeshFillJob with handles = NULL, binds nothing.
                    Provoked out{std::nullopt, UntouchedMesh(data.points(), data.quads())};
                    TestRun job = WholeGridJob(data, out.mesh);
                    job.bindAccessHandles = false;
                    out.error = testing::Run(SharedRuntime(), job).error;
                    return out;
                  },
                  kInvalidOperation, [](const GridData&) { return UnboundRecord("heights"); },
                  Buffer::heights},
        FaultCase{"OneViewLeftUnbound",
                  [](const GridData& data) {
                    Provoked out{std::nullopt, UntouchedMesh(data.points(), data.quads())};
                    std::array<uint32_t, kBufferCount> words{};
                    TestRun job =
                        SelfBoundRecord(data, out.mesh, words, static_cast<int>(Buffer::triangles));
                    out.error = testing::Run(SharedRuntime(), job).error;
                    return out;
                  },
                  kInvalidOperation, [](const GridData&) { return UnboundRecord("triangles"); },
                  Buffer::triangles}),
    [](const auto& info) { return std::string(info.param.name); });

// What the error says to do: with a copy of its own, a second host leaves this runtime's
// plug-in alone.
TEST(SecondHost, WithItsOwnCopyOfTheFileBothRun) {
  const GridData data = GridData::Random(40, 30, 31);
  Mesh before;
  ASSERT_FALSE(SharedRuntime().Build(data.grid(), before));
  second_host::Initialize(CopyOfPlugin("second_host"));
  Mesh after;
  const auto error = SharedRuntime().Build(data.grid(), after);
  ASSERT_FALSE(error) << error->message;
  EXPECT_EQ(FirstDifference(after, data.Reference()), "");
}

}  // namespace
}  // namespace gridmesh::runtime::test
