#include "run.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "gridmesh/runtime.h"
#include "gridmesh/terrain/default_terrain.h"
#include "gridmesh/terrain/height_field.h"
#include "gridmesh/terrain/inputs.h"
#include "gridmesh/terrain/light_mesh.h"
#include "gridmesh/terrain/mesh_writers.h"
#include "gridmesh/terrain/output_file.h"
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

}  // namespace

Input ReadInput(const Settings& settings, const ParallelLoop& loop) {
  const Stopwatch clock;
  Input input;
  HeightField& field = input.field;
  if (settings.input.empty()) {
    field = MakeDefaultTerrain(kDefaultTerrainSize, loop);
    input.description = "default terrain";
  } else {
    InputOptions read = settings.read;
    read.loop = loop;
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
};

// True proportions for georeferenced rasters, metres along every axis,
// unless --scale says otherwise; refused when the mesh would not fit floats.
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
  p.range = HeightRange(field, loop);
  CheckScaleFits(field, p.range, p.sx, p.sy, p.sz, settings.base.value_or(0.0f));
  p.scale = {static_cast<float>(p.sx), static_cast<float>(p.sy), static_cast<float>(p.sz)};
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
  LightSummary light;  // the light mesh's summary and warnings
  int32_t previewWidth = 0;
  int32_t previewHeight = 0;
};

// The mesh (light, or dense with its base) and the preview, each complete
// before either takes its name.
Written WriteOutputs(rt::Runtime& runtime, const ParallelLoop& loop, const Settings& settings,
                     const HeightField& field, GridMeshFloat3 scale, const Job& job,
                     Outputs& outputs, ProgressBar& bar) {
  Written written;
  const MeshView view = ViewOf(field, job.mesh);
  constexpr int64_t kSteps = 1000;
  const bool toFolder = settings.outputKind == OutputKind::kFolder;
  SolidBase base;
  if (settings.light.Requested() && (outputs.mesh || toFolder)) {
    const LightOutput output{outputs.mesh.get(), settings.format, settings.up,
                             outputs.folder.get()};
    written.light = WriteLightMesh(runtime, loop, field, scale, settings.light, output);
  } else if (outputs.mesh) {
    MeshData data = MeshOf(view, settings.up);
    if (settings.base) {
      base = MakeSolidBase(data.parts[0], LowestY(data.parts[0]) - *settings.base);
      data.parts.push_back(base.Part());
      data.description += ", closed solid";
    }
    data.loop = loop;
    const bool preview = outputs.preview != nullptr;
    data.progress = [&bar, preview](double done) {
      const double share = preview ? 0.9 * done : done;
      bar.Update(kSteps + static_cast<int64_t>(share * kSteps), 2 * kSteps);
    };
    WriteMesh(*settings.format, data, outputs.mesh->stream());
  }
  if (outputs.preview) {
    const RgbaImage picture = RenderHillshade(view, settings.previewSize);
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
               settings.scale ? " (--scale)" : "");
  if (job.ran) {
    std::fprintf(stderr, "gridmesh: %lld vertices, %lld of %lld triangles kept\n",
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

  const Input input = ReadInput(settings, loop);
  const Proportions proportions = GeoreferenceScale(settings, input.field, loop);
  Outputs outputs = ClaimOutputs(settings);
  ProgressBar bar(!settings.quiet && settings.terminal);
  const Job job = MeshGrid(runtime, loop, settings, input.field, proportions.scale,
                           outputs.preview != nullptr, bar);
  if (job.error) {
    bar.Clear();
    PrintError("the job failed: " + job.error->typeName + ": " + job.error->message);
    return kExitJobFailed;
  }
  const Written written =
      WriteOutputs(runtime, loop, settings, input.field, proportions.scale, job, outputs, bar);
  if (!settings.quiet) {
    for (const std::string& warning : written.light.warnings) PrintWarning(warning);
  }
  if (settings.chatty) PrintSummary(settings, input, proportions, job, written);
  return 0;
}

}  // namespace gridmesh::terrain
