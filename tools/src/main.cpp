// gridmesh: heightmap files in, mesh files and a preview picture out.
//
// Exit status: 0 done, 1 the job or the machine failed, 2 bad input (a file,
// an option, a size); in every failing case no output file is left behind.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "gridmesh/runtime.h"
#include "gridmesh/terrain/default_terrain.h"
#include "gridmesh/terrain/height_field.h"
#include "gridmesh/terrain/inputs.h"
#include "gridmesh/terrain/light_mesh.h"
#include "gridmesh/terrain/mesh_writers.h"
#include "gridmesh/terrain/output_file.h"
#include "gridmesh/terrain/preview.h"
#include "gridmesh/terrain/simplify.h"
#include "gridmesh/terrain/solid.h"
#include "view.h"

namespace gridmesh::terrain {
namespace {

namespace fs = std::filesystem;
namespace rt = gridmesh::runtime;

constexpr int kExitJobFailed = 1;
constexpr int kExitBadInput = 2;

constexpr const char* kDescription =
    "gridmesh " GRIDMESH_VERSION_TEXT
    ": turns a heightmap into a triangle mesh with the gridmesh plug-in, and\n"
    "optionally a hillshade preview picture of it. With no INPUT it meshes an embedded\n"
    "1025 x 1025 fractal terrain (heights 0 to 160 in cell units).\n";

// `text` after `lead`, wrapped at 86 columns, continued lines indented by `indent`.
std::string Wrapped(const std::string& lead, const std::string& text, size_t indent) {
  constexpr size_t kWidth = 86;
  std::string out = lead;
  size_t column = lead.size();
  bool lineStart = true;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    if (!lineStart && column + 1 + word.size() > kWidth) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      lineStart = true;
    }
    if (!lineStart) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    lineStart = false;
    at = end + 1;
  }
  return out + "\n";
}

// The input formats' lines of --help, from the format table.
std::string InputsHelp() {
  std::string text =
      "Inputs (PNG and PGM by content, headerless files by extension, the rest GDAL):\n";
  for (const InputFormatInfo& f : InputFormats()) {
    text += Wrapped("  " + std::string(*f.extensions ? f.extensions : "others") + ": ", f.help, 6);
  }
  text +=
      "  Georeferenced rasters come out in true proportions: the cell size is the\n"
      "  geotransform's, in metres (a geographic CRS converted at the raster's centre\n"
      "  latitude on WGS 84); --scale overrides it, --exaggerate K multiplies heights.\n"
      "  Formats without units keep --scale's 1,1,1: give the height range as its Y.\n"
      "  No data is filled from the valid heights around it for the normals, and every\n"
      "  quad that touches it is dropped.\n\n";
  return text;
}

constexpr const char* kConventionsHelp = R"(Conventions:
  Row order: the first row of the file (the top of a picture) is z = 0, and each row
  runs along +x; --flip-z reverses this for heightmaps stored bottom-up.
  Axes: right-handed, y up: point (x, z) with height h is the vertex
  (x * X, h * Y, z * Z) for --scale X,Y,Z; so seen from above (looking down -y) +x
  points right and +z points down the picture, and the mesh appears as the file does.
  Files that are z up (--up z; STL and PLY by default, as slicers and Blender read
  them) hold (x, -z, y).
  Winding: quad (x, z) with corners a = (x, z), b = (x+1, z), c = (x, z+1),
  d = (x+1, z+1) is the triangles (a, d, b) and (a, c, d), counter-clockwise seen from
  above, on the same side as the normals: glTF's, OBJ's and STL's front faces.
  Texture coordinates: u = x / width, v = z / depth (glTF: v = 0 at the first row);
  OBJ and PLY store 1 - v, their v growing from the bottom of the picture.

Progress and summary: on stderr when it is a terminal (or with --verbose), not with
--quiet. The progress bar covers the job and writing the files.
Exit status: 0 done; 1 the job failed (its exception name and message are shown) or
the plug-in could not be loaded, or writing failed part-way; 2 bad input or options
(an output folder that takes no file included). No output file is left
behind on failure: files are written under a temporary name and then renamed.
Plug-in: --plugin, else $GRIDMESH_PLUGIN, else libgridmesh.so beside the executable or
in ../lib beside it, else the one in the install's library folder.

