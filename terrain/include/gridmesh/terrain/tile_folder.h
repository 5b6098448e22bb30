// Where a folder of tile files may go. The folder itself is an OutputFolder
// (output_file.h), which appears under its name only when complete.
#pragma once

#include <filesystem>

namespace gridmesh::terrain {

// Throws InputError when `folder` cannot take the tiles: its parent is
// missing, or it exists and is not an empty folder.
void CheckTileFolder(const std::filesystem::path& folder);

}  // namespace gridmesh::terrain
