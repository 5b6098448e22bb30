/*
 * Turns the target of an HTTP request into a file that may be sent, or into an error status with a
 * reason for the log. ResolveTarget decodes the path before it splits and tests it, so escaped
 * characters meet the same tests as plain ones. The leading segment picks one of three roots, and
 * the path with symlinks resolved is then compared with that root. ContentType stands apart and
 * looks only at the file name.
 */
#include "static_files.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

namespace gridmesh::tools {

namespace fs = std::filesystem;

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' needs two hex digits after it, else the result is nullopt: "%2e" gives 2 * 16 + 14 = 46, a
// '.', while "%2" and "%zz" fail. A '+' stays a '+'.
std::optional<std::string> PercentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexDigit(text[i + 1]);
    const int low = HexDigit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// Whether `path` is `root` itself or lies below it, comparing whole components.
bool Inside(const fs::path& root, const fs::path& path) {
  // Comparing components keeps /srv/tiles2 from passing as a path below /srv/tiles. The second
  // test needs at least one component beyond the root, so a path equal to the root gives false.
  auto [rootEnd, pathAt] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return rootEnd == root.end() && pathAt != path.end();
}

Resolved Refused(int status, std::string reason) {
  return {status, {}, std::move(reason)};
}

}  // namespace

Resolved ResolveTarget(const FileRoots& roots, std::string_view target) {
  // The query is cut off before decoding, so an escaped "%3F" stays part of the file name.
  target = target.substr(0, target.find_first_of("?#"));
  if (target.empty() || target[0] != '/') return Refused(400, "not an absolute path");
  const std::optional<std::string> decoded = PercentDecoded(target);
  if (!decoded) return Refused(400, "malformed percent escape");
  if (decoded->find('\0') != std::string::npos || decoded->find('\\') != std::string::npos) {
    return Refused(400, "NUL or backslash in the path");
  }
  std::vector<std::string> segments;
  // "/" yields one empty segment, which becomes index.html below; "/tiles/" yields "tiles" and "",
  // and the empty one is refused.
  for (size_t at = 1; at <= decoded->size();) {
    size_t end = decoded->find('/', at);
    if (end == std::string::npos) end = decoded->size();
    segments.push_back(decoded->substr(at, end - at));
    at = end + 1;
  }
  if (segments.size() == 1 && segments[0].empty()) segments[0] = "index.html";
  for (const std::string& s : segments) {
    if (s.empty() || s == "." || s == "..") return Refused(403, "empty, . or .. segment");
    if (s[0] == '.') return Refused(403, "hidden name");
  }

  fs::path root;
  size_t first = 0;  // the first segment below the root
  // A lone segment is looked up in the viewer's folder, even "tiles". The branches after this one
  // therefore have at least two segments, and segments[1] exists.
  if (segments.size() == 1) {
    root = roots.viewer;
  } else if (segments[0] == "tiles") {
    root = roots.tiles;
    first = 1;
  } else if (segments[0] == "node_modules" &&
             std::find(std::begin(kServedPackages), std::end(kServedPackages), segments[1]) !=
                 std::end(kServedPackages)) {
    root = roots.modules;
    first = 1;
  } else {
    return Refused(404, "no such route");
  }
  fs::path candidate = root;
  for (size_t i = first; i < segments.size(); ++i) candidate /= segments[i];

  std::error_code error;
  // This fails for a missing file and resolves symlinks, so Inside compares real locations. It
  // relies on the roots being canonical too.
  const fs::path real = fs::canonical(candidate, error);
  if (error) return Refused(404, "no such file");
  if (!Inside(root, real)) return Refused(403, "the real path lies outside the served folder");
  if (!fs::is_regular_file(real, error)) return Refused(404, "not a file");
  return {200, real, {}};
}

std::string_view ContentType(const fs::path& file) {
  struct Type {
    std::string_view extension, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".glb", "model/gltf-binary"},
      {".gltf", "model/gltf+json"},
      {".b3dm", "application/octet-stream"},
      {".subtree", "application/octet-stream"},
      {".terrain", "application/vnd.quantized-mesh"},
      {".png", "image/png"},
      {".wasm", "application/wasm"},
  };
  // Case counts here: ".GLB" gets the fallback type.
  const std::string extension = file.extension().string();
  for (const Type& t : kTypes) {
    if (extension == t.extension) return t.type;
  }
  return "application/octet-stream";
}

}  // namespace gridmesh::tools