Examples:
  gridmesh -o terrain.glb --preview terrain.png
  gridmesh N46E008.hgt -o alps.glb
  gridmesh dem.tif --resample 2049x2049 -o dem.glb
  gridmesh dem.tif --base 50 -o print.stl
  gridmesh dem.png --scale 1,120,1 --drop-below 0.05 -o island.obj)";

struct Options {
  std::string input;
  std::string output;
  std::string preview;
  std::string scale;  // empty: the file's cell size, else 1,1,1
  std::string size;
  std::string sampleType;
  std::string window;
  std::string resample;
  int32_t step = 0;
  std::optional<float> exaggerate;
  std::optional<float> base;
  std::string byteOrder;  // empty: little-endian
  std::string mask;
  std::string plugin;
  std::optional<float> dropBelow;
  int threads = 0;
  int32_t batchSize = 0;
  int32_t previewSize = 1024;
  std::string up;  // empty: the format's own convention
  bool flipZ = false;
  bool quiet = false;
  bool verbose = false;
  // Light meshes.
  std::optional<double> maxError;
  std::optional<int64_t> maxTriangles;
  int32_t tile = 0;
};

// -o names a folder of tiles: it ends with a slash or is an existing folder.
bool OutputIsFolder(const std::string& output) {
  return !output.empty() && (output.back() == '/' || fs::is_directory(output));
}

fs::path FolderPath(const std::string& output) {
  const fs::path path = fs::path(output).lexically_normal();
  return path.has_filename() ? path : path.parent_path();
}

// The output formats' lines of --help, from the format table.
std::string OutputsHelp() {
  std::string text = "Outputs (chosen by extension):\n";
  for (const MeshFormatInfo& f : MeshFormats()) {
    char lead[16];
    std::snprintf(lead, sizeof lead, "  %-5s ", f.extension);
    text += Wrapped(
        lead, std::string(f.help) + "; " + (f.up == UpAxis::kY ? "y" : "z") + " up by default", 8);
  }
  text += "  Dropped quads are left out of the files; their vertices stay.\n\n";
  return text;
}

std::optional<UpAxis> ParseUp(const std::string& text) {
  if (text.empty()) return std::nullopt;
  if (text == "y") return UpAxis::kY;
  if (text == "z") return UpAxis::kZ;
  throw InputError("--up '" + text + "': use y (glTF, OBJ) or z (STL, PLY, slicers)");
}

// The identity of an existing file: its device and inode.
std::optional<std::pair<dev_t, ino_t>> FileIdentity(const std::string& path) {
  struct stat info = {};
  if (path.empty() || stat(path.c_str(), &info) != 0) return std::nullopt;
  return std::pair{info.st_dev, info.st_ino};
}

// Refuses an output that is one of the inputs, or two outputs that are one
// file: by device and inode where the file exists (so links and other
// spellings of a name are caught), by the absolute name where it does not.
void CheckOutputsAreNotInputs(const Options& options) {
  struct Named {
    const char* what;
    const std::string& path;
  };
  const Named inputs[] = {{"the heightmap", options.input}, {"the --mask", options.mask}};
  const Named outputs[] = {{"-o", options.output}, {"--preview", options.preview}};
  for (const Named& out : outputs) {
    const auto identity = FileIdentity(out.path);
    if (!identity) continue;
    for (const Named& in : inputs) {
      if (FileIdentity(in.path) == identity) {
        throw InputError(std::string(out.what) + " '" + out.path + "' is " + in.what +
                         ", which would be overwritten; give the output another name");
      }
    }
    for (const fs::path& file :
         options.input.empty() ? std::vector<fs::path>{} : GdalDatasetFiles(options.input)) {
      if (FileIdentity(file.string()) == identity) {
        throw InputError(std::string(out.what) + " '" + out.path +
                         "' is a file the heightmap's raster reads (" + file.string() +
                         "), which would be overwritten; give the output another name");
      }
    }
  }
  if (options.output.empty() || options.preview.empty()) return;
  const auto a = FileIdentity(options.output);
  const bool same = a ? a == FileIdentity(options.preview)
                      : fs::weakly_canonical(fs::absolute(options.output)) ==
                            fs::weakly_canonical(fs::absolute(options.preview));
  if (same) throw InputError("-o and --preview name the same file; give them different names");
}

