// Finds the installed plug-in as any consumer would, with FindPlugin() and no path, then builds
// a 3 x 2 grid with it and the installed runtime and checks its triangles.
#include <gridmesh/runtime.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

int main() {
  namespace rt = gridmesh::runtime;
  try {
    const std::filesystem::path plugin = rt::FindPlugin();
    std::error_code ec;
    if (!std::filesystem::equivalent(plugin, CONSUMER_EXPECTED_PLUGIN, ec)) {
      std::fprintf(stderr, "FindPlugin() found %s, not the package's plug-in %s\n",
                   plugin.string().c_str(), CONSUMER_EXPECTED_PLUGIN);
      return 1;
    }
    rt::Runtime runtime(rt::Plugin::Load(plugin));
    const std::vector<float> heights = {0, 1, 2, 3, 4, 5};
    rt::Mesh mesh;
    if (auto error = runtime.Build({heights, {}, 3, 2, {1, 1, 1}}, mesh)) {
      std::fprintf(stderr, "job failed: %s: %s\n", error->typeName.c_str(), error->message.c_str());
      return 1;
    }
    const std::vector<int32_t> expected = {0, 4, 1, 0, 3, 4, 1, 5, 2, 1, 4, 5};
    if (mesh.triangles != expected) {
      std::fprintf(stderr, "unexpected triangles\n");
      return 1;
    }
  } catch (const rt::LoadError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  std::puts("consumer: ok");
  return 0;
}
