#include "gridmesh/terrain/text.h"

#include <algorithm>
#include <cctype>

namespace gridmesh::terrain {

std::string Quoted(std::string_view name) {
  std::string text;
  text.reserve(name.size() + 2);
  text += '\'';
  text += name;
  text += '\'';
  return text;
}

std::string LowerCase(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

std::string LowerExtension(const std::filesystem::path& path) {
  return LowerCase(path.extension().string());
}

}  // namespace gridmesh::terrain
