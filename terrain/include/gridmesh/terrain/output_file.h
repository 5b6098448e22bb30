// Output files and folders that appear under their names only when complete.
//
// Each is written under a hidden temporary name beside its target, on the
// same file system, and renamed onto it by Commit(). Without Commit() the
// destructor removes it, and so does a signal that ends the process
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ) before the process ends. The
// handlers go only on signals whose action is still the default when the
// first output is made: a signal ignored at start-up (nohup) stays ignored,
// and a program's own handler stays in place. New files get mode 0666 and
// folders 0777, less the umask.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>

namespace gridmesh::terrain {

class FileSink;

// One file. Writing to stream() throws std::runtime_error when the system
// refuses the bytes (a full disk, a file-size limit), naming the target and
// the system's error.
class OutputFile {
 public:
  // Throws InputError when the target's folder does not take the file.
  explicit OutputFile(std::filesystem::path target);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  std::ostream& stream() { return stream_; }
  const std::filesystem::path& target() const { return target_; }
  // Writes out what is buffered and closes the file, checking both; throws
  // std::runtime_error naming the target and the system's error. The target
  // is not touched. Once finished, further calls do nothing.
  void Finish();
  // Finish(), then renames the file onto the target.
  void Commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  std::unique_ptr<FileSink> sink_;
  std::ostream stream_;
  bool finished_ = false;
  bool committed_ = false;
  int slot_ = -1;  // in the list of files a signal removes
};

// A folder of files, such as a tile set or a pyramid (its files in
// subfolders), that appears under its name only when complete. Its hidden
// folder beside the target is removed without Commit(), by a signal too.
class OutputFolder {
 public:
  // Throws InputError when the target's parent does not take the folder.
  explicit OutputFolder(std::filesystem::path target);
  // Writes into `hidden`, the hidden folder of another OutputFolder of
  // `target` (in another process, say), which stays when this one ends.
  OutputFolder(std::filesystem::path target, std::filesystem::path hidden);
  ~OutputFolder();
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;

  const std::filesystem::path& target() const { return target_; }
  // The hidden folder the files go into until Commit().
  const std::filesystem::path& hidden() const { return temporary_; }
  // Creates the folder `relative` (and its parents) inside the folder.
  void MakeFolder(const std::filesystem::path& relative);
  // Writes the file `relative` (its folder made before) through `write`, or
  // its bytes; it is complete and checked, as by OutputFile::Finish(), when
  // this returns. Several threads may write different files at once.
  void Write(const std::filesystem::path& relative,
             const std::function<void(std::ostream&)>& write);
  void Write(const std::filesystem::path& relative, std::span<const uint8_t> bytes);
  // Every file is finished as it is written; here so that CommitAll takes
  // folders and files alike.
  void Finish() {}
  // Renames the folder onto the target, which must be absent or an empty
  // folder (replaced).
  void Commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  bool committed_ = false;
  bool owned_ = true;
  int slot_ = -1;
};

// Finishes every output given (null ones are skipped), then commits them
// all: when any of them fails to finish, no target has been replaced.
template <typename... Outputs>
void CommitAll(Outputs*... outputs) {
  ((outputs != nullptr ? outputs->Finish() : void()), ...);
  ((outputs != nullptr ? outputs->Commit() : void()), ...);
}

// Creates a temporary folder from `pattern` (ending in XXXXXX), listed before
// it exists so that a signal removes it and the files in it (it must hold no
// folder). Returns its name, or an empty path (errno set) when it cannot be
// made. `slot` is its place in the list, -1 when the list was full and the
// folder goes unlisted. OutputFolder is made of these two.
std::filesystem::path CreateListedFolder(const std::string& pattern, int& slot);
// Takes entry `slot` (-1: none) off the list, once the folder is removed or
// renamed onto its target.
void UnlistTemporary(int slot);

}  // namespace gridmesh::terrain
