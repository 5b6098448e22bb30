// gridmesh.dll as the Windows loader sees it: it loads, its export directory
// names exactly the five entry points, and each resolves by its dotted name
// to an address of its own.
#include <gridmesh/gridmesh.h>
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <set>
#include <string>

namespace {

// Held as a set so the comparison ignores the order of the name table, and so its size serves as
// the expected count in both tests.
const std::set<std::string> kExports = {
    GRIDMESH_EXPORT_INITIALIZE, GRIDMESH_EXPORT_INITIALIZE_EXTERNALS,
    GRIDMESH_EXPORT_INITIALIZE_STATICS, GRIDMESH_EXPORT_SETUP_EXTRA, GRIDMESH_JOB_ENTRY_NAME};

class DllExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryA(GRIDMESH_TEST_PLUGIN);
    // A fatal failure here skips the test body, but TearDown still runs, which is why it checks
    // for null before freeing.
    ASSERT_NE(module_, nullptr) << GRIDMESH_TEST_PLUGIN << ": error " << GetLastError();
  }
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  HMODULE module_ = nullptr;
};

TEST_F(DllExportsTest, ExportDirectoryNamesExactlyTheFiveEntryPoints) {
  // A module handle is the address where the image is mapped, so each relative address in its
  // headers becomes a pointer by adding this base.
  const auto* base = reinterpret_cast<const uint8_t*>(module_);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& entry =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  // Zero marks an absent directory; going on would read the DOS header as an export table.
  ASSERT_NE(entry.VirtualAddress, 0u) << "no export directory";
  const auto* exports =
      reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
  const auto* nameOffsets = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  std::set<std::string> names;
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
    names.insert(reinterpret_cast<const char*>(base + nameOffsets[i]));
  }
  EXPECT_EQ(names, kExports);
  // No export reachable by ordinal alone.
  EXPECT_EQ(exports->NumberOfFunctions, kExports.size());
}

TEST_F(DllExportsTest, EachEntryPointResolvesByItsDottedName) {
  // A shared address collapses in the set and lowers its size. One null would still count as an
  // entry, hence the separate null check on each name.
  std::set<FARPROC> addresses;
  for (const std::string& name : kExports) {
    const FARPROC address = GetProcAddress(module_, name.c_str());
    EXPECT_NE(address, nullptr) << name;
    addresses.insert(address);
  }
  EXPECT_EQ(addresses.size(), kExports.size()) << "two names share one address";
  // Lookup matches the exact spelling, so neither an underscore form nor the C++ identifier may
  // resolve.
  EXPECT_EQ(GetProcAddress(module_, "jobs_initialize"), nullptr);
  EXPECT_EQ(GetProcAddress(module_, "GridMeshJobEntry"), nullptr);
}

}  // namespace
