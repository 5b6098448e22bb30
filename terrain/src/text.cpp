/*
 * Makes new strings from given ones: wrapped in quotes, flattened to one line, or lower-cased byte
 * by byte, the last also for a path's extension.
 */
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

std::string OneLine(std::string_view text) {
  const auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  std::string line;
  line.reserve(text.size());
  bool gap = false;  // a run of control characters (and spaces) is pending
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (control(c)) {
      // The space is owed, not written, so a run at either end leaves none; "a \n\t b" becomes "a
      // b".
      gap = true;
      while (!line.empty() && line.back() == ' ') line.pop_back();
      continue;
    }
    if (gap) {
      if (c == ' ') continue;
      if (!line.empty()) line += ' ';
      gap = false;
    }
    line += static_cast<char>(c);
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  // Spaces ahead of the first visible character are still here; a line with nothing else is
  // already empty.
  const size_t first = line.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : line.substr(first);
}

std::string LowerCase(std::string_view text) {
  std::string lower(text);
  // Taking unsigned char matters: tolower is undefined for negative values other than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

std::string LowerExtension(const std::filesystem::path& path) {
  return LowerCase(path.extension().string());
}

}  // namespace gridmesh::terrain
