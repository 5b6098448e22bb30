#include "gridmesh/terrain/output_file.h"
#include "gridmesh/terrain/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "gridmesh/terrain/height_field.h"

namespace gridmesh::terrain {

namespace {

// Temporary files and folders that a signal ending the process (Ctrl-C,
// kill, a closed terminal, a file-size limit) must not leave behind. The
// handler only reads the slots and calls unlink, open, openat, lseek,
// getdents64, unlinkat, close, rmdir, signal and raise, all safe in a handler.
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

// The signals whose default action ends the process and that a run meets:
// an interrupt, kill, a closed terminal, Ctrl-\, a file-size limit.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ};

// Removes what the folder open as `fd` holds: files, and folders down to
// `depth` levels with what they hold (a pyramid's level/column/ folders).
// The listing is read again after each pass, as removing entries while
// reading may skip some.
void RemoveContentsInHandler(int fd, int depth) {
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
        if (entry->d_type == DT_DIR) {
          if (depth <= 0) continue;
          const int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (sub >= 0) {
            RemoveContentsInHandler(sub, depth - 1);
            close(sub);
          }
          removed = unlinkat(fd, name, AT_REMOVEDIR) == 0 || removed;
        } else {
          removed = unlinkat(fd, name, 0) == 0 || removed;
        }
      }
    }
  }
}

// Removes the folder at `path` with what it holds, then the folder.
void RemoveFolderInHandler(const char* path) {
  constexpr int kDepth = 4;
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    RemoveContentsInHandler(fd, kDepth);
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

// Handlers only where the action is still the default: a signal ignored at
// start-up (nohup, a shell's background job) stays ignored, and a
// program's own handler stays in place.
void InstallHandlers() {
  for (const int signal : kSignals) {
    struct sigaction current = {};
    if (sigaction(signal, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action = {};
    action.sa_handler = RemovePendingAndReraise;
    sigemptyset(&action.sa_mask);
    for (const int other : kSignals) sigaddset(&action.sa_mask, other);
    sigaction(signal, &action, nullptr);
  }
}

// Fills the trailing XXXXXX of `path` with letters and digits.
void FillName(char* path, uint64_t& state) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  char* x = path + std::strlen(path) - 6;
  state = state * 6364136223846793005u + 1442695040888963407u;
  uint64_t bits = state >> 16;
  for (int i = 0; i < 6; ++i, bits /= 62) x[i] = kDigits[bits % 62];
}

// A new file (open's descriptor) or folder (0) at `path`, its mode 0666 or
// 0777 less the umask; -1 with errno set when it cannot be made. Names are
// tried until one is free, as mkstemp does, but with the mode a new file
// gets rather than mkstemp's 0600 or mkdtemp's 0700.
int MakeUnique(char* path, bool folder) {
  uint64_t state =
      static_cast<uint64_t>(getpid()) ^
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      reinterpret_cast<uintptr_t>(path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    FillName(path, state);
    const int made =
        folder ? mkdir(path, 0777) : open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (made >= 0 || errno != EEXIST) return made;
  }
  errno = EEXIST;
  return -1;
}

// Creates the temporary file or folder from `pattern` (ending in XXXXXX) in
// a slot that is already listed, so that a signal at any moment finds its
// name: the name is written into the slot before it is created. Returns the
// descriptor (0 for a folder, -1 with errno set when it cannot be made);
// `slot` is -1 when no slot was free, and it then goes unlisted.
int CreateListed(const std::string& pattern, std::string& name, int& slot, bool folder = false) {
  std::call_once(handlersInstalled, InstallHandlers);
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
  if (slot < 0) {
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int made = MakeUnique(buffer.data(), folder);
    name = buffer.data();
    return made;
  }
  const int made = MakeUnique(pending[static_cast<size_t>(slot)].path, folder);
  const int error = errno;
  name = pending[static_cast<size_t>(slot)].path;
  if (made < 0) {
    std::lock_guard lock(pendingMutex);
    pending[static_cast<size_t>(slot)].used.store(false);
    slot = -1;
  }
  errno = error;
  return made;
}

void Unregister(int slot) {
  if (slot < 0) return;
  std::lock_guard lock(pendingMutex);
  pending[static_cast<size_t>(slot)].used.store(false);
}

// One line: the file, the system's error, what to do.
std::string WriteFailure(const std::string& name, int error) {
  const char* advice =
      error == ENOSPC || error == EDQUOT ? "free some space on its disk or write it elsewhere"
      : error == EFBIG ? "the file-size limit (ulimit -f) or the file system does not take "
                         "a file this large; write a smaller mesh or write it elsewhere"
                       : "check the disk, or write it elsewhere";
  return "writing " + Quoted(name) + " failed (" + std::strerror(error) + "); " + advice;
}

// The hidden name beside `target`: ".NAME<suffix>XXXXXX" in its folder, so the
// rename stays on one file system. NAME is cut short where the whole would
// be longer than the file system's longest name, so that any name the
// target may have takes a temporary one.
std::string HiddenPattern(const std::filesystem::path& target, const char* suffix) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const long most = pathconf(folder.c_str(), _PC_NAME_MAX);
  const size_t longest = most > 0 ? static_cast<size_t>(most) : size_t{255};
  const size_t added = 1 + std::strlen(suffix) + 6;
  const std::string name = target.filename().string();
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "." + string.
  std::string hidden = ".";
  hidden += name.substr(0, longest > added ? longest - added : 0);
  hidden += suffix;
  hidden += "XXXXXX";
  return (folder / hidden).string();
}

}  // namespace

