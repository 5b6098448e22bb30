/*
 * Escapes a message just before printing it to stderr behind an error or warning prefix, so
 * callers can pass raw text.
 */
#include "messages.h"

#include <cstdio>

namespace gridmesh::terrain {

std::string EscapedLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Unsigned, so that UTF-8 bytes from 0x80 up pass unchanged instead of comparing as negative
    // and being escaped.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

void PrintError(std::string_view text) {
  std::fprintf(stderr, "gridmesh: error: %s\n", EscapedLine(text).c_str());
}

void PrintWarning(std::string_view text) {
  std::fprintf(stderr, "gridmesh: warning: %s\n", EscapedLine(text).c_str());
}

}  // namespace gridmesh::terrain
