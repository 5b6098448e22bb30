// gridmesh DEM --pyramid -o DIR/: the DEM read, its pyramid written, one
// summary line.
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include "gridmesh/terrain/dem_source.h"
#include "gridmesh/terrain/pyramid.h"
#include "gridmesh/terrain/text.h"
#include "gridmesh/terrain/tile_folder.h"
#include "gridmesh/terrain/tileset.h"
#include "messages.h"
#include "progress.h"
#include "run.h"

namespace gridmesh::terrain {

namespace {

// The quantized-mesh pyramid stands on longitude and latitude, which a DEM
// without a georeference does not have.
GeographicExtent QuantizedMeshExtent(const HeightField& field, const std::string& description) {
  // A georeference can exist without a geotransform, so both are tested before the extent is
  // computed from it.
  if (!field.georeference || !field.georeference->geoTransform) {
    throw InputError(description +
                     " has no georeference, and a quantized-mesh pyramid needs a DEM in "
                     "longitude and latitude; give a georeferenced DEM, or use --pyramid 3dtiles");
  }
  return ExtentOfGeoTransform(field.georeference->geoTransform->data(), field.width, field.depth);
}

// --scale for a grid of its own; a DEM placed on the ellipsoid is in metres.
GridMeshFloat3 TilesetScale(const Settings& settings, const HeightField& field,
                            const std::string& description) {
  const std::optional<Georeference>& g = field.georeference;
  // Placement takes both a geotransform and a CRS definition; with only one of them, --scale is
  // still accepted.
  const bool placed = g && g->geoTransform && !g->crsDefinition.empty();
  if (placed && settings.scale) {
    throw InputError("--scale: " + description +
                     " is placed on the WGS 84 ellipsoid in metres, so --scale does not apply; "
                     "leave it out");
  }
  if (settings.scale) return *settings.scale;
  // Heights keep a factor of 1 while the cell size stretches the other axes: cells of 30 by 30
  // give {30, 1, 30}.
  if (g) return {static_cast<float>(g->cellX), 1.0f, static_cast<float>(g->cellZ)};
  return {1.0f, 1.0f, 1.0f};
}

// The options of each format from the settings.
PyramidOptions QuantizedOptions(const Settings& settings) {
  const PyramidRequest& request = *settings.pyramid;
  PyramidOptions options;
  options.levels = request.levels;
  options.maxError = settings.light.maxError;
  options.profile = request.profile;
  options.gzip = request.gzip;
  options.memoryBytes = request.memoryBytes;
  return options;
}

TilesetOptions TilesOptions(const Settings& settings, const HeightField& field,
                            const std::string& description) {
  const PyramidRequest& request = *settings.pyramid;
  TilesetOptions options;
  options.levels = request.levels;
  options.maxError = settings.light.maxError;
  // Can throw over --scale, so the options have to be built before any tile is written.
  options.scale = TilesetScale(settings, field, description);
  options.quantize = request.quantize;
  options.meshopt = request.meshopt;
  options.implicit = request.implicit;
  options.subtreeLevels = request.subtreeLevels;
  options.memoryBytes = request.memoryBytes;
  return options;
}

}  // namespace

// Runs by one of two routes: a DEM file is opened as a source that the pyramid writer reads from,
// while the default terrain or a flipped DEM is loaded whole through ReadInput. Both end in the
// same summary. Failures leave as exceptions, so a return means success. The settings must hold a
// pyramid request, since it is dereferenced unchecked.
int RunPyramid(const Settings& settings, gridmesh::runtime::Runtime& runtime,
               const ParallelLoop& loop) {
  const PyramidRequest& request = *settings.pyramid;
  CheckTileFolder(settings.folder);  // before a long read
  ProgressBar bar(!settings.quiet && settings.terminal);
  // Holds the bar by reference, so the bar must outlive the options that carry this callback.
  const auto progress = [&bar](int64_t written, int64_t total) { bar.Update(written, total); };
  PyramidSummary summary;
  const bool qmesh = request.format == PyramidFormat::kQuantizedMesh;
  Stopwatch clock;
  // An empty input name means the built-in terrain, and flipping is done by ReadInput on a whole
  // field, so neither can take the source route.
  if (!settings.input.empty() && !settings.flipZ) {
    // Opened, not read: the pyramid reads the DEM window by window when it
    // does not fit the memory allowed.
    InputOptions read = settings.read;
    read.loop = loop;
    read.onEllipsoid = true;
    const std::unique_ptr<DemSource> source = OpenDem(settings.input, read);
    const HeightField& header = source->header();
    const std::string description = Quoted(settings.input);
    if (!settings.quiet) {
      for (const std::string& warning : header.warnings) PrintWarning(warning);
    }
    if (qmesh) {
      // Called only for its exception: the result is dropped because WritePyramid takes the source
      // itself here, and a DEM without a geotransform is refused before writing starts.
      QuantizedMeshExtent(header, description);
      PyramidOptions options = QuantizedOptions(settings);
      options.progress = progress;
      options.loop = loop;
      summary = WritePyramid(runtime, *source, options, settings.folder);
    } else {
      TilesetOptions options = TilesOptions(settings, header, description);
      options.progress = progress;
      options.loop = loop;
      summary = WriteTileset(runtime, *source, options, settings.folder);
    }
    // The warnings need a line of their own, so the bar goes first. The second Clear below then
    // does nothing, as the bar is no longer shown.
    bar.Clear();
    if (!settings.quiet) {
      // Read only after the pyramid is written, unlike the header's warnings, which are printed
      // before the work begins.
      for (const std::string& warning : source->lateWarnings) PrintWarning(warning);
    }
  } else {
    // Prints the field's warnings itself and leaves the bar's span set for the writing: from a
    // quarter to full after a file, from zero for the built-in terrain.
    Input input = ReadInput(settings, loop, bar);
    // Restarted so that the summary times the pyramid without the read. On the other route the
    // clock also covers opening the DEM, whose reading is part of the writing.
    clock = Stopwatch();
    if (qmesh) {
      const GeographicExtent extent = QuantizedMeshExtent(input.field, input.description);
      PyramidOptions options = QuantizedOptions(settings);
      options.progress = progress;
      options.loop = loop;
      summary = WritePyramid(runtime, input.field, extent, options, settings.folder);
    } else {
      TilesetOptions options = TilesOptions(settings, input.field, input.description);
      options.progress = progress;
      options.loop = loop;
      // The field is moved from here, so the options that depend on it are built beforehand and
      // nothing below may use it.
      summary = WriteTileset(runtime, std::move(input.field), options, settings.folder);
    }
  }
  bar.Clear();
  if (settings.chatty) {
    // Megabytes are decimal: 2500000 bytes print as 2.5 MB. The output name is escaped to keep the
    // summary on one line.
    std::fprintf(
        stderr, "gridmesh: wrote %s (%s pyramid: %d level%s, %lld tile%s, %.1f MB) in %.3f s\n",
        EscapedLine(settings.output).c_str(), qmesh ? "quantized-mesh-1.0" : "3D Tiles 1.1",
        summary.levels, summary.levels == 1 ? "" : "s", static_cast<long long>(summary.tiles),
        summary.tiles == 1 ? "" : "s", static_cast<double>(summary.bytes) / 1e6, clock.Seconds());
  }
  return 0;
}

}  // namespace gridmesh::terrain
