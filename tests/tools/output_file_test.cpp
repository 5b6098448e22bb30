// Output files and folders: they appear only complete, with the modes a new
// file gets, say which file failed and why, and leave nothing behind when a
// signal ends the process.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "gridmesh/terrain/output_file.h"
#include "test_support.h"

namespace gridmesh::terrain {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;

std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

mode_t Mode(const fs::path& path) {
  struct stat status = {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Lowers the soft file-size limit for its lifetime, with SIGXFSZ ignored so
// that an oversized write fails with EFBIG as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &savedAction_);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    sigaction(SIGXFSZ, &savedAction_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_ = {};
  struct sigaction savedAction_ = {};
};

TEST(OutputFile, AppearsOnlyWhenCommitted) {
  ScratchFolder folder;
  {
    OutputFile file(folder / "a.stl");
    file.stream() << "partial";
    EXPECT_EQ(folder.Files().size(), 1u) << "a temporary file while writing";
    EXPECT_FALSE(std::filesystem::exists(folder / "a.stl"));
  }
  EXPECT_TRUE(folder.Files().empty()) << "nothing left without Commit";
  {
    OutputFile file(folder / "b.stl");
    file.stream() << "whole";
    file.Commit();
  }
  EXPECT_EQ(folder.Files(), std::set<std::string>{"b.stl"});
  // Names up to the longest a file system takes (255 bytes) still get a
  // temporary name beside them.
  for (const size_t length : {size_t{243}, size_t{244}, size_t{255}}) {
    const std::string name = std::string(length - 4, 'n') + ".stl";
    OutputFile file(folder / name);
    file.stream() << "long";
    file.Commit();
    EXPECT_EQ(Contents(folder / name), "long") << length;
    fs::remove(folder / name);
  }
  EXPECT_THROW(OutputFile(folder / "no-such-folder" / "c.stl"), std::exception);
  EXPECT_THROW(OutputFile(folder.path()), std::exception);
}

TEST(OutputFolder, AppearsOnlyWhenCommittedWithItsFiles) {
  ScratchFolder folder;
  {
    OutputFolder tiles(folder / "tiles");
    tiles.Write("a.glb", [](std::ostream& out) { out << "a"; });
    EXPECT_EQ(folder.Files().size(), 1u) << "a hidden folder while writing";
    EXPECT_FALSE(fs::exists(folder / "tiles"));
  }
  EXPECT_TRUE(folder.Files().empty()) << "nothing left without Commit";
  fs::create_directory(folder / "tiles");  // an empty folder is replaced
  {
    OutputFolder tiles(folder / "tiles");
    tiles.Write("a.glb", [](std::ostream& out) { out << "a"; });
    tiles.Write("tiles.json", [](std::ostream& out) { out << "{}"; });
    tiles.Commit();
  }
  EXPECT_EQ(folder.Files(), std::set<std::string>{"tiles"});
  EXPECT_EQ(Contents(folder / "tiles" / "a.glb"), "a");
  EXPECT_EQ(Contents(folder / "tiles" / "tiles.json"), "{}");
  EXPECT_THROW(OutputFolder(folder / "no-such-folder" / "tiles"), std::exception);
}

// Files 0666 and folders 0777 less the umask, as any new file or folder:
// a web server can read a tile folder that the umask lets it read.
TEST(OutputFile, NewFilesAndFoldersGetTheUmasksModes) {
  for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    ScratchFolder folder;
    const mode_t saved = umask(mask);
    {
      OutputFile file(folder / "mesh.glb");
      file.stream() << "mesh";
      file.Commit();
      OutputFolder tiles(folder / "tiles");
      tiles.Write("tile_0_0.glb", [](std::ostream& out) { out << "tile"; });
      tiles.Commit();
      int slot = -1;
      const fs::path listed = CreateListedFolder((folder / ".listed-XXXXXX").string(), slot);
      UnlistTemporary(slot);
      EXPECT_EQ(Mode(listed), 0777 & ~mask);
    }
    umask(saved);
    EXPECT_EQ(Mode(folder / "mesh.glb"), 0666 & ~mask);
    EXPECT_EQ(Mode(folder / "tiles"), 0777 & ~mask);
    EXPECT_EQ(Mode(folder / "tiles" / "tile_0_0.glb"), 0666 & ~mask);
  }
}

// A write the system refuses (here past a file-size limit, as a full disk
// would) fails at once, naming the file and the system's error in one line.
TEST(OutputFile, WriteFailureNamesTheFileAndTheSystemsError) {
  ScratchFolder folder;
  const std::string big(size_t{1} << 20, 'x');
  const auto expectFailure = [](const std::function<void()>& write, const fs::path& target) {
    try {
      write();
      ADD_FAILURE() << "no failure writing " << target;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("writing '" + target.string() +
                                                "' failed (File too large); the file-size "
                                                "limit (ulimit -f)",
                                            0),
                0u)
          << e.what();
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
    }
  };
  {
    const FileSizeLimit limit(4096);
    expectFailure(
        [&] {
          OutputFile file(folder / "big.obj");
          file.stream() << big;
          file.Commit();
        },
        folder / "big.obj");
    // Buffered below the limit's reach until Finish writes it out.
    expectFailure(
        [&] {
          OutputFile file(folder / "late.obj");
          file.stream() << std::string(5000, 'x');
          file.Finish();
        },
        folder / "late.obj");
    expectFailure(
        [&] {
          OutputFolder tiles(folder / "tiles");
          tiles.Write("tile_0_0.glb", [&](std::ostream& out) { out << big; });
        },
        folder / "tiles" / "tile_0_0.glb");
  }
  EXPECT_TRUE(folder.Files().empty()) << *folder.Files().begin();
}

