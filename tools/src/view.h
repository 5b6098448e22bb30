// `gridmesh view DIR`: a folder of tiles served on 127.0.0.1 with a page that
// shows it.
#pragma once

namespace gridmesh::tools {

// Runs the subcommand; argv[0] is "view". Returns the exit status: 0 after
// --exit-after or an interrupt, 1 when the server cannot start, 2 for bad
// options or a folder with no tiles.
int RunView(int argc, char** argv);

}  // namespace gridmesh::tools
