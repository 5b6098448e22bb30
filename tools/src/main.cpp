// gridmesh: heightmap files in, mesh files and a preview picture out.
//
// Exit status: 0 done, 1 the job or the machine failed, 2 bad input (a file,
// an option, a size); in every failing case no output file is left behind.
#include <CLI/CLI.hpp>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "gridmesh/runtime.h"
#include "gridmesh/terrain/height_field.h"
#include "messages.h"
#include "run.h"
#include "settings.h"
#include "view.h"

namespace gridmesh::terrain {
namespace {

// The command line into `line`; the exit status when the run ends here
// (--help, --version, a parse error).
std::optional<int> Parse(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ExtrasError&) {
    PrintError(UnexpectedArgumentsMessage(app));
    return kExitBadInput;
  } catch (const CLI::ParseError& e) {
    PrintError(std::string(e.what()) + "; see gridmesh --help");
    return kExitBadInput;
  }
  return std::nullopt;
}

// Checks the settings and runs them, turning what is thrown into its
// message and exit status.
int CheckAndRun(const CommandLine& line) {
  try {
    return Run(CheckedSettings(line));
  } catch (const InputError& e) {
    PrintError(e.what());
    return kExitBadInput;
  } catch (const gridmesh::runtime::LoadError& e) {
    PrintError(e.what());
    return kExitJobFailed;
  } catch (const std::bad_alloc&) {
    PrintError("out of memory; use a smaller grid");
    return kExitJobFailed;
  } catch (const std::exception& e) {
    PrintError(e.what());
    return kExitJobFailed;
  }
}

}  // namespace
}  // namespace gridmesh::terrain

int main(int argc, char** argv) {
  using namespace gridmesh::terrain;
  if (argc >= 2 && argv[1] == std::string("view"))
    return gridmesh::tools::RunView(argc - 1, argv + 1);
  CommandLine line;
  CLI::App app("", "gridmesh");
  DefineOptions(app, line);
  if (const std::optional<int> status = Parse(app, argc, argv)) return *status;
  return CheckAndRun(line);
}
