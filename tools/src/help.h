// The texts of gridmesh --help that are not an option's own line.
#pragma once

#include <string>

namespace gridmesh::terrain {

// The paragraph above the options.
extern const char* const kDescription;

// Everything below the options: the input and output formats (from their
// tables), the conventions, the exit status, the plug-in search, examples and
// light meshes.
std::string HelpFooter();

}  // namespace gridmesh::terrain
