// Small pieces of the texts the library and the tool show: names in
// messages and file extensions compared without regard to case.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace gridmesh::terrain {

// A name as messages show it: 'dem.tif'.
std::string Quoted(std::string_view name);

// `text` as one line, for messages that quote other programs' texts (GDAL's,
// PROJ's): each run of control characters (line breaks, tabs) with the
// spaces around it becomes one space, and the ends are trimmed.
std::string OneLine(std::string_view text);

// `text` with its ASCII letters in lower case.
std::string LowerCase(std::string_view text);

// The extension of `path` with its dot, in lower case: ".tif" for "DEM.TIF";
// empty when it has none.
std::string LowerExtension(const std::filesystem::path& path);

}  // namespace gridmesh::terrain
