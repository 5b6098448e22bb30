// Builds a 3 x 2 grid with the installed runtime and plug-in and checks its triangles.
#include <gridmesh/runtime.h>

#include <cstdio>
#include <vector>

int main() {
  namespace rt = gridmesh::runtime;
  try {
    rt::Runtime runtime(rt::Plugin::Load(CONSUMER_PLUGIN));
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
