// What the tool prints: every message one line, whatever the names in it hold.
#pragma once

#include <string>
#include <string_view>

namespace gridmesh::terrain {

// `text` with its control characters escaped (a newline in a file name
// becomes \n, others \xNN), so that it prints as one line.
std::string EscapedLine(std::string_view text);

// "gridmesh: error: TEXT" and "gridmesh: warning: TEXT" on stderr, one line.
void PrintError(std::string_view text);
void PrintWarning(std::string_view text);

}  // namespace gridmesh::terrain