GridMeshFloat3 ParseScale(const std::string& text) {
  float values[3] = {};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  bool ok = true;
  for (int k = 0; k < 3 && ok; ++k) {
    const auto [next, ec] = std::from_chars(p, end, values[k]);
    ok = ec == std::errc() && std::isfinite(values[k]);
    p = next;
    if (k < 2) ok = ok && p != end && *p++ == ',';
  }
  if (!ok || p != end) {
    throw InputError("--scale '" + text +
                     "' is not three numbers; write it as X,Y,Z (cell size along x, height "
                     "factor, cell size along z), e.g. --scale 1,100,1");
  }
  if (!(values[0] > 0.0f) || !(values[2] > 0.0f)) {
    throw InputError("--scale '" + text +
                     "': the cell sizes X and Z must be greater than 0 (a zero or negative cell "
                     "size folds the mesh); use --flip-z to mirror the rows");
  }
  return {values[0], values[1], values[2]};
}

ByteOrder ParseByteOrder(const std::string& text) {
  if (text == "little" || text == "le") return ByteOrder::kLittle;
  if (text == "big" || text == "be") return ByteOrder::kBig;
  throw InputError("--byte-order '" + text + "': use little (le) or big (be)");
}

// Sizes `buffer` to `count` elements with its pages already faulted in, in
// `threads` shares on the runtime's workers (through `loop`) and as
// transparent huge pages where the system allows, so that the job writes
// into memory that is ready rather than taking a page fault every 4 KiB on
// its own clock. The runtime keeps a buffer of the right size as it is.
template <typename T>
void PrepareBuffer(std::vector<T>& buffer, size_t count, const ParallelLoop& loop) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::vector<T>().swap(buffer);
  buffer.reserve(count);
  auto* bytes = reinterpret_cast<unsigned char*>(buffer.data());
  const size_t size = count * sizeof(T);
  constexpr size_t kHuge = size_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(bytes);
  const uintptr_t alignedBegin = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = begin + size;
  if (alignedBegin + kHuge <= end) {
    madvise(reinterpret_cast<void*>(alignedBegin), (end - alignedBegin) & ~(kHuge - 1),
            MADV_HUGEPAGE);
  }
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t share =
      std::max(page, (size / static_cast<size_t>(loop.workers()) + page - 1) / page * page);
  loop(static_cast<int64_t>((size + share - 1) / share), [=](int64_t s, int) {
    // The reserved storage of a trivially copyable type: raw bytes.
    const size_t start = static_cast<size_t>(s) * share;
    for (size_t at = start; at < std::min(size, start + share); at += page) bytes[at] = 0;
  });
  buffer.resize(count);  // zeroes memory that is already there
}

bool StderrIsTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

