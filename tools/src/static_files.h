// What `gridmesh view` serves: a request target mapped to one file under one
// of three roots, and the headers that go with it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace gridmesh::tools {

// The folders a viewer's requests may reach, each canonical (no symlinks).
//   /                 the viewer's index.html
//   /NAME             a file of the viewer's own (index.html, viewer.js)
//   /node_modules/P/  the files of package P, for P in kServedPackages
//   /tiles/           the tile folder being viewed
struct FileRoots {
  std::filesystem::path viewer;
  std::filesystem::path modules;
  std::filesystem::path tiles;
};

// The node packages the viewer's import map names.
inline constexpr std::string_view kServedPackages[] = {"three", "3d-tiles-renderer"};

struct Resolved {
  int status = 0;              // 200, or the error status to answer with
  std::filesystem::path file;  // with status 200: a regular file under a root
  std::string reason;          // with an error status: what was wrong, for the log
};

// Maps a request target ("/tiles/a.glb?x=1") to a file. Refused: anything but
// an absolute path, malformed percent escapes, NUL or backslash, empty, "."
// and ".." segments, hidden names (a leading '.'), and any file whose real
// path, symlinks resolved, lies outside its root. Directories are not listed.
Resolved ResolveTarget(const FileRoots& roots, std::string_view target);

// The Content-Type for a file name's extension (application/octet-stream
// for unknown ones).
std::string_view ContentType(const std::filesystem::path& file);

}  // namespace gridmesh::tools
