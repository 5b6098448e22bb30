// The options of gridmesh and their help lines.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gridmesh/terrain/light_mesh.h"
#include "gridmesh/terrain/mesh_writers.h"
#include "gridmesh/terrain/simplify.h"
#include "help.h"
#include "settings.h"

namespace gridmesh::terrain {
namespace {

// Edits (insertions, deletions, substitutions) that turn `a` into `b`.
size_t EditDistance(const std::string& a, const std::string& b) {
  // A single row stands in for the whole distance table: after round i, row[j] is the distance
  // from the first i characters of `a` to the first j of `b`. Swapped neighbours count as two
  // edits, so "--scael" is 2 away from "--scale".
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Keeps the value one row up and one column left before row[0] is overwritten for the new
    // round.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      // The candidates are dropping a[i - 1], inserting b[j - 1], and matching or replacing one
      // with the other; an equal pair adds nothing. `above` is read before this assignment because
      // it becomes the next column's diagonal.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1] ? 1 : 0)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The option of `app` nearest to the mistyped `typed`, when one is near
// enough to be what was meant: two edits at most, and fewer than half its
// letters.
std::optional<std::string> NearestOption(const CLI::App& app, const std::string& typed) {
  // Leading dashes are not letters: "--scael" has 5. For a string of dashes alone the search gives
  // npos, which the min turns into the full length, so the count is 0.
  const size_t letters = typed.size() - std::min(typed.find_first_not_of('-'), typed.size());
  std::optional<std::string> nearest;
  // An exclusive limit: 5 letters give min(3, 3) = 3, so two edits pass; 4 letters give 2, so one
  // edit passes; 1 or 2 letters give 1, which no misspelling meets.
  size_t best = std::min<size_t>(3, (letters + 1) / 2);
  for (const CLI::Option* option : app.get_options()) {
    // The names come without dashes while `typed` has them, so they are put back before comparing.
    // The positional INPUT has neither a long nor a short name and is never suggested.
    std::vector<std::string> names;
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    for (const std::string& name : option->get_snames()) names.push_back("-" + name);
    for (const std::string& name : names) {
      const size_t distance = EditDistance(typed, name);
      // Each hit tightens the limit, and the strict comparison lets the option defined first win
      // among equally near ones.
      if (distance < best) {
        best = distance;
        nearest = name;
      }
    }
  }
  return nearest;
}

}  // namespace

// Needs an app whose parse has already failed on leftovers, since remaining() is filled by
// parsing. The first leftover that looks like an option decides the message; others are not
// mentioned.
std::string UnexpectedArgumentsMessage(const CLI::App& app) {
  const std::vector<std::string> extras = app.remaining();
  for (const std::string& extra : extras) {
    // Passes over plain words, such as a second input file, and a lone "-".
    if (extra.size() < 2 || extra[0] != '-') continue;
    // Cuts off an attached value, so "--scael=1,2,3" is compared and reported as "--scael";
    // without '=' the whole argument stays.
    const std::string typed = extra.substr(0, extra.find('='));
    const std::optional<std::string> nearest = NearestOption(app, typed);
    return "unknown option '" + typed + "'" +
           (nearest ? " (did you mean " + *nearest + "?)" : std::string()) +
           "; see gridmesh --help";
  }
  // Reached when no leftover looks like an option; CLI11's own text then lists them.
  return std::string(CLI::ExtrasError(extras).what()) + "; see gridmesh --help";
}

// Binds the options to fields of `line`, which the parser writes through references, so `line` has
// to outlive the parse. The checks here cover ranges and exclusions; pairings that only the help
// states, such as --fit with --base, pass the parser, and CheckedSettings gets the line
// afterwards. Definition order also settles ties in NearestOption.
void DefineOptions(CLI::App& app, CommandLine& line) {
  app.description(kDescription);
  app.footer(HelpFooter());
  app.get_formatter()->column_width(26);
  app.set_version_flag("--version", "gridmesh " GRIDMESH_VERSION_TEXT);
  // A name without dashes makes this positional, and it is not marked required, so a run without a
  // file parses.
  app.add_option("INPUT", line.input,
                 "Heightmap: any GDAL raster (.tif, .asc, .img, .hgt, ...), .png, .pgm, "
                 ".r16/.raw, .f32; none: the default terrain")
      ->type_name("FILE");
  app.add_option("-o,--output", line.output, "Mesh file to write: " + MeshExtensionList())
      ->type_name("FILE");
  app.add_option("--preview", line.preview,
                 "Also write a hillshade picture of the mesh, seen from above (.png)")
      ->type_name("FILE.png");
  // The range is inclusive and is tested only on a value that was given, so leaving the option out
  // keeps the default described in its help.
  app.add_option("--preview-size", line.previewSize,
                 "Longer side of the preview in pixels, the grid scaled down or up (default: "
                 "one pixel per point, at most 1024)")
      ->type_name("N")
      ->check(CLI::Range(1, 65536));
  // type_name() labels the value in the help and checks nothing about its form.
  app.add_option("--scale", line.scale,
                 "Cell size along x, height factor, cell size along z; X, Z > 0 (default: "
                 "the raster's cells in metres and 1, else 1,1,1)")
      ->type_name("X,Y,Z");
  app.add_option("--size", line.size, "Points per row and rows of a headerless .r16/.raw/.f32 file")
      ->type_name("WxD");
  app.add_option("--byte-order", line.byteOrder,
                 "Byte order of .r16/.raw/.f32 samples: little (le, default) or big (be)")
      ->type_name("ORDER");
  app.add_option("--sample-type", line.sampleType,
                 "Samples of a headerless file: u16, s16 or f32 (default: .f32 f32, else u16)")
      ->type_name("TYPE");
  app.add_option("--window", line.window,
                 "Read only this part of a GDAL raster: first column, first row, columns, rows")
      ->type_name("X,Z,W,D");
  app.add_option("--resample", line.resample,
                 "Read a GDAL raster averaged down to W x D points (at most its own)")
      ->type_name("WxD");
  // Excluding by name needs --resample to be defined already, otherwise CLI11 throws while the
  // options are being set up. The exclusion works in both directions.
  app.add_option("--step", line.step,
                 "Read every K-th point of a GDAL raster, each the average of its block")
      ->type_name("K")
      ->check(CLI::Range(1, 1 << 30))
      ->excludes("--resample");
  app.add_option("--z-unit", line.zUnit,
                 "Unit of a GDAL raster's heights: m, ft or us-ft (default: the band's own, "
                 "else metres)")
      ->type_name("UNIT");
  app.add_option("--reproject", line.reproject,
                 "Warp a GDAL raster in degrees while reading it into a projected CRS: utm (the "
                 "UTM zone of its centre) or one such as EPSG:32632")
      ->type_name("CRS");
  app.add_option("--exaggerate", line.exaggerate, "Multiply the heights by K")->type_name("K");
  // The pointer is kept so that --center can exclude this option: both choose which point becomes
  // the mesh's origin.
  auto* origin = app.add_option("--origin", line.origin,
                                "Georeferenced raster: the point in CRS units (Z: metres up, "
                                "default 0) that becomes the mesh's (0,0,0)")
                     ->type_name("X,Y[,Z]");
  app.add_flag("--center", line.center, "The grid's centre at height 0 becomes the mesh's (0,0,0)")
      ->excludes(origin);
  app.add_option("--base", line.base,
                 "Close the mesh (dense or light, not tiles) into a solid: side walls and a flat "
                 "bottom H below the lowest point (mesh units)")
      ->type_name("H");
  app.add_option("--fit", line.fit,
                 "With --base: scale the solid (x, z and heights alike) so that its larger "
                 "horizontal side is W mm; the file's units are then mm, --base's too")
      ->type_name("Wmm");
  app.add_option("--mask", line.mask,
                 "8-bit picture: (W-1)x(D-1), nonzero keeps the quad; or WxD, a quad kept where "
                 "its 4 corners are nonzero")
      ->type_name("FILE");
  app.add_option("--drop-below", line.dropBelow,
                 "Drop quads whose four corners lie below H (input units, before --scale)")
      ->type_name("H");
  app.add_flag("--keep-all-vertices", line.keepAllVertices,
               "Write every grid point, also those that only dropped quads touch (default: "
               "only the vertices of kept triangles)");
  app.add_flag("--flip-z", line.flipZ, "The file's rows run bottom-up: its last row is z = 0");
  app.add_option("--threads", line.threads, "Worker threads (default: one per core)")
      ->type_name("N")
      ->check(CLI::Range(1, 1024));
  app.add_option("--batch-size", line.batchSize,
                 "Grid points per work range handed to a worker (default: automatic)")
      ->type_name("N")
      ->check(CLI::Range(1, 1 << 30));
  // The help refers to the "Plug-in" paragraph of kConventionsHelp, so the search order told there
  // and this text have to change together.
  app.add_option("--plugin", line.plugin,
                 "Path of libgridmesh.so (default: $GRIDMESH_PLUGIN, else found as under "
                 "Plug-in below)")
      ->type_name("FILE");
  app.add_option("--up", line.up,
                 "Vertical axis of the file: y or z (default: the format's, see Outputs)")
      ->type_name("AXIS");
  auto* maxError =
      app.add_option("--max-error", line.maxError,
                     "Light mesh: every kept grid point within E, vertically, of the surface "
                     "(output units, after --scale); with --pyramid, the finest level's bound")
          ->type_name("E");
  // The bounds are spelled as int64_t because 2^40 does not fit a 32-bit int. A count and an error
  // bound exclude each other, as each alone determines how far the mesh is simplified.
  app.add_option("--max-triangles", line.maxTriangles,
                 "Light mesh of at most N triangles, the smallest error bound that allows")
      ->type_name("N")
      ->check(CLI::Range(int64_t{1}, int64_t{1} << 40))
      ->excludes(maxError);
  // N counts points, one more than the quads along a side: 2 points make the smallest tile, a
  // single quad, and the upper limit adds 1 to the quad limit for the same reason.
  app.add_option("--tile", line.tile,
                 "Cut the mesh into tiles of N x N points sharing their edges: a node per tile "
                 "in one .glb, or with -o DIR/ one .glb per tile and tiles.json")
      ->type_name("N")
      ->check(CLI::Range(2, kMaxTileQuads + 1));
  // The value is optional: "--pyramid -o tiles/" gives none. A plain word right after the option
  // is taken as the format, so an input file belongs before it or after another option.
  app.add_option("--pyramid", line.pyramid,
                 "Write a level-of-detail pyramid into the folder -o DIR/: 3dtiles (default; "
                 "tileset.json and GLB tiles) or quantized-mesh (Cesium terrain, layer.json)")
      ->type_name("[FORMAT]")
      ->expected(0, 1);
  app.add_option("--levels", line.levels,
                 "Pyramid levels, level 0 the root (default: as many as make the finest "
                 "cell no larger than the DEM's)")
      ->type_name("N")
      ->check(CLI::Range(1, 25));
  app.add_option("--profile", line.profile,
                 "Tiling of a quantized-mesh pyramid: geographic (EPSG:4326, default) or "
                 "mercator (EPSG:3857)")
      ->type_name("NAME");
  app.add_flag("--gzip", line.gzip,
               "Quantized-mesh pyramid: every .terrain file gzip-compressed (serve them with "
               "Content-Encoding: gzip)");
  app.add_flag("--quantize", line.quantize,
               "3D Tiles pyramid: positions, normals and texture coordinates in 16 bits "
               "(KHR_mesh_quantization), on a grid shared by each level's tiles");
  app.add_flag("--meshopt", line.meshopt,
               "3D Tiles pyramid: every tile's parts compressed with meshopt "
               "(EXT_meshopt_compression; readers must decode it)");
  app.add_option("--memory", line.memory,
                 "Quantized-mesh pyramid: the memory one part of the build may take, in MB "
                 "(default 2048); a DEM whose finest level needs more is read and built window "
                 "by window")
      ->type_name("MB")
      ->check(CLI::Range(int64_t{16}, int64_t{1} << 30));
  app.add_flag("-q,--quiet", line.quiet, "No progress bar and no summary");
  app.add_flag("-v,--verbose", line.verbose,
               "The summary on stderr even when it is not a terminal");
}

}  // namespace gridmesh::terrain
