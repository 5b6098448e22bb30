#include "run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gridmesh/runtime.h"
#include "gridmesh/terrain/default_terrain.h"
#include "gridmesh/terrain/height_field.h"
#include "gridmesh/terrain/inputs.h"
#include "gridmesh/terrain/light_mesh.h"
#include "gridmesh/terrain/mesh_writers.h"
#include "gridmesh/terrain/output_file.h"
#include "gridmesh/terrain/placement.h"
#include "gridmesh/terrain/prepared_buffer.h"
#include "gridmesh/terrain/preview.h"
#include "gridmesh/terrain/solid.h"
#include "gridmesh/terrain/text.h"
#include "messages.h"
#include "progress.h"

namespace gridmesh::terrain {
namespace {

namespace fs = std::filesystem;
namespace rt = gridmesh::runtime;
std::string Megabytes(uintmax_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

}  // namespace

// The part of the progress bar that reading a file fills.
constexpr double kReadShare = 0.25;

// The heights, with the mask, the row order and --drop-below applied.
Input ReadInput(const Settings& settings, const ParallelLoop& loop, ProgressBar& bar) {
  const Stopwatch clock;
  Input input;
  HeightField& field = input.field;
  if (settings.input.empty()) {
    field = MakeDefaultTerrain(kDefaultTerrainSize, loop);
    input.description = "default terrain";
  } else {
    InputOptions read = settings.read;
    read.loop = loop;
    bar.Span(0.0, kReadShare);
    read.progress = [&bar](double fraction) {
      bar.Update(static_cast<int64_t>(fraction * 1000.0), 1000);
    };
    field = LoadHeightField(settings.input, read);
    input.description = Quoted(settings.input);
  }
  CheckGridSize(field.width, field.depth, input.description);
  if (!settings.mask.empty()) ApplyMaskImage(field, ReadGrayImage(settings.mask), settings.mask);
  if (settings.flipZ) {
    // A raster with a geotransform is already turned north-up: flipping it
    // again would mirror the terrain.
    if (field.georeference) {
      throw InputError("--flip-z: " + input.description +
                       " is georeferenced, so its rows are already turned north-up and flipping "
                       "them would mirror the terrain; leave out --flip-z");
    }
    FlipRows(field);
  }
  if (settings.dropBelow) DropQuadsBelow(field, *settings.dropBelow);
  input.seconds = clock.Seconds();
  bar.Span(settings.input.empty() ? 0.0 : kReadShare, 1.0);
  bar.Clear();  // the warnings start their own lines
  if (!settings.quiet) {
    for (const std::string& warning : field.warnings) {
      PrintWarning(warning);
    }
  }
  return input;
}

namespace {

// What one unit of the grid measures along each axis.
struct Proportions {
  double sx = 1.0, sy = 1.0, sz = 1.0;
  GridMeshFloat3 scale{1, 1, 1};  // the job's
  std::pair<float, float> range;  // of the heights
  Placement placement;            // the local origin, and where the mesh lies
};

// Columns and rows of cells that the kept quads span: {0, 0} with none kept.
std::pair<int32_t, int32_t> KeptCells(const HeightField& field) {
  if (field.quadMask.empty()) return {field.width - 1, field.depth - 1};
  int32_t x0 = field.width, x1 = 0, z0 = field.depth, z1 = 0;
  for (int32_t z = 0; z + 1 < field.depth; ++z) {
    for (int32_t x = 0; x + 1 < field.width; ++x) {
      if (field.quadMask[static_cast<size_t>(z) * (field.width - 1) + x] == 0) continue;
      x0 = std::min(x0, x);
      x1 = std::max(x1, x + 1);
      z0 = std::min(z0, z);
      z1 = std::max(z1, z + 1);
    }
  }
  return x1 > x0 ? std::pair{x1 - x0, z1 - z0} : std::pair{0, 0};
}

// True proportions for georeferenced rasters, metres along every axis,
// unless --scale says otherwise; with --fit, all three scaled so that the
// kept area's larger side is the width asked; refused when the mesh would
// not fit floats. With them, the local origin the positions are offset to.
Proportions GeoreferenceScale(const Settings& settings, const HeightField& field,
                              const ParallelLoop& loop) {
  Proportions p;
  if (settings.scale) {
    p.sx = settings.scale->x;
    p.sy = settings.scale->y;
    p.sz = settings.scale->z;
  } else if (field.georeference) {
    p.sx = field.georeference->cellX;
    p.sz = field.georeference->cellZ;
  }
  if (settings.exaggerate) p.sy *= *settings.exaggerate;
  if (settings.fit) {
    const auto [columns, rows] = KeptCells(field);
    const double side = std::max(columns * p.sx, rows * p.sz);
    if (!(side > 0.0)) {
      throw InputError(
          "--fit: the solid has no width to scale (no quad is kept, or the grid is "
          "one point wide or deep); leave out --fit");
    }
    const double factor = *settings.fit / side;
    p.sx *= factor;
    p.sy *= factor;
    p.sz *= factor;
  }
  p.range = HeightRange(field, loop);
  CheckScaleFits(field, p.range, p.sx, p.sy, p.sz, settings.base.value_or(0.0f));
  p.scale = {static_cast<float>(p.sx), static_cast<float>(p.sy), static_cast<float>(p.sz)};
  p.placement = PlaceMesh(field, p.scale, settings.origin, {p.sx, p.sy, p.sz});
  return p;
}

// The output names, claimed before the job so that a folder that takes no
// file fails first.
struct Outputs {
  std::unique_ptr<OutputFile> mesh;
  std::unique_ptr<OutputFolder> folder;
  std::unique_ptr<OutputFile> preview;
};

Outputs ClaimOutputs(const Settings& settings) {
  Outputs outputs;
  if (settings.outputKind == OutputKind::kFile) {
    outputs.mesh = std::make_unique<OutputFile>(settings.output);
  }
  if (settings.outputKind == OutputKind::kFolder) {
    CheckTileFolder(settings.folder);
    outputs.folder = std::make_unique<OutputFolder>(settings.folder);
  }
  if (!settings.preview.empty()) outputs.preview = std::make_unique<OutputFile>(settings.preview);
  return outputs;
}

struct Job {
  bool ran = false;  // the whole grid's job; a light mesh alone runs its own jobs
  rt::Mesh mesh;
  std::optional<rt::Error> error;
  double prepareSeconds = 0.0;
  double seconds = 0.0;
};

// The whole grid's job, needed by the dense mesh and the preview. Its clock
// starts with the workers started and the buffers in place.
Job MeshGrid(rt::Runtime& runtime, const ParallelLoop& loop, const Settings& settings,
             const HeightField& field, GridMeshFloat3 scale, bool preview, ProgressBar& bar) {
  Job job;
  job.ran = !settings.light.Requested() || preview;
  if (!job.ran) return job;
  rt::RunOptions runOptions;
  runOptions.threads = settings.threads;
  runOptions.batchSize = settings.batchSize;
  // The bar's first half is the job, the second writing the files.
  runOptions.progress = [&bar](int64_t completed, int64_t total) {
    bar.Update(completed, 2 * total);
  };
  std::vector<uint8_t> mask01;  // the job reads bit 0
  mask01.reserve(field.quadMask.size());
  for (const uint8_t m : field.quadMask) mask01.push_back(m != 0 ? 1 : 0);

  const Stopwatch prepareClock;
  {
    const std::vector<float> warm(4, 0.0f);
    runtime.Build({warm, {}, 2, 2, {1, 1, 1}}, job.mesh, runOptions);
  }
  const auto pointCount = static_cast<size_t>(field.width) * static_cast<size_t>(field.depth);
  const size_t quadCount =
      static_cast<size_t>(field.width - 1) * static_cast<size_t>(field.depth - 1);
  PrepareBuffer(job.mesh.vertices, pointCount, loop);
  PrepareBuffer(job.mesh.uvs, pointCount, loop);
  PrepareBuffer(job.mesh.normals, pointCount, loop);
  PrepareBuffer(job.mesh.triangles, 6 * quadCount, loop);
  job.prepareSeconds = prepareClock.Seconds();
  const Stopwatch clock;
  job.error =
      runtime.Build({field.heights, mask01, field.width, field.depth, scale}, job.mesh, runOptions);
  job.seconds = clock.Seconds();
  return job;
}

MeshView ViewOf(const HeightField& field, const rt::Mesh& mesh) {
  return {field.width, field.depth, mesh.vertices, mesh.uvs, mesh.normals, mesh.triangles};
}

struct Written {
  LightSummary light;   // the light mesh's summary and warnings
  size_t vertices = 0;  // of the dense surface
  int32_t previewWidth = 0;
  int32_t previewHeight = 0;
};

// The mesh (light, or dense with its base) and the preview, each complete
// before either takes its name.
Written WriteOutputs(rt::Runtime& runtime, const ParallelLoop& loop, const Settings& settings,
                     const HeightField& field, const Proportions& p, const Job& job,
                     Outputs& outputs, ProgressBar& bar) {
  Written written;
  const MeshView view = ViewOf(field, job.mesh);
  constexpr int64_t kSteps = 1000;
  const bool toFolder = settings.outputKind == OutputKind::kFolder;
  if (settings.light.Requested() && (outputs.mesh || toFolder)) {
    LightOutput output{outputs.mesh.get(),   settings.format, settings.up,
                       outputs.folder.get(), p.placement,     {}};
    SolidBase base;
    if (settings.base) {
      output.addParts = [&](const TileMesh& surface, MeshData& data) {
        const float floorY = LowestY(data.parts[0]) - *settings.base;
        base = MakeLightSolidBase(field, surface, {p.scale, kLightTileQuads, floorY, loop});
        data.parts.push_back(base.Part());
        data.description += ", closed solid";
      };
    }
    written.light = WriteLightMesh(runtime, loop, field, p.scale, settings.light, output);
  } else if (outputs.mesh) {
    MeshData data = MeshOf(view, {settings.up, settings.base, settings.keepAllVertices, loop});
    data.placement = p.placement;
    written.vertices = data.parts[0].vertices.size();
    const bool preview = outputs.preview != nullptr;
    data.progress = [&bar, preview](double done) {
      const double share = preview ? 0.9 * done : done;
      bar.Update(kSteps + static_cast<int64_t>(share * kSteps), 2 * kSteps);
    };
    WriteMesh(*settings.format, data, outputs.mesh->stream());
  }
  if (outputs.preview) {
    const RgbaImage picture = RenderHillshade(view, settings.previewSize, settings.previewFit);
    WritePng(picture, outputs.preview->stream());
    written.previewWidth = picture.width;
    written.previewHeight = picture.height;
  }
  bar.Update(1, 1);
  // Every output complete and checked before any takes its name.
  CommitAll(outputs.mesh.get(), outputs.folder.get(), outputs.preview.get());
  bar.Clear();
  return written;
}

void PrintSummary(const Settings& settings, const Input& input, const Proportions& p,
                  const Job& job, const Written& written) {
  const HeightField& field = input.field;
  const int64_t points = int64_t{field.width} * field.depth;
  const int64_t quads = int64_t{field.width - 1} * (field.depth - 1);
  std::fprintf(stderr, "gridmesh: %s, %d x %d points (%s)\n",
               EscapedLine(input.description).c_str(), field.width, field.depth,
               field.format.empty() ? "built in" : field.format.c_str());
  std::fprintf(stderr, "gridmesh: heights read in %.3f s\n", input.seconds);
  const auto [lo, hi] = p.range;
  if (field.georeference) {
    const Georeference& g = *field.georeference;
    std::fprintf(stderr, "gridmesh: CRS %s, cell %.6g x %.6g m%s, heights %.6g to %.6g m\n",
                 g.crs.c_str(), g.cellX, g.cellZ, g.geographic ? " (at the centre latitude)" : "",
                 lo, hi);
  } else {
    std::fprintf(stderr, "gridmesh: heights %.6g to %.6g (no units)\n", lo, hi);
  }
  std::fprintf(stderr, "gridmesh: scale %.6g,%.6g,%.6g%s\n", p.sx, p.sy, p.sz,
               settings.fit     ? " (--fit)"
               : settings.scale ? " (--scale)"
                                : "");
  const Placement& place = p.placement;
  if (place.georeferenced) {
    std::fprintf(stderr, "gridmesh: local (0,0,0) at %.12g,%.12g,%.12g in the CRS\n",
                 place.origin[0], place.origin[1], place.origin[2]);
  }
  if (place.Shifts()) {
    std::fprintf(stderr, "gridmesh: %.9g,%.9g,%.9g subtracted from every position\n",
                 static_cast<double>(place.offset.x), static_cast<double>(place.offset.y),
                 static_cast<double>(place.offset.z));
  }
  if (job.ran) {
    // The dense mesh written: the vertices it holds; else the job's.
    std::fprintf(stderr, "gridmesh: %lld of %lld vertices, %lld of %lld triangles kept\n",
                 static_cast<long long>(written.vertices > 0 ? int64_t(written.vertices) : points),
                 static_cast<long long>(points),
                 static_cast<long long>(CountKeptTriangles(ViewOf(field, job.mesh))),
                 static_cast<long long>(2 * quads));
    std::fprintf(stderr,
                 "gridmesh: job on %d threads in %.3f s, %.1f M points/s (the job alone; its "
                 "buffers prepared in %.3f s before)\n",
                 settings.threads, job.seconds,
                 job.seconds > 0 ? static_cast<double>(points) / job.seconds / 1e6 : 0.0,
                 job.prepareSeconds);
  }
  for (const std::string& line : written.light.lines) {
    std::fprintf(stderr, "gridmesh: %s\n", EscapedLine(line).c_str());
  }
  if (settings.format) {
    std::fprintf(stderr, "gridmesh: wrote %s (%s, %s)\n", EscapedLine(settings.output).c_str(),
                 MeshFormatName(*settings.format),
                 Megabytes(fs::file_size(settings.output)).c_str());
  }
  if (!settings.preview.empty()) {
    std::fprintf(stderr, "gridmesh: wrote %s (preview, %d x %d)\n",
                 EscapedLine(settings.preview).c_str(), written.previewWidth,
                 written.previewHeight);
  }
}

}  // namespace

int Run(const Settings& settings) {
  // The runtime's workers read the input and scan the heights too; every
  // parallel step goes through this one loop, so --threads bounds them all.
  const auto plugin =
      rt::Plugin::Load(settings.plugin.empty() ? rt::FindPlugin() : fs::path(settings.plugin));
  rt::Runtime runtime(plugin);
  const ParallelLoop loop = ParallelLoop::OnRuntime(runtime, settings.threads);
  if (settings.pyramid) return RunPyramid(settings, runtime, loop);

  ProgressBar bar(!settings.quiet && settings.terminal);
  const Input input = ReadInput(settings, loop, bar);
  const Proportions proportions = GeoreferenceScale(settings, input.field, loop);
  Outputs outputs = ClaimOutputs(settings);
  const Job job = MeshGrid(runtime, loop, settings, input.field, proportions.scale,
                           outputs.preview != nullptr, bar);
  if (job.error) {
    bar.Clear();
    PrintError("the job failed: " + job.error->typeName + ": " + job.error->message);
    return kExitJobFailed;
  }
  const Written written =
      WriteOutputs(runtime, loop, settings, input.field, proportions, job, outputs, bar);
  if (!settings.quiet) {
    for (const std::string& warning : written.light.warnings) PrintWarning(warning);
  }
  if (settings.chatty) PrintSummary(settings, input, proportions, job, written);
  return 0;
}

}  // namespace gridmesh::terrain