std::string Megabytes(uintmax_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

// A one-line bar on a terminal, drawn only once a run has taken a moment.
class ProgressBar {
 public:
  explicit ProgressBar(bool enabled) : enabled_(enabled), start_(Clock::now()) {}
  ~ProgressBar() { Clear(); }

  void Update(int64_t completed, int64_t total) {
    if (!enabled_ || total <= 0) return;
    if (!shown_ && Clock::now() - start_ < std::chrono::milliseconds(300)) return;
    constexpr int kWidth = 40;
    const double share = std::clamp(static_cast<double>(completed) / total, 0.0, 1.0);
    const int filled = static_cast<int>(share * kWidth);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '-');
    std::fprintf(stderr, "\rgridmesh: [%s] %3d%%", bar.c_str(), static_cast<int>(share * 100));
    std::fflush(stderr);
    shown_ = true;
  }

  void Clear() {
    if (shown_) {
      std::fputs("\r\033[K", stderr);
      std::fflush(stderr);
      shown_ = false;
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled_;
  bool shown_ = false;
  Clock::time_point start_;
};

HeightField LoadInput(const Options& options, const ParallelLoop& loop, std::string& description) {
  HeightField field;
  if (options.input.empty()) {
    for (const auto& [given, name] : {std::pair{!options.size.empty(), "--size"},
                                      {!options.sampleType.empty(), "--sample-type"},
                                      {!options.byteOrder.empty(), "--byte-order"},
                                      {!options.window.empty(), "--window"},
                                      {!options.resample.empty(), "--resample"},
                                      {options.step > 0, "--step"}}) {
      if (given) {
        throw InputError(std::string(name) +
                         " applies to an input file; give one, or leave it out");
      }
    }
    field = MakeDefaultTerrain(kDefaultTerrainSize, loop);
    description = "default terrain";
  } else {
    InputOptions inputOptions;
    if (!options.byteOrder.empty()) inputOptions.byteOrder = ParseByteOrder(options.byteOrder);
    if (!options.size.empty()) inputOptions.size = ParseGridSize(options.size);
    if (!options.sampleType.empty()) inputOptions.sampleType = ParseSampleType(options.sampleType);
    if (!options.window.empty()) inputOptions.window = ParseWindow(options.window);
    if (!options.resample.empty()) {
      inputOptions.resample = ParseGridSize(options.resample, "--resample");
    }
    inputOptions.step = options.step;
    inputOptions.loop = loop;
    field = LoadHeightField(options.input, inputOptions);
    description = "'" + options.input + "'";
  }
  CheckGridSize(field.width, field.depth, description);
  if (!options.mask.empty()) ApplyMaskImage(field, ReadGrayImage(options.mask), options.mask);
  if (options.flipZ) FlipRows(field);
  if (options.dropBelow) DropQuadsBelow(field, *options.dropBelow);
  return field;
}

int Run(const Options& options) {
  // Everything the user can get wrong is checked before the job runs.
  if (options.output.empty() && options.preview.empty()) {
    throw InputError("nothing to write; give an output file with -o FILE (" + MeshExtensionList() +
                     ") and/or --preview FILE.png");
  }
  std::optional<MeshFormat> format;
  const bool toFolder = OutputIsFolder(options.output);
  if (toFolder && options.tile == 0) {
    throw InputError(
        "-o '" + options.output +
        "' is a folder; give a mesh file, or --tile N to write one file per tile there");
  }
  if (options.tile > 0 && options.up == "z") {
    throw InputError("--tile writes glTF, which is y up; leave out --up z");
  }
  if (options.maxError && !(*options.maxError >= 0.0 && std::isfinite(*options.maxError))) {
    throw InputError(
        "--max-error must be a finite height difference of 0 or more; e.g. --max-error 0.2");
  }
  if (!options.output.empty() && !toFolder) {
    format = MeshFormatFromPath(options.output);
    if (!format) {
      throw InputError("-o '" + options.output + "': unknown mesh format; name the file " +
                       MeshExtensionList());
    }
    if (options.tile > 0 && *format != MeshFormat::kGlb) {
      throw InputError(
          "--tile writes one glTF scene with a node per tile: name the file .glb, or "
          "give a folder (-o DIR/) for one .glb per tile");
    }
  }
  if (!options.preview.empty()) {
    std::string ext = fs::path(options.preview).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (ext != ".png") {
      throw InputError("--preview '" + options.preview + "': the preview is a PNG; name it .png");
    }
  }
  CheckOutputsAreNotInputs(options);
  const std::optional<UpAxis> up = ParseUp(options.up);
  const bool givenScale = !options.scale.empty();
  const GridMeshFloat3 given = givenScale ? ParseScale(options.scale) : GridMeshFloat3{1, 1, 1};
  if (options.dropBelow && !std::isfinite(*options.dropBelow)) {
    throw InputError("--drop-below must be a finite height; e.g. --drop-below 0");
  }
  if (options.exaggerate && !(std::isfinite(*options.exaggerate) && *options.exaggerate > 0.0f)) {
    throw InputError("--exaggerate must be a finite factor above 0; e.g. --exaggerate 2");
  }
  if (options.base && !(std::isfinite(*options.base) && *options.base > 0.0f)) {
    throw InputError("--base must be a finite depth above 0, in the mesh's units; e.g. --base 10");
  }
  if (options.base && (options.maxError || options.maxTriangles || options.tile > 0)) {
    throw InputError(
        "--base closes the dense mesh into a solid; leave out --max-error, --max-triangles and "
        "--tile, or --base");
  }

  // The runtime's workers read the input and scan the heights too.
  const auto plugin =
      rt::Plugin::Load(options.plugin.empty() ? rt::FindPlugin() : fs::path(options.plugin));
  rt::Runtime runtime(plugin);

  const bool chatty = !options.quiet && (options.verbose || StderrIsTerminal());
  const int threads = ThreadCount(options.threads);

  // Every parallel step of the run goes through this one loop, so --threads bounds them all.
  const ParallelLoop loop = ParallelLoop::OnRuntime(runtime, threads);
  std::string description;
  const auto readStart = std::chrono::steady_clock::now();
  HeightField field = LoadInput(options, loop, description);
  const double readSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - readStart).count();
  if (!options.quiet) {
    for (const std::string& warning : field.warnings) {
      std::fprintf(stderr, "gridmesh: warning: %s\n", warning.c_str());
    }
  }
  // True proportions for georeferenced rasters: metres along every axis.
  double sx = 1.0, sy = 1.0, sz = 1.0;
  if (givenScale) {
    sx = given.x;
    sy = given.y;
    sz = given.z;
  } else if (field.georeference) {
    sx = field.georeference->cellX;
    sz = field.georeference->cellZ;
  }
  if (options.exaggerate) sy *= *options.exaggerate;
  const std::pair<float, float> range = HeightRange(field, loop);
  CheckScaleFits(field, range, sx, sy, sz, options.base.value_or(0.0f));
  const GridMeshFloat3 scale{static_cast<float>(sx), static_cast<float>(sy),
                             static_cast<float>(sz)};

  // Claim the output names now, so a folder that takes no file fails before the job.
  std::unique_ptr<OutputFile> meshFile, previewFile;
  if (format) meshFile = std::make_unique<OutputFile>(options.output);
  if (toFolder) CheckTileFolder(FolderPath(options.output));
  if (!options.preview.empty()) previewFile = std::make_unique<OutputFile>(options.preview);

  ProgressBar bar(!options.quiet && StderrIsTerminal());
  rt::RunOptions runOptions;
  runOptions.threads = threads;
  runOptions.batchSize = options.batchSize;
  // The bar's first half is the job, the second writing the files.
  runOptions.progress = [&bar](int64_t completed, int64_t total) {
    bar.Update(completed, 2 * total);
  };

  std::vector<uint8_t> mask01;  // the job reads bit 0
  mask01.reserve(field.quadMask.size());
  for (const uint8_t m : field.quadMask) mask01.push_back(m != 0 ? 1 : 0);

  const LightRequest light{options.maxError, options.maxTriangles, options.tile};
  // A light mesh runs its own jobs, tile by tile; the whole grid's job only for the preview.
  const bool wholeGridJob = !light.Requested() || previewFile;
  // The job's clock starts with its workers started and its buffers in place.
  rt::Mesh mesh;
  const auto prepareStart = std::chrono::steady_clock::now();
  if (wholeGridJob) {
    {
      const std::vector<float> warm(4, 0.0f);
      runtime.Build({warm, {}, 2, 2, {1, 1, 1}}, mesh, runOptions);
    }
    const auto pointCount = static_cast<size_t>(field.width) * static_cast<size_t>(field.depth);
    const size_t quadCount =
        static_cast<size_t>(field.width - 1) * static_cast<size_t>(field.depth - 1);
    PrepareBuffer(mesh.vertices, pointCount, loop);
    PrepareBuffer(mesh.uvs, pointCount, loop);
    PrepareBuffer(mesh.normals, pointCount, loop);
    PrepareBuffer(mesh.triangles, 6 * quadCount, loop);
  }
  const double prepareSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - prepareStart).count();
  const auto start = std::chrono::steady_clock::now();
  const std::optional<rt::Error> error =
      wholeGridJob ? runtime.Build({field.heights, mask01, field.width, field.depth, scale}, mesh,
                                   runOptions)
                   : std::nullopt;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (error) {
    bar.Clear();
    std::fprintf(stderr, "gridmesh: error: the job failed: %s: %s\n", error->typeName.c_str(),
                 error->message.c_str());
    return kExitJobFailed;
  }

  const MeshView view{field.width, field.depth,  mesh.vertices,
                      mesh.uvs,    mesh.normals, mesh.triangles};
  RgbaImage picture;
  constexpr int64_t kSteps = 1000;
  SolidBase base;
  LightSummary lightSummary;
  if (light.Requested() && (meshFile || toFolder)) {
    const LightOutput output{meshFile.get(), format,
                             up.value_or(format ? Info(*format).up : UpAxis::kY),
                             toFolder ? FolderPath(options.output) : fs::path()};
    lightSummary = WriteLightMesh(runtime, loop, field, scale, light, output);
  } else if (meshFile) {
    MeshData data = MeshOf(view, up.value_or(Info(*format).up));
    if (options.base) {
      base = MakeSolidBase(data.parts[0], LowestY(data.parts[0]) - *options.base);
      data.parts.push_back(base.Part());
      data.description += ", closed solid";
    }
    data.loop = loop;
    data.progress = [&](double done) {
      const double share = previewFile ? 0.9 * done : done;
      bar.Update(kSteps + static_cast<int64_t>(share * kSteps), 2 * kSteps);
    };
    WriteMesh(*format, data, meshFile->stream());
  }
  if (previewFile) {
    picture = RenderHillshade(view, options.previewSize);
    WritePng(picture, previewFile->stream());
  }
  bar.Update(1, 1);
  // Both files are complete before either takes its name.
  if (meshFile) meshFile->Commit();
  if (previewFile) previewFile->Commit();
  bar.Clear();
  if (!options.quiet) {
    for (const std::string& warning : lightSummary.warnings) {
      std::fprintf(stderr, "gridmesh: warning: %s\n", warning.c_str());
    }
  }

  if (chatty) {
    const int64_t points = int64_t{field.width} * field.depth;
    const int64_t quads = int64_t{field.width - 1} * (field.depth - 1);
    std::fprintf(stderr, "gridmesh: %s, %d x %d points (%s)\n", description.c_str(), field.width,
                 field.depth, field.format.empty() ? "built in" : field.format.c_str());
    std::fprintf(stderr, "gridmesh: heights read in %.3f s\n", readSeconds);
    const auto [lo, hi] = range;
    if (field.georeference) {
      const Georeference& g = *field.georeference;
      std::fprintf(stderr, "gridmesh: CRS %s, cell %.6g x %.6g m%s, heights %.6g to %.6g m\n",
                   g.crs.c_str(), g.cellX, g.cellZ, g.geographic ? " (at the centre latitude)" : "",
                   lo, hi);
    } else {
      std::fprintf(stderr, "gridmesh: heights %.6g to %.6g (no units)\n", lo, hi);
    }
    std::fprintf(stderr, "gridmesh: scale %.6g,%.6g,%.6g%s\n", sx, sy, sz,
                 givenScale ? " (--scale)" : "");
    if (wholeGridJob) {
      std::fprintf(stderr, "gridmesh: %lld vertices, %lld of %lld triangles kept\n",
                   static_cast<long long>(points), static_cast<long long>(CountKeptTriangles(view)),
                   static_cast<long long>(2 * quads));
      std::fprintf(stderr,
                   "gridmesh: job on %d threads in %.3f s, %.1f M points/s (the job alone; its "
                   "buffers prepared in %.3f s before)\n",
                   threads, seconds,
                   seconds > 0 ? static_cast<double>(points) / seconds / 1e6 : 0.0, prepareSeconds);
    }
    for (const std::string& line : lightSummary.lines) {
      std::fprintf(stderr, "gridmesh: %s\n", line.c_str());
    }
    if (format) {
      std::fprintf(stderr, "gridmesh: wrote %s (%s, %s)\n", options.output.c_str(),
                   MeshFormatName(*format), Megabytes(fs::file_size(options.output)).c_str());
    }
    if (previewFile) {
      std::fprintf(stderr, "gridmesh: wrote %s (preview, %d x %d)\n", options.preview.c_str(),
                   picture.width, picture.height);
    }
  }
  return 0;
}

}  // namespace
}  // namespace gridmesh::terrain

