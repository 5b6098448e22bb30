/*
 * Builds the help texts that surround the option list. The format sections are generated from the
 * tables of input and output formats, so a new table entry shows up without an edit here, while
 * the conventions are fixed text wrapped by hand. HelpFooter joins the sections in reading order,
 * and each generated section ends with a blank line to separate it from the next.
 */
#include "help.h"

#include <cstdio>
#include <string>

#include "gridmesh/terrain/inputs.h"
#include "gridmesh/terrain/light_mesh.h"
#include "gridmesh/terrain/mesh_writers.h"

namespace gridmesh::terrain {

// The version macro has to be a string literal, as it is joined to its neighbours at compile time.
// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be local to this file.
const char* const kDescription =
    "gridmesh " GRIDMESH_VERSION_TEXT
    ": turns a heightmap into a triangle mesh with the gridmesh plug-in, and\n"
    "optionally a hillshade preview picture of it. With no INPUT it meshes an embedded\n"
    "1025 x 1025 fractal terrain (heights 0 to 160 in cell units).\n";

namespace {

// `text` after `lead`, wrapped at 86 columns, continued lines indented by `indent`.
std::string Wrapped(const std::string& lead, const std::string& text, size_t indent) {
  // The width includes the lead and the indent. `column` counts bytes, which equals screen columns
  // for ASCII text.
  constexpr size_t kWidth = 86;
  std::string out = lead;
  size_t column = lead.size();
  bool lineStart = true;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    // The 1 is the space before the word: at column 80 a word of 5 letters ends at 86 and fits,
    // while one of 6 moves to the next line. A word too long for any line is written whole, since
    // the first word on a line is never wrapped.
    if (!lineStart && column + 1 + word.size() > kWidth) {
      out += '\n';
      out.append(indent, ' ');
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
    // Steps over the space; after the last word this lies past the end and stops the loop. Empty
    // text yields the lead and a newline.
    at = end + 1;
  }
  return out + "\n";
}

// The input formats' lines of --help, from the format table.
std::string InputsHelp() {
  std::string text =
      "Inputs (PNG and PGM by content, headerless files by extension, the rest GDAL):\n";
  for (const InputFormatInfo& f : InputFormats()) {
    // An empty extension string marks an entry without extensions of its own, which is listed as
    // "others". The leads differ in length, so continued lines use a fixed indent of 6.
    text += Wrapped("  " + std::string(*f.extensions ? f.extensions : "others") + ": ", f.help, 6);
  }
  text +=
      "  Georeferenced rasters come out in true proportions: the cell size is the\n"
      "  geotransform's, in metres (a geographic CRS converted at the raster's centre\n"
      "  latitude on WGS 84); --scale overrides it, --exaggerate K multiplies heights.\n"
      "  Their .glb files and tiles.json record the CRS and the CRS point of the mesh's\n"
      "  (0,0,0) (asset.extras): grid point (0,0), or --origin X,Y[,Z] or --center.\n"
      "  Formats without units keep --scale's 1,1,1: give the height range as its Y.\n"
      "  No data is filled from the valid heights around it for the normals, and every\n"
      "  quad that touches it is dropped.\n\n";
  return text;
}

// The output formats' lines of --help, from the format table.
std::string OutputsHelp() {
  std::string text = "Outputs (chosen by extension):\n";
  for (const MeshFormatInfo& f : MeshFormats()) {
    char lead[16];
    // Two spaces, a field of five and one space make 8 columns for extensions of up to five
    // characters, matching the indent of 8 passed to Wrapped, so ".glb" and its continued lines
    // align. A longer extension shifts its line, and snprintf cuts the lead at 15 characters.
    std::snprintf(lead, sizeof lead, "  %-5s ", f.extension);
    text += Wrapped(
        lead, std::string(f.help) + "; " + (f.up == UpAxis::kY ? "y" : "z") + " up by default", 8);
  }
  text +=
      "  Dropped quads are left out of the files, and so are the vertices that only they\n"
      "  touch: the rest keep their grid order and bits (--keep-all-vertices keeps all).\n\n";
  return text;
}

// A raw string, so line breaks and spaces are printed as they stand. The winding can be checked by
// hand: for a = (0,0,0), d = (1,0,1), b = (1,0,0), the cross product of d - a and b - a is
// (0,1,0), which points up. The z-up form (x, -z, y) is a rotation, not a mirror image, so it
// keeps that winding.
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
GDAL: loaded only to read a GDAL raster or place one on the ellipsoid, from
$GRIDMESH_GDAL_MODULE, else libgridmesh_gdal.so beside the executable, in ../lib beside
it or beside the plug-in.

Examples:
  gridmesh -o terrain.glb --preview terrain.png
  gridmesh N46E008.hgt -o alps.glb
  gridmesh dem.tif --resample 2049x2049 -o dem.glb
  gridmesh dem.tif --base 50 -o print.stl
  gridmesh dem.png --scale 1,120,1 --drop-below 0.05 -o island.obj
  gridmesh dem.tif --pyramid -o tiles/ && gridmesh view tiles/
  gridmesh dem4326.tif --pyramid --implicit --levels 12 -o tiles/
  gridmesh dem4326.tif --pyramid quantized-mesh -o terrain/)";

}  // namespace

// The leading std::string lets the plain character arrays be appended with +. DefineOptions calls
// this on each run, even when no help is asked for.
std::string HelpFooter() {
  return InputsHelp() + OutputsHelp() + kConventionsHelp + kLightHelp;
}

}  // namespace gridmesh::terrain
