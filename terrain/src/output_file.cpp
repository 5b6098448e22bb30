#include "gridmesh/terrain/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "gridmesh/terrain/height_field.h"

namespace gridmesh::terrain {

namespace {

// Temporary files and folders that an interrupt (Ctrl-C, kill, a closed
// terminal) must not leave behind. The signal handler only reads the slots
// and calls unlink, open, getdents64, unlinkat, close and rmdir, all safe in
// a handler.
constexpr size_t kSlots = 16;
constexpr size_t kPathBytes = 4096;
struct PendingFile {
  std::atomic<bool> used{false};
  bool folder = false;  // a folder of files, removed with them
  char path[kPathBytes] = {};
};
std::array<PendingFile, kSlots> pending;
std::mutex pendingMutex;
std::once_flag handlersInstalled;

// Removes the files in `path` (it holds no folders), then the folder. The
// listing is read again after each pass, as removing entries while reading
// may skip some.
void RemoveFolderInHandler(const char* path) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    alignas(8) char entries[4096];
    for (bool removed = true; removed;) {
      removed = false;
      lseek(fd, 0, SEEK_SET);
      for (ssize_t n; (n = getdents64(fd, entries, sizeof entries)) > 0;) {
        for (ssize_t at = 0; at < n;) {
          const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
          at += entry->d_reclen;
          const char* name = entry->d_name;
          if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
          removed = unlinkat(fd, name, 0) == 0 || removed;
        }
      }
    }
    close(fd);
  }
  rmdir(path);
}

extern "C" void RemovePendingAndReraise(int signal) {
  for (PendingFile& file : pending) {
    if (!file.used.load()) continue;
    if (file.folder) {
      RemoveFolderInHandler(file.path);
    } else {
      unlink(file.path);
    }
  }
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Creates the temporary file from `pattern` (ending in XXXXXX) with
// mkstemp, in a slot that is already listed, so that an interrupt at any
// moment finds the file's name: mkstemp writes the final name into the
// slot before it creates the file. Returns the descriptor (or -1, errno
// set); `slot` is -1 when no slot was free, and the file then goes unlisted.
int CreateListed(const std::string& pattern, std::string& name, int& slot, bool folder = false) {
  std::call_once(handlersInstalled, [] {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction action = {};
      action.sa_handler = RemovePendingAndReraise;
      sigemptyset(&action.sa_mask);
      sigaction(signal, &action, nullptr);
    }
  });
  slot = -1;
  if (pattern.size() < kPathBytes) {
    std::lock_guard lock(pendingMutex);
    for (size_t i = 0; i < kSlots; ++i) {
      if (!pending[i].used.load()) {
        std::memcpy(pending[i].path, pattern.c_str(), pattern.size() + 1);
        pending[i].folder = folder;
        pending[i].used.store(true);
        slot = static_cast<int>(i);
        break;
      }
    }
  }
  // A folder gives 0 for made, as a descriptor would not be -1.
  const auto make = [folder](char* path) {
    return folder ? (mkdtemp(path) != nullptr ? 0 : -1) : mkstemp(path);
  };
  if (slot < 0) {
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = make(buffer.data());
    name = buffer.data();
    return fd;
  }
  const int fd = make(pending[static_cast<size_t>(slot)].path);
  const int error = errno;
  name = pending[static_cast<size_t>(slot)].path;
  if (fd < 0) {
    std::lock_guard lock(pendingMutex);
    pending[static_cast<size_t>(slot)].used.store(false);
    slot = -1;
  }
  errno = error;
  return fd;
}

void Unregister(int slot) {
  if (slot < 0) return;
  std::lock_guard lock(pendingMutex);
  pending[static_cast<size_t>(slot)].used.store(false);
}

}  // namespace

void UnlistTemporary(int slot) {
  Unregister(slot);
}

std::filesystem::path CreateListedFolder(const std::string& pattern, int& slot) {
  std::string name;
  if (CreateListed(pattern, name, slot, true) < 0) return {};
  return name;
}

OutputFile::OutputFile(std::filesystem::path target) : target_(std::move(target)) {
  std::filesystem::path folder = target_.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  if (std::filesystem::is_directory(target_, ec)) {
    throw InputError("'" + target_.string() + "' is a folder; give a file name to write");
  }
  // A hidden name in the target's own folder, so the rename stays on one file system.
  std::string hidden = ".";
  hidden += target_.filename().string();
  hidden += ".tmp-XXXXXX";
  const std::string pattern = (folder / hidden).string();
  std::string name;
  const int fd = CreateListed(pattern, name, slot_);
  if (fd < 0) {
    throw InputError("cannot create '" + target_.string() + "' (" + std::strerror(errno) +
                     "); check that the folder '" + folder.string() + "' exists and is writable");
  }
  // mkstemp makes the file 0600; give it the permissions a new file would get.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  close(fd);
  temporary_ = name;
  stream_.open(temporary_, std::ios::binary | std::ios::trunc);
  if (!stream_) {
    std::filesystem::remove(temporary_, ec);
    Unregister(slot_);
    throw InputError("cannot write '" + target_.string() + "'; check the folder is writable");
  }
}

OutputFile::~OutputFile() {
  if (!committed_) {
    stream_.close();
    std::error_code ec;
    std::filesystem::remove(temporary_, ec);
    Unregister(slot_);
  }
}

void OutputFile::Commit() {
  stream_.flush();
  stream_.close();
  if (stream_.fail()) {
    throw std::runtime_error("writing '" + target_.string() + "' failed (disk full?)");
  }
  std::error_code ec;
  std::filesystem::rename(temporary_, target_, ec);
  if (ec) {
    throw std::runtime_error("cannot move the finished file onto '" + target_.string() + "' (" +
                             ec.message() + ")");
  }
  committed_ = true;
  Unregister(slot_);
}

}  // namespace gridmesh::terrain
