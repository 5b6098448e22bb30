/*
 * Turns the option text of a command line into typed settings, refusing a bad value or a clash of
 * options with an InputError that names the option. The entry point branches on whether a pyramid
 * is asked for: one path settles the mesh file, tile folder and preview, the other the pyramid
 * request and its folder. Both then pass through the geometry and reading checks, which fill the
 * same Settings object. The order matters: the mesh format must be known before the up axis can
 * take its default from it.
 */
#include "settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gridmesh/terrain/height_field.h"
#include "gridmesh/terrain/parallel.h"
#include "gridmesh/terrain/text.h"

namespace gridmesh::terrain {
namespace {

namespace fs = std::filesystem;

// -o names a folder of tiles: it ends with a slash or is an existing folder.
bool OutputIsFolder(const std::string& output) {
  // The empty test comes first because back() on an empty string is undefined. A folder that does
  // not exist yet needs its slash: "tiles/" is enough by itself, "tiles" counts once it is there.
  return !output.empty() && (output.back() == '/' || fs::is_directory(output));
}

// Gives the folder without a trailing slash, so that filename() and a walk over the path's parts
// end with the folder's own name.
fs::path FolderPath(const std::string& output) {
  const fs::path path = fs::path(output).lexically_normal();
  // A trailing slash leaves an empty filename, and parent_path() then drops just the slash:
  // "out/tiles/" gives "out/tiles".
  return path.has_filename() ? path : path.parent_path();
}

// No text gives nullopt, not y, so that the caller can tell it from a choice and fall back on the
// mesh format's axis.
std::optional<UpAxis> ParseUp(const std::string& text) {
  if (text.empty()) return std::nullopt;
  if (text == "y") return UpAxis::kY;
  if (text == "z") return UpAxis::kZ;
  throw InputError("--up '" + text + "': use y (glTF, OBJ) or z (STL, PLY, slicers)");
}

// p walks through the text in place, past each number and its comma. "1,100,1" gives {1, 100, 1}
// with p at the end.
GridMeshFloat3 ParseScale(const std::string& text) {
  float values[3] = {};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  bool ok = true;
  for (int k = 0; k < 3 && ok; ++k) {
    const auto [next, ec] = std::from_chars(p, end, values[k]);
    // from_chars also reads "inf" and "nan", so the finite test is needed beside the error code.
    ok = ec == std::errc() && std::isfinite(values[k]);
    p = next;
    // A comma must follow the first two numbers. p is compared with end before it is read, so
    // "1,2" fails here at k = 1.
    if (k < 2) ok = ok && p != end && *p++ == ',';
  }
  if (!ok || p != end) {
    throw InputError("--scale '" + text +
                     "' is not three numbers; write it as X,Y,Z (cell size along x, height "
                     "factor, cell size along z), e.g. --scale 1,100,1");
  }
  // X and Z must be above 0. The height factor Y has no such test, so 0 or a negative factor
  // passes.
  if (!(values[0] > 0.0f) || !(values[2] > 0.0f)) {
    throw InputError("--scale '" + text +
                     "': the cell sizes X and Z must be greater than 0 (a zero or negative cell "
                     "size folds the mesh); use --flip-z to mirror the rows");
  }
  return {values[0], values[1], values[2]};
}

// --origin X,Y[,Z]: CRS coordinates, and metres up.
std::array<double, 3> ParseOrigin(const std::string& text) {
  // Zero-filled, so that a missing Z means 0 metres: "500000,5200000" gives {500000, 5200000, 0}.
  std::array<double, 3> values{};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  int count = 0;
  bool ok = true;
  while (ok && count < 3) {
    const auto [next, ec] = std::from_chars(p, end, values[static_cast<size_t>(count)]);
    ok = ec == std::errc() && std::isfinite(values[static_cast<size_t>(count)]);
    p = next;
    ++count;
    // The text may end after a number, and the count then decides: "5" stops with count 1 and is
    // refused, "5,6" stops with count 2 and passes.
    if (p == end) break;
    ok = ok && *p++ == ',';
  }
  if (!ok || p != end || count < 2) {
    throw InputError("--origin '" + text +
                     "' is not two or three numbers; write it as X,Y or X,Y,Z in the raster's "
                     "CRS units (Z in metres up), e.g. --origin 500000,5200000");
  }
  return values;
}

// "150mm": the print's width in millimetres.
double ParseFit(const std::string& text) {
  double width = 0.0;
  const char* end = text.data() + text.size();
  // p is where the number ends, and the rest must be exactly "mm": "150mm" gives 150, while "150",
  // "150 mm" and "15cm" are refused.
  const auto [p, ec] = std::from_chars(text.data(), end, width);
  if (ec != std::errc() || std::string_view(p, static_cast<size_t>(end - p)) != "mm" ||
      !std::isfinite(width) || !(width > 0.0)) {
    throw InputError("--fit '" + text +
                     "': give the print's width as a number above 0 followed by mm, e.g. "
                     "--fit 150mm");
  }
  return width;
}

ByteOrder ParseByteOrder(const std::string& text) {
  if (text == "little" || text == "le") return ByteOrder::kLittle;
  if (text == "big" || text == "be") return ByteOrder::kBig;
  throw InputError("--byte-order '" + text + "': use little (le) or big (be)");
}

// The identity of an existing file: its device and inode.
std::optional<std::pair<dev_t, ino_t>> FileIdentity(const std::string& path) {
  struct stat info = {};
  // stat() follows symbolic links, so a link and its target give the same pair. Callers must not
  // take nullopt for a match: two missing files compare equal.
  if (path.empty() || stat(path.c_str(), &info) != 0) return std::nullopt;
  return std::pair{info.st_dev, info.st_ino};
}

// Refuses an output that is one of the inputs, or two outputs that are one
// file: by device and inode where the file exists (so links and other
// spellings of a name are caught), by the absolute name where it does not.
// The files GDAL reads for the heightmap; none when GDAL does not read it
// (PNG, PGM and headerless files), so that GDAL's drivers are registered
// only for a GDAL raster.
std::vector<fs::path> GdalInputFiles(const std::string& input) {
  if (input.empty()) return {};
  std::vector<uint8_t> head(8);
  std::ifstream in(input, std::ios::binary);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  // A short file gives fewer than eight bytes, and one that did not open gives none. The cut keeps
  // zero padding out of the format detection.
  head.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  try {
    if (DetectInputFormat(input, head) != InputFormat::kGdal) return {};
  } catch (const InputError&) {
    return {};  // a .png or .pgm that is not one: refused when it is read
  }
  return GdalDatasetFiles(input);
}

void CheckOutputsAreNotInputs(const CommandLine& line) {
  struct Named {
    const char* what;
    const std::string& path;
  };
  const Named inputs[] = {{"the heightmap", line.input}, {"the --mask", line.mask}};
  const Named outputs[] = {{"-o", line.output}, {"--preview", line.preview}};
  for (const Named& out : outputs) {
    const auto identity = FileIdentity(out.path);
    // An output that does not exist yet cannot overwrite an input. Skipping it also keeps nullopt
    // from matching nullopt below, as when no --mask is given.
    if (!identity) continue;
    for (const Named& in : inputs) {
      if (FileIdentity(in.path) == identity) {
        throw InputError(std::string(out.what) + " '" + out.path + "' is " + in.what +
                         ", which would be overwritten; give the output another name");
      }
    }
    // Placed after the skip, so that the heightmap is opened and its files listed just for an
    // output that exists.
    for (const fs::path& file : GdalInputFiles(line.input)) {
      if (FileIdentity(file.string()) == identity) {
        throw InputError(std::string(out.what) + " '" + out.path +
                         "' is a file the heightmap's raster reads (" + file.string() +
                         "), which would be overwritten; give the output another name");
      }
    }
  }
  if (line.output.empty() || line.preview.empty()) return;
  const auto a = FileIdentity(line.output);
  // If -o exists, a missing preview gives nullopt and so differs from it. If -o does not exist,
  // the full names are compared, so "a.png" and "./a.png" match.
  const bool same = a ? a == FileIdentity(line.preview)
                      : fs::weakly_canonical(fs::absolute(line.output)) ==
                            fs::weakly_canonical(fs::absolute(line.preview));
  if (same) throw InputError("-o and --preview name the same file; give them different names");
}

// The tile folder holds the tiles and tiles.json alone: it must be empty
// before, and is made whole under a temporary name.
void CheckPreviewOutsideFolder(const CommandLine& line) {
  // Kept as typed for the hint in the message; the test itself uses the absolute forms.
  const fs::path typed = FolderPath(line.output);
  const fs::path folder = fs::weakly_canonical(fs::absolute(typed));
  const fs::path preview = fs::weakly_canonical(fs::absolute(line.preview));
  // Compares whole path parts, not characters. With the folder /d/tiles, /d/tiles/p.png matches up
  // to the folder's end and is refused, while /d/tiles2/p.png differs at its second name and
  // passes.
  const auto [end, at] =
      std::mismatch(folder.begin(), folder.end(), preview.begin(), preview.end());
  if (end != folder.end()) return;
  // Beside the folder as it was typed, or in its parent for "." and "..".
  const std::string name = folder.filename().string() + ".png";
  // For -o out/tiles/ the hint is out/tiles.png. For -o . typed in /d/tiles the name comes from
  // the absolute path, and the hint is ../tiles.png.
  const bool plain = typed.filename() != "." && typed.filename() != "..";
  const fs::path beside = plain ? typed.parent_path() / name : typed / ".." / name;
  throw InputError("--preview '" + line.preview + "' is inside the tile folder '" + line.output +
                   "', which takes the tiles alone; write the preview beside it, e.g. --preview " +
                   beside.lexically_normal().string());
}

// -o and --preview: what they name and that the two go together with the rest.
void CheckOutputs(const CommandLine& line, Settings& settings) {
  if (line.output.empty() && line.preview.empty()) {
    throw InputError("nothing to write; give an output file with -o FILE (" + MeshExtensionList() +
                     ") and/or --preview FILE.png");
  }
  const bool toFolder = OutputIsFolder(line.output);
  if (toFolder && line.tile == 0) {
    throw InputError(
        "-o '" + line.output +
        "' is a folder; give a mesh file, or --tile N to write one file per tile there");
  }
  if (line.tile > 0 && line.up == "z") {
    throw InputError("--tile writes glTF, which is y up; leave out --up z");
  }
  // 0 passes; a negative value, infinity or NaN does not.
  if (line.maxError && !(*line.maxError >= 0.0 && std::isfinite(*line.maxError))) {
    throw InputError(
        "--max-error must be a finite height difference of 0 or more; e.g. --max-error 0.2");
  }
  if (!line.output.empty() && !toFolder) {
    settings.format = MeshFormatFromPath(line.output);
    if (!settings.format) {
      throw InputError("-o '" + line.output + "': unknown mesh format; name the file " +
                       MeshExtensionList());
    }
    if (line.tile > 0 && *settings.format != MeshFormat::kGlb) {
      throw InputError(
          "--tile writes one glTF scene with a node per tile: name the file .glb, or "
          "give a folder (-o DIR/) for one .glb per tile");
    }
  }
  if (!line.preview.empty()) {
    if (LowerExtension(line.preview) != ".png") {
      throw InputError("--preview '" + line.preview + "': the preview is a PNG; name it .png");
    }
  }
  if (toFolder && !line.preview.empty()) CheckPreviewOutsideFolder(line);
  // The checks on names and formats above report first; this one opens the heightmap if an output
  // already exists.
  CheckOutputsAreNotInputs(line);
  settings.outputKind = toFolder              ? OutputKind::kFolder
                        : line.output.empty() ? OutputKind::kNone
                                              : OutputKind::kFile;
  settings.output = line.output;
  if (toFolder) settings.folder = FolderPath(line.output);
  settings.preview = line.preview;
  // A given size also changes the fit from kShrink to kExact; without one, the size stays at 1024.
  if (line.previewSize) {
    settings.previewSize = *line.previewSize;
    settings.previewFit = PreviewFit::kExact;
  }
}

// --scale, --exaggerate, --drop-below and --base: finite, and a base only
// under the dense mesh.
void CheckGeometry(const CommandLine& line, Settings& settings) {
  const std::optional<UpAxis> up = ParseUp(line.up);
  // --up wins, then the format's own axis. A folder, a preview alone and a pyramid leave
  // settings.format empty and so default to y.
  settings.up = up.value_or(settings.format ? Info(*settings.format).up : UpAxis::kY);
  // Stays empty without --scale, so that a typed 1,1,1 can be told from no scale, where the
  // raster's cells count.
  if (!line.scale.empty()) settings.scale = ParseScale(line.scale);
  // Negative heights are allowed, so finiteness is the whole test; the factor and the depth below
  // must also be above 0.
  if (line.dropBelow && !std::isfinite(*line.dropBelow)) {
    throw InputError("--drop-below must be a finite height; e.g. --drop-below 0");
  }
  if (line.exaggerate && !(std::isfinite(*line.exaggerate) && *line.exaggerate > 0.0f)) {
    throw InputError("--exaggerate must be a finite factor above 0; e.g. --exaggerate 2");
  }
  if (line.base && !(std::isfinite(*line.base) && *line.base > 0.0f)) {
    throw InputError("--base must be a finite depth above 0, in the mesh's units; e.g. --base 10");
  }
  if (line.base && line.tile > 0) {
    throw InputError("--base closes one mesh into a solid; leave out --tile, or --base");
  }
  // --origin is tested first, so --center has no effect beside it.
  if (!line.origin.empty()) {
    settings.origin = {LocalOrigin::Kind::kPoint, ParseOrigin(line.origin)};
  } else if (line.center) {
    settings.origin.kind = LocalOrigin::Kind::kCentre;
  }
  if (!line.fit.empty()) {
    settings.fit = ParseFit(line.fit);
    // Since --base is refused with --tile and with --pyramid, this test rules out --fit with those
    // too.
    if (!line.base) {
      throw InputError("--fit scales a solid to its print size; give --base H too (H in mm)");
    }
  }
  // The two optionals count by being given, not by their value, so --max-error 0 clashes as well.
  if (line.keepAllVertices && (line.maxError || line.maxTriangles || line.tile > 0)) {
    throw InputError(
        "--keep-all-vertices keeps the dense mesh's whole grid; light meshes and tiles hold only "
        "the vertices of their triangles: leave out --keep-all-vertices");
  }
  settings.keepAllVertices = line.keepAllVertices;
  settings.dropBelow = line.dropBelow;
  settings.exaggerate = line.exaggerate;
  settings.base = line.base;
  // This also carries a pyramid's --max-error, as PyramidRequest has no field for it.
  settings.light = {line.maxError, line.maxTriangles, line.tile};
}

// The options that say how to read a file; the readers refuse those that do
// not apply to the file's format.
void CheckReading(const CommandLine& line, Settings& settings) {
  // A reference into settings, so the fields are filled in place. A text option left empty keeps
  // the default of InputOptions.
  InputOptions& read = settings.read;
  if (!line.byteOrder.empty()) read.byteOrder = ParseByteOrder(line.byteOrder);
  if (!line.size.empty()) read.size = ParseGridSize(line.size);
  if (!line.sampleType.empty()) read.sampleType = ParseSampleType(line.sampleType);
  if (!line.window.empty()) read.window = ParseWindow(line.window);
  if (!line.resample.empty()) read.resample = ParseGridSize(line.resample, "--resample");
  if (!line.zUnit.empty()) read.zUnit = ParseHeightUnit(line.zUnit);
  read.reproject = line.reproject;
  read.step = line.step;
  // The reader options, from the input table; the default terrain takes none.
  if (const char* option = line.input.empty() ? FirstGivenInputOption(read) : nullptr) {
    throw InputError(std::string(option) + " applies to an input file; give one, or leave it out");
  }
  // --mask and --flip-z are kept outside read, so the test above does not refuse them for the
  // default terrain.
  settings.input = line.input;
  settings.mask = line.mask;
  settings.flipZ = line.flipZ;
}

// The options a pyramid takes no part of, each with what the pyramid does
// instead.
void CheckPyramidOptions(const CommandLine& line, PyramidFormat format) {
  struct Given {
    bool given;
    const char* option;
    const char* instead;
  };
  const bool qmesh = format == PyramidFormat::kQuantizedMesh;
  // The first given option in table order is the one named, so two of these are refused one run at
  // a time. The --scale row counts for quantized-mesh alone; 3D Tiles may take a scale.
  const Given options[] = {
      {!line.preview.empty(), "--preview", "make the preview in a run of its own"},
      {line.tile > 0, "--tile", "the pyramid has tiles of its own"},
      {line.maxTriangles.has_value(), "--max-triangles", "bound the finest level with --max-error"},
      {line.base.has_value(), "--base", "a pyramid is a surface"},
      {!line.mask.empty(), "--mask", "the pyramid covers the whole DEM"},
      {line.dropBelow.has_value(), "--drop-below", "the pyramid covers the whole DEM"},
      {!line.up.empty(), "--up", "its tiles are glTF's y up or the reader's own"},
      {line.exaggerate.has_value(), "--exaggerate", "viewers exaggerate terrain themselves"},
      {line.batchSize > 0, "--batch-size", "its jobs are one per tile"},
      {qmesh && !line.scale.empty(), "--scale", "quantized-mesh tiles stand on the ellipsoid"},
  };
  for (const Given& o : options) {
    if (o.given) {
      throw InputError(std::string(o.option) + " does not apply to --pyramid (" + o.instead +
                       "); leave it out");
    }
  }
  // The rest depends on the format: --memory, --gzip and --profile go with quantized-mesh,
  // --quantize and --meshopt with 3D Tiles.
  if (!qmesh && line.memory > 0) {
    throw InputError(
        "--memory applies to --pyramid quantized-mesh, whose build goes window by window; "
        "leave it out");
  }
  if (qmesh && (line.quantize || line.meshopt)) {
    throw InputError(std::string(line.quantize ? "--quantize" : "--meshopt") +
                     " applies to --pyramid 3dtiles; leave it out for quantized-mesh");
  }
  if (!qmesh && (line.gzip || !line.profile.empty())) {
    throw InputError(std::string(line.gzip ? "--gzip" : "--profile") +
                     " applies to --pyramid quantized-mesh; leave it out for 3D Tiles");
  }
}

// --pyramid: its format, its options and a folder to write.
void CheckPyramid(const CommandLine& line, Settings& settings) {
  PyramidRequest request;
  const std::string& format = *line.pyramid;
  // An empty format, from a bare --pyramid, and "3dtiles" both keep the request's default,
  // k3dTiles.
  if (format == "quantized-mesh") {
    request.format = PyramidFormat::kQuantizedMesh;
  } else if (format != "3dtiles" && !format.empty()) {
    // A file name typed right after --pyramid is taken as its format and ends up here, hence the
    // advice on word order.
    throw InputError("--pyramid '" + format +
                     "': use 3dtiles (the default) or quantized-mesh; give the input before "
                     "--pyramid, or write --pyramid=3dtiles");
  }
  CheckPyramidOptions(line, request.format);
  // CheckPyramidOptions has already refused a profile for 3D Tiles, so one given here belongs to
  // quantized-mesh.
  if (line.profile == "mercator") {
    request.profile = TmsProfileKind::kWebMercator;
  } else if (!line.profile.empty() && line.profile != "geographic") {
    throw InputError("--profile '" + line.profile +
                     "': use geographic (EPSG:4326, the default) or mercator (EPSG:3857)");
  }
  request.levels = line.levels;
  request.gzip = line.gzip;
  request.quantize = line.quantize;
  request.meshopt = line.meshopt;
  // Megabytes to bytes: 512 becomes 536870912. 0 stays 0 and still means the default.
  request.memoryBytes = line.memory << 20;
  if (line.output.empty()) {
    throw InputError("--pyramid writes a folder of tiles; name it with -o DIR/");
  }
  // Refuses an existing file, and a mesh name such as out.glb without a slash. A new name such as
  // tiles passes as a folder, whereas CheckOutputs would want a mesh extension on it. back()
  // relies on the empty test above.
  if ((fs::exists(line.output) && !fs::is_directory(line.output)) ||
      (line.output.back() != '/' && MeshFormatFromPath(line.output))) {
    throw InputError("-o '" + line.output +
                     "' is a file, and --pyramid writes a folder of tiles; give a folder, e.g. "
                     "-o tiles/");
  }
  // CheckOutputs has the same test but does not run for a pyramid.
  if (line.maxError && !(*line.maxError >= 0.0 && std::isfinite(*line.maxError))) {
    throw InputError(
        "--max-error must be a finite height difference of 0 or more; e.g. --max-error 0.2");
  }
  settings.pyramid = request;
  settings.outputKind = OutputKind::kFolder;
  settings.output = line.output;
  settings.folder = FolderPath(line.output);
}

}  // namespace

Settings CheckedSettings(const CommandLine& line) {
  Settings settings;
  if (!line.pyramid) {
    // The first option given, in this order, is the one named. A number of 0 or an empty text
    // counts as not given.
    const char* option = line.levels > 0         ? "--levels"
                         : line.gzip             ? "--gzip"
                         : !line.profile.empty() ? "--profile"
                         : line.quantize         ? "--quantize"
                         : line.meshopt          ? "--meshopt"
                         : line.memory > 0       ? "--memory"
                                                 : nullptr;
    if (option != nullptr) {
      throw InputError(std::string(option) +
                       " applies to --pyramid; add --pyramid, or leave it out");
    }
    CheckOutputs(line, settings);
  } else {
    CheckPyramid(line, settings);
  }
  CheckGeometry(line, settings);
  CheckReading(line, settings);
  // A bare file name is a file in the current folder, not one for the
  // loader to search its library path for.
  settings.plugin = line.plugin.empty() || line.plugin.find('/') != std::string::npos
                        ? line.plugin
                        : "./" + line.plugin;
  settings.threads = ThreadCount(line.threads);
  settings.batchSize = line.batchSize;
  settings.quiet = line.quiet;
  // Tests stderr, not stdout, because the progress bar and the summary go there; stdout may be
  // redirected without changing them.
  settings.terminal = isatty(STDERR_FILENO) == 1;
  // --quiet wins over --verbose. With neither, the summary appears on a terminal and stays off
  // when stderr goes to a file or a pipe.
  settings.chatty = !line.quiet && (line.verbose || settings.terminal);
  return settings;
}

}  // namespace gridmesh::terrain
