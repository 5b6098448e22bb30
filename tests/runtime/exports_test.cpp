// The plug-in's dynamic symbol table holds exactly the five entry points, and each resolves.
#include <dlfcn.h>
#include <elf.h>
#include <gridmesh/gridmesh.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// Names of the symbols that the file's .dynsym defines with global or weak binding.
std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> file((std::istreambuf_iterator<char>(in)), {});
  std::set<std::string> names;
  // A file that cannot be opened leaves the vector empty and ends here too. The caller asserts on
  // the empty set, so an unreadable plug-in is reported as such and not as five missing names.
  if (file.size() < sizeof(Elf64_Ehdr)) return names;
  Elf64_Ehdr header;
  // Copying into a local struct avoids reading an Elf64_Ehdr through a char pointer, which would
  // break the aliasing rules; the section, symbol and dynamic entries are copied out for the same
  // reason.
  std::memcpy(&header, file.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
    return names;
  }
  auto section = [&](size_t index) {
    Elf64_Shdr s;
    std::memcpy(&s, file.data() + header.e_shoff + index * header.e_shentsize, sizeof s);
    return s;
  };
  for (size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr symbols = section(i);
    if (symbols.sh_type != SHT_DYNSYM) continue;
    // For a SHT_DYNSYM section, sh_link is the index of the string table that st_name offsets
    // point into.
    const Elf64_Shdr strings = section(symbols.sh_link);
    // Entry 0 of an ELF symbol table is the reserved null symbol, so counting starts at 1.
    for (size_t k = 1; k < symbols.sh_size / sizeof(Elf64_Sym); ++k) {
      Elf64_Sym sym;
      std::memcpy(&sym, file.data() + symbols.sh_offset + k * sizeof(Elf64_Sym), sizeof sym);
      const int binding = ELF64_ST_BIND(sym.st_info);
      // SHN_UNDEF marks a symbol the plug-in imports, and a local binding is not visible to other
      // modules; neither is an export.
      if (sym.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)) continue;
      names.insert(file.data() + strings.sh_offset + sym.st_name);
    }
  }
  return names;
}

// Tags of the file's dynamic section.
[[maybe_unused]] std::vector<int64_t> DynamicTags(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> file((std::istreambuf_iterator<char>(in)), {});
  std::vector<int64_t> tags;
  if (file.size() < sizeof(Elf64_Ehdr)) return tags;
  Elf64_Ehdr header;
  std::memcpy(&header, file.data(), sizeof header);
  for (size_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr s;
    std::memcpy(&s, file.data() + header.e_shoff + i * header.e_shentsize, sizeof s);
    if (s.sh_type != SHT_DYNAMIC) continue;
    for (size_t k = 0; k < s.sh_size / sizeof(Elf64_Dyn); ++k) {
      Elf64_Dyn entry;
      std::memcpy(&entry, file.data() + s.sh_offset + k * sizeof(Elf64_Dyn), sizeof entry);
      // The closing DT_NULL is pushed as well, so an empty result means that no dynamic section
      // was found, not that the section held no tags of interest.
      tags.push_back(entry.d_tag);
    }
  }
  return tags;
}

const std::set<std::string> kExports = {
    GRIDMESH_EXPORT_INITIALIZE, GRIDMESH_EXPORT_INITIALIZE_EXTERNALS,
    GRIDMESH_EXPORT_INITIALIZE_STATICS, GRIDMESH_EXPORT_SETUP_EXTRA, GRIDMESH_JOB_ENTRY_NAME};

TEST(Exports, DynamicSymbolTableHoldsExactlyTheFiveEntryPoints) {
  const auto names = DefinedDynamicSymbols(GRIDMESH_TEST_PLUGIN);
  ASSERT_FALSE(names.empty()) << "no dynamic symbols read from " << GRIDMESH_TEST_PLUGIN;
  // Set equality fails both on a missing entry point and on an extra symbol that leaked out.
  EXPECT_EQ(names, kExports);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define GRIDMESH_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// This test is nested because a preprocessor without __has_feature could not parse the call inside
// a combined condition.
#define GRIDMESH_SANITIZED 1
#endif
#endif

// Loading runs none of the library's code and binds nothing: no
// initialisers of any kind, no needed libraries (so no allocator either).
TEST(Exports, LoadingRunsNoCodeAndImportsNothing) {
#ifdef GRIDMESH_SANITIZED
  GTEST_SKIP() << "sanitizer builds add their runtime and module constructors";
#else
  const auto tags = DynamicTags(GRIDMESH_TEST_PLUGIN);
  ASSERT_FALSE(tags.empty()) << "no dynamic section read from " << GRIDMESH_TEST_PLUGIN;
  for (const int64_t tag : {DT_INIT, DT_INIT_ARRAY, DT_PREINIT_ARRAY, DT_NEEDED}) {
    EXPECT_EQ(std::count(tags.begin(), tags.end(), tag), 0) << "dynamic tag " << tag;
  }
#endif
}

TEST(Exports, EachEntryPointResolvesByItsDottedName) {
  void* library = dlopen(GRIDMESH_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  std::set<void*> addresses;
  for (const std::string& name : kExports) {
    void* address = dlsym(library, name.c_str());
    EXPECT_NE(address, nullptr) << name;
    addresses.insert(address);
  }
  // Names that failed to resolve all insert the same null pointer, so two or more failures shrink
  // the set as well.
  EXPECT_EQ(addresses.size(), kExports.size()) << "two names share one address";
  // The exported name is spelled with a dot; the underscore form must not exist beside it.
  EXPECT_EQ(dlsym(library, "jobs_initialize"), nullptr);
}

}  // namespace