// The stream buffer of an output: writes to the descriptor with write(2),
// so that a failure keeps the system's error, and throws it at once
// (through the stream, whose exceptions include badbit). Its destructor
// only closes the descriptor: what is still buffered then is dropped, as
// the file is being removed.
class FileSink : public std::streambuf {
 public:
  FileSink(int fd, std::string name) : fd_(fd), name_(std::move(name)), buffer_(kBytes) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }
  ~FileSink() override {
    if (fd_ >= 0) close(fd_);
  }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Writes out the buffer and closes the descriptor, checking both.
  void Close() {
    if (!failure_.empty()) throw std::runtime_error(failure_);
    Drain();
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) Fail(errno);
  }

 protected:
  int_type overflow(int_type c) override {
    Drain();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    const auto n = static_cast<size_t>(count);
    if (n <= static_cast<size_t>(epptr() - pptr())) {
      std::memcpy(pptr(), data, n);
      pbump(static_cast<int>(n));
      return count;
    }
    Drain();
    if (n < buffer_.size()) {
      std::memcpy(pptr(), data, n);
      pbump(static_cast<int>(n));
    } else {
      WriteAll(data, n);  // large blocks go straight from the caller's memory
    }
    return count;
  }
  int sync() override {
    Drain();
    return 0;
  }

 private:
  static constexpr size_t kBytes = size_t{1} << 16;

  void Drain() {
    WriteAll(pbase(), static_cast<size_t>(pptr() - pbase()));
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }
  void WriteAll(const char* data, size_t size) {
    if (!failure_.empty()) throw std::runtime_error(failure_);
    while (size > 0) {
      const ssize_t n = write(fd_, data, std::min(size, size_t{1} << 30));
      if (n < 0) {
        if (errno == EINTR) continue;
        Fail(errno);
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
  }
  [[noreturn]] void Fail(int error) {
    failure_ = WriteFailure(name_, error);
    throw std::runtime_error(failure_);
  }

  int fd_;
  std::string name_;  // the target, for messages
  std::vector<char> buffer_;
  std::string failure_;  // once a write failed, every later one fails alike
};

void UnlistTemporary(int slot) {
  Unregister(slot);
}

std::filesystem::path CreateListedFolder(const std::string& pattern, int& slot) {
  std::string name;
  if (CreateListed(pattern, name, slot, true) < 0) return {};
  return name;
}

OutputFile::OutputFile(std::filesystem::path target)
    : target_(std::move(target)), stream_(nullptr) {
  std::error_code ec;
  if (std::filesystem::is_directory(target_, ec)) {
    throw InputError(Quoted(target_.string()) + " is a folder; give a file name to write");
  }
  std::string name;
  const int fd = CreateListed(HiddenPattern(target_, ".tmp-"), name, slot_);
  if (fd < 0) {
    std::filesystem::path folder = target_.parent_path();
    if (folder.empty()) folder = ".";
    throw InputError("cannot create '" + target_.string() + "' (" + std::strerror(errno) +
                     "); check that the folder '" + folder.string() + "' exists and is writable");
  }
  temporary_ = name;
  sink_ = std::make_unique<FileSink>(fd, target_.string());
  stream_.rdbuf(sink_.get());
  stream_.exceptions(std::ios::badbit);
}

OutputFile::~OutputFile() {
  if (!committed_) {
    std::error_code ec;
    std::filesystem::remove(temporary_, ec);
    Unregister(slot_);
  }
}

void OutputFile::Finish() {
  if (finished_) return;
  sink_->Close();
  finished_ = true;
}

void OutputFile::Commit() {
  Finish();
  if (rename(temporary_.c_str(), target_.c_str()) != 0) {
    throw std::runtime_error("cannot move the finished file onto '" + target_.string() + "' (" +
                             std::strerror(errno) + ")");
  }
  committed_ = true;
  Unregister(slot_);
}

OutputFolder::OutputFolder(std::filesystem::path target) : target_(std::move(target)) {
  temporary_ = CreateListedFolder(HiddenPattern(target_, ".gridmesh-"), slot_);
  if (temporary_.empty()) {
    throw InputError("cannot create a folder beside '" + target_.string() + "' (" +
                     std::strerror(errno) +
                     "); check that its parent folder exists and is writable");
  }
}

OutputFolder::OutputFolder(std::filesystem::path target, std::filesystem::path hidden)
    : target_(std::move(target)), temporary_(std::move(hidden)), owned_(false) {
  if (!std::filesystem::is_directory(temporary_)) {
    throw InputError("the folder " + Quoted(temporary_.string()) +
                     " that the pyramid's parts go into is missing; start the run again");
  }
}

OutputFolder::~OutputFolder() {
  if (!committed_ && owned_) {
    std::error_code ec;
    std::filesystem::remove_all(temporary_, ec);
    Unregister(slot_);
  }
}

void OutputFolder::MakeFolder(const std::filesystem::path& relative) {
  std::error_code ec;
  std::filesystem::create_directories(temporary_ / relative, ec);
  if (ec) {
    throw std::runtime_error("cannot create the folder " + Quoted((target_ / relative).string()) +
                             " (" + ec.message() + "); check the disk, or write it elsewhere");
  }
}

void OutputFolder::Write(const std::filesystem::path& relative, std::span<const uint8_t> bytes) {
  Write(relative, [&](std::ostream& out) {
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  });
}

void OutputFolder::Write(const std::filesystem::path& relative,
                         const std::function<void(std::ostream&)>& write) {
  const std::string shown = (target_ / relative).string();
  const int fd =
      open((temporary_ / relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error(WriteFailure(shown, errno));
  FileSink sink(fd, shown);
  std::ostream out(&sink);
  out.exceptions(std::ios::badbit);
  write(out);
  sink.Close();
}

void OutputFolder::Commit() {
  std::error_code ec;
  if (std::filesystem::is_directory(target_, ec)) std::filesystem::remove(target_, ec);
  if (rename(temporary_.c_str(), target_.c_str()) != 0) {
    throw std::runtime_error("cannot move the finished folder onto '" + target_.string() + "' (" +
                             std::strerror(errno) + ")");
  }
  committed_ = true;
  Unregister(slot_);
}

}  // namespace gridmesh::terrain
