// What a gridmesh run is asked to do: the command line as typed, and the
// checked, typed settings made from it once.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "gridmesh/gridmesh.h"
#include "gridmesh/terrain/inputs.h"
#include "gridmesh/terrain/light_mesh.h"
#include "gridmesh/terrain/mesh_writers.h"
#include "gridmesh/terrain/placement.h"
#include "gridmesh/terrain/preview.h"
#include "gridmesh/terrain/pyramid.h"
#include "gridmesh/terrain/tms_profile.h"

namespace gridmesh::terrain {

// The options as CLI11 parses them: strings where the tool checks the text
// itself, so that each refusal says what the option wants.
struct CommandLine {
  std::string input;
  std::string output;
  std::string preview;
  std::string scale;
  std::string size;
  std::string sampleType;
  std::string window;
  std::string resample;
  std::string zUnit;
  std::optional<std::string> reproject;
  int32_t step = 0;
  std::optional<float> exaggerate;
  std::optional<float> base;
  std::string origin;
  bool center = false;
  std::string fit;
  std::string byteOrder;
  std::string mask;
  std::string plugin;
  std::optional<float> dropBelow;
  int threads = 0;
  int32_t batchSize = 0;
  std::optional<int32_t> previewSize;
  std::string up;
  bool flipZ = false;
  bool keepAllVertices = false;
  bool quiet = false;
  bool verbose = false;
  std::optional<double> maxError;
  std::optional<int64_t> maxTriangles;
  int32_t tile = 0;
  std::optional<std::string> pyramid;  // given: the format, or "" for the default
  int32_t levels = 0;
  bool gzip = false;
  std::string profile;
  bool quantize = false;
  bool meshopt = false;
  int64_t memory = 0;  // MB, 0: the default
};

// Declares every option of the tool on `app`, parsed into `line`, with the
// help line of each and CLI11's range checks.
void DefineOptions(CLI::App& app, CommandLine& line);

// The one-line message for the arguments that `app` took for none of its
// options: a mistyped option is named with the nearest option.
std::string UnexpectedArgumentsMessage(const CLI::App& app);

// Where -o points.
enum class OutputKind {
  kNone,    // no -o: only a preview
  kFile,    // one mesh file, of `format`
  kFolder,  // one .glb per tile and tiles.json
};

// --pyramid and the options that go with it.
struct PyramidRequest {
  PyramidFormat format = PyramidFormat::k3dTiles;
  int32_t levels = 0;  // 0: as the DEM's cell needs
  bool gzip = false;
  bool quantize = false;    // 3D Tiles: KHR_mesh_quantization
  bool meshopt = false;     // 3D Tiles: EXT_meshopt_compression
  int64_t memoryBytes = 0;  // quantized-mesh: one part's memory, 0: the default
  TmsProfileKind profile = TmsProfileKind::kGeographic;
};

struct Settings {
  // Reading.
  std::string input;  // empty: the default terrain
  InputOptions read;  // its loop is the run's, set when reading
  std::string mask;   // empty: none
  bool flipZ = false;
  std::optional<float> dropBelow;
  // Georeferencing.
  std::optional<GridMeshFloat3> scale;  // --scale; else the raster's cells, else 1,1,1
  std::optional<float> exaggerate;
  LocalOrigin origin;  // --origin or --center; else grid point (0, 0)
  // Meshing.
  LightRequest light;
  std::optional<float> base;     // a closed solid this far below the lowest point
  bool keepAllVertices = false;  // the dense mesh's vertices that only dropped quads touch too
  // --fit: the solid scaled so that its larger horizontal side is this many
  // millimetres (output units), after --scale and --exaggerate.
  std::optional<double> fit;
  // Writing.
  std::optional<PyramidRequest> pyramid;  // a pyramid into `folder`, nothing else
  OutputKind outputKind = OutputKind::kNone;
  std::string output;
  std::optional<MeshFormat> format;  // kFile only
  std::filesystem::path folder;      // kFolder only
  UpAxis up = UpAxis::kY;            // --up, else the format's own
  std::string preview;               // empty: none
  int32_t previewSize = 1024;
  PreviewFit previewFit = PreviewFit::kShrink;  // kExact when --preview-size is given
  // Running.
  std::string plugin;  // empty: found as --help says
  int threads = 1;     // --threads, else one per core
  int32_t batchSize = 0;
  bool quiet = false;
  bool chatty = false;    // the summary on stderr
  bool terminal = false;  // stderr is a terminal: the progress bar
};

// Checks everything the user can get wrong before anything runs, throwing
// InputError with a one-line message.
Settings CheckedSettings(const CommandLine& line);

}  // namespace gridmesh::terrain