int main(int argc, char** argv) {
  if (argc >= 2 && argv[1] == std::string("view"))
    return gridmesh::tools::RunView(argc - 1, argv + 1);
  using namespace gridmesh::terrain;
  Options options;
  CLI::App app(kDescription, "gridmesh");
  const std::string footer = InputsHelp() + OutputsHelp() + kConventionsHelp + kLightHelp;
  app.footer(footer);
  app.get_formatter()->column_width(26);
  app.set_version_flag("--version", "gridmesh " GRIDMESH_VERSION_TEXT);
  app.add_option("INPUT", options.input,
                 "Heightmap: any GDAL raster (.tif, .asc, .img, .hgt, ...), .png, .pgm, "
                 ".r16/.raw, .f32; none: the default terrain")
      ->type_name("FILE");
  app.add_option("-o,--output", options.output, "Mesh file to write: " + MeshExtensionList())
      ->type_name("FILE");
  app.add_option("--preview", options.preview,
                 "Also write a hillshade picture of the mesh, seen from above (.png)")
      ->type_name("FILE.png");
  app.add_option("--preview-size", options.previewSize,
                 "Largest side of the preview in pixels; larger grids are scaled down")
      ->type_name("N")
      ->check(CLI::Range(1, 65536))
      ->capture_default_str();
  app.add_option("--scale", options.scale,
                 "Cell size along x, height factor, cell size along z; X, Z > 0 (default: "
                 "the raster's cells in metres and 1, else 1,1,1)")
      ->type_name("X,Y,Z");
  app.add_option("--size", options.size,
                 "Points per row and rows of a headerless .r16/.raw/.f32 file")
      ->type_name("WxD");
  app.add_option("--byte-order", options.byteOrder,
                 "Byte order of .r16/.raw/.f32 samples: little (le, default) or big (be)")
      ->type_name("ORDER");
  app.add_option("--sample-type", options.sampleType,
                 "Samples of a headerless file: u16, s16 or f32 (default: .f32 f32, else u16)")
      ->type_name("TYPE");
  app.add_option("--window", options.window,
                 "Read only this part of a GDAL raster: first column, first row, columns, rows")
      ->type_name("X,Z,W,D");
  app.add_option("--resample", options.resample,
                 "Read a GDAL raster averaged down to W x D points (at most its own)")
      ->type_name("WxD");
  app.add_option("--step", options.step,
                 "Read every K-th point of a GDAL raster, each the average of its block")
      ->type_name("K")
      ->check(CLI::Range(1, 1 << 30))
      ->excludes("--resample");
  app.add_option("--exaggerate", options.exaggerate, "Multiply the heights by K")->type_name("K");
  app.add_option("--base", options.base,
                 "Close the mesh into a solid: side walls and a flat bottom H below the "
                 "lowest point (mesh units)")
      ->type_name("H");
  app.add_option("--mask", options.mask,
                 "8-bit picture: (W-1)x(D-1), nonzero keeps the quad; or WxD, a quad kept where "
                 "its 4 corners are nonzero")
      ->type_name("FILE");
  app.add_option("--drop-below", options.dropBelow,
                 "Drop quads whose four corners lie below H (input units, before --scale)")
      ->type_name("H");
  app.add_flag("--flip-z", options.flipZ, "The file's rows run bottom-up: its last row is z = 0");
  app.add_option("--threads", options.threads, "Worker threads (default: one per core)")
      ->type_name("N")
      ->check(CLI::Range(1, 1024));
  app.add_option("--batch-size", options.batchSize,
                 "Grid points per work range handed to a worker (default: automatic)")
      ->type_name("N")
      ->check(CLI::Range(1, 1 << 30));
  app.add_option("--plugin", options.plugin,
                 "Path of libgridmesh.so (default: $GRIDMESH_PLUGIN, else found as under "
                 "Plug-in below)")
      ->type_name("FILE");
  app.add_option("--up", options.up,
                 "Vertical axis of the file: y or z (default: the format's, see Outputs)")
      ->type_name("AXIS");
  auto* maxError =
      app.add_option("--max-error", options.maxError,
                     "Light mesh: every kept grid point within E, vertically, of the surface "
                     "(output units, after --scale)")
          ->type_name("E");
  app.add_option("--max-triangles", options.maxTriangles,
                 "Light mesh of at most N triangles, the smallest error bound that allows")
      ->type_name("N")
      ->check(CLI::Range(int64_t{1}, int64_t{1} << 40))
      ->excludes(maxError);
  app.add_option("--tile", options.tile,
                 "Cut the mesh into tiles of N x N points sharing their edges: a node per tile "
                 "in one .glb, or with -o DIR/ one .glb per tile and tiles.json")
      ->type_name("N")
      ->check(CLI::Range(2, kMaxTileQuads + 1));
  app.add_flag("-q,--quiet", options.quiet, "No progress bar and no summary");
  app.add_flag("-v,--verbose", options.verbose,
               "The summary on stderr even when it is not a terminal");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "gridmesh: error: %s; see gridmesh --help\n", e.what());
    return kExitBadInput;
  }
  try {
    return Run(options);
  } catch (const InputError& e) {
    std::fprintf(stderr, "gridmesh: error: %s\n", e.what());
    return kExitBadInput;
  } catch (const gridmesh::runtime::LoadError& e) {
    std::fprintf(stderr, "gridmesh: error: %s\n", e.what());
    return kExitJobFailed;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "gridmesh: error: out of memory; use a smaller grid\n");
    return kExitJobFailed;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gridmesh: error: %s\n", e.what());
    return kExitJobFailed;
  }
}
