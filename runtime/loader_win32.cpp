// The loader on Windows: LoadLibrary and GetProcAddress.
#include "loader.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <system_error>

namespace gridmesh::runtime::loader {
namespace {

// The system's text for an error code, without its trailing line break.
std::string ErrorText(DWORD code) {
  std::string text = std::system_category().message(static_cast<int>(code));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text + " (error " + std::to_string(code) + ")";
}

}  // namespace

Library Open(const std::filesystem::path& path, std::string& error) {
  // Windows binds every import at load, as RTLD_NOW does. A bare file name is looked for on the
  // system's search path, as dlopen does; a path is made absolute, and then
  // LOAD_WITH_ALTERED_SEARCH_PATH looks for the library's own dependencies beside it.
  HMODULE module = nullptr;
  if (path.has_parent_path()) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    module = LoadLibraryExW((ec ? path : absolute).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  } else {
    module = LoadLibraryW(path.c_str());
  }
  if (module == nullptr) error = ErrorText(GetLastError());
  return Library{reinterpret_cast<void*>(module)};
}

void* Symbol(Library library, const char* name, std::string& error) {
  FARPROC address = GetProcAddress(static_cast<HMODULE>(library.native), name);
  if (address == nullptr) {
    error = ErrorText(GetLastError());
    return nullptr;
  }
  return reinterpret_cast<void*>(address);
}

std::filesystem::path ExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace gridmesh::runtime::loader