// Every output is finished before any is renamed: when one fails, every
// older file keeps its contents; when all finish, all are replaced.
TEST(OutputFile, CommitAllReplacesNoTargetUnlessEveryOutputFinishes) {
  ScratchFolder folder;
  for (const char* name : {"mesh.glb", "preview.png"}) std::ofstream(folder / name) << "old";
  {
    const FileSizeLimit limit(1000);
    OutputFile mesh(folder / "mesh.glb");
    OutputFile preview(folder / "preview.png");
    OutputFolder tiles(folder / "tiles");
    mesh.stream() << "new mesh";
    preview.stream() << std::string(5000, 'p');  // buffered until finished
    OutputFile* none = nullptr;
    EXPECT_THROW(CommitAll(&mesh, none, &tiles, &preview), std::runtime_error);
  }
  EXPECT_EQ(folder.Files(), (std::set<std::string>{"mesh.glb", "preview.png"}));
  EXPECT_EQ(Contents(folder / "mesh.glb"), "old");
  EXPECT_EQ(Contents(folder / "preview.png"), "old");
  {
    OutputFile mesh(folder / "mesh.glb");
    OutputFile preview(folder / "preview.png");
    mesh.stream() << "new mesh";
    preview.stream() << "new preview";
    CommitAll(&mesh, &preview);
  }
  EXPECT_EQ(Contents(folder / "mesh.glb"), "new mesh");
  EXPECT_EQ(Contents(folder / "preview.png"), "new preview");
}

// A signal that ends the process removes the temporary file first; a signal
// ignored when the process started (nohup) stays ignored, and the run goes
// on to its file. Each row runs in a fresh process (the death test's), whose
// first output installs the handlers.
TEST(OutputFileDeathTest, SignalsRemoveTheTemporaryFileAndIgnoredOnesStayIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process runs this test again from its start; it finds the
  // parent's folder through the environment.
  constexpr const char* kFolderVariable = "GRIDMESH_TEST_SIGNAL_FOLDER";
  std::optional<ScratchFolder> scratch;
  const char* inherited = std::getenv(kFolderVariable);
  if (inherited == nullptr) {
    scratch.emplace();
    setenv(kFolderVariable, scratch->path().c_str(), 1);
  }
  const fs::path folder = inherited != nullptr ? fs::path(inherited) : scratch->path();
  struct Case {
    const char* name;
    int signal;
    bool ignored;  // at start-up, before the first output
  };
  const Case cases[] = {
      {"SIGINT", SIGINT, false},
      {"SIGHUP", SIGHUP, false},
      {"SIGQUIT", SIGQUIT, false},
      {"SIGXFSZ, a file-size limit", SIGXFSZ, false},
      {"SIGHUP under nohup", SIGHUP, true},
      {"SIGQUIT ignored", SIGQUIT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = [&] {
      const rlimit noCore = {0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      if (c.ignored) std::signal(c.signal, SIG_IGN);
      OutputFile file(folder / "out.bin");
      if (c.signal == SIGXFSZ) {
        rlimit limit = {};
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 4096;
        setrlimit(RLIMIT_FSIZE, &limit);
        file.stream() << std::string(size_t{1} << 20, 'x');
      } else {
        file.stream() << "partial";
        std::raise(c.signal);
      }
      file.Commit();
      std::_Exit(0);
    };
    if (c.ignored) {
      EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
      EXPECT_EQ(Names(folder), std::set<std::string>{"out.bin"});
      fs::remove(folder / "out.bin");
    } else {
      EXPECT_EXIT(run(), ::testing::KilledBySignal(c.signal), "");
      EXPECT_TRUE(Names(folder).empty()) << *Names(folder).begin();
    }
  }
  if (scratch) unsetenv(kFolderVariable);
}

}  // namespace
}  // namespace gridmesh::terrain
