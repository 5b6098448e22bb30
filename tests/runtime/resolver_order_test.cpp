// "jobs.initialize" through the real plug-in: the resolver's five calls, in the host's order.
// Initialisation happens once per process, so this test loads the library itself.
#include <gridmesh/gridmesh.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loader.h"

namespace {

// The resolver is passed as a plain function pointer without a context argument, so what it
// records has to live in globals.
std::vector<std::string> gAsked;
int gHeadCalls = 0;

void Dummy() {}
// Returns the same non-null address for whatever name is asked, and logs the name first. No job is
// run here, so the address need not be a working operation.
void* RecordingResolver(const char* name) {
  gAsked.emplace_back(name);
  return reinterpret_cast<void*>(&Dummy);
}
void* gWord = nullptr;
void** Head() {
  ++gHeadCalls;
  return &gWord;
}

TEST(Resolver, InitializeAsksForTheFiveOperationsInOrderAndSetupAsksNothing) {
  namespace loader = gridmesh::runtime::loader;
  std::string error;
  const loader::Library library = loader::Open(GRIDMESH_TEST_PLUGIN, error);
  ASSERT_TRUE(library) << error;
  const auto symbol = [&](const char* name) { return loader::Symbol(library, name, error); };
  auto statics =
      reinterpret_cast<GridMeshInitializeStaticsFn>(symbol(GRIDMESH_EXPORT_INITIALIZE_STATICS));
  auto initialize = reinterpret_cast<GridMeshInitializeFn>(symbol(GRIDMESH_EXPORT_INITIALIZE));
  auto setup = reinterpret_cast<GridMeshSetupExtraFn>(symbol(GRIDMESH_EXPORT_SETUP_EXTRA));
  ASSERT_TRUE(statics && initialize && setup);

  // Runs before initialize, while gAsked can still prove that this entry resolves nothing by
  // itself.
  statics();
  EXPECT_TRUE(gAsked.empty());

  initialize(&RecordingResolver);
  const std::vector<std::string> expected = {GRIDMESH_OP_ABORT, GRIDMESH_OP_NEXT_WORK_RANGE,
                                             GRIDMESH_OP_PATCH_VIEW_RANGES, GRIDMESH_OP_CHECK_READ,
                                             GRIDMESH_OP_CHECK_WRITE};
  EXPECT_EQ(gAsked, expected);

  // The log is not cleared after initialize, so an unchanged size shows that setup_extra asked for
  // no further name.
  setup(&Head);
  EXPECT_EQ(gAsked.size(), expected.size());
  EXPECT_EQ(gHeadCalls, 0) << "setup_extra only stores the head function";
}

}  // namespace
