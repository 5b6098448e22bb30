/*
 * Decodes tiles by running a Node script through the shell and reading back its JSON, and tests
 * horizon points with Cesium's occlusion formula. Occluded works in space scaled so that the
 * ellipsoid is the unit sphere; ExpectHorizonPointHidesLast scales the vertices into that space
 * itself, but takes its point already scaled. Failures go to GoogleTest, so call these from a
 * running test.
 */
#include "quantized_mesh_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

#include "gridmesh/terrain/quantized_mesh.h"

namespace gridmesh::terrain::testing {

namespace fs = std::filesystem;
using nlohmann::json;

nlohmann::json DecodeTiles(const fs::path& folder) {
  const std::string node = GRIDMESH_NODE;
  if (node.empty() || !fs::exists(GRIDMESH_QMESH_DECODER_MODULE)) {
    ADD_FAILURE() << "Node.js or @here/quantized-mesh-decoder is missing; install nodejs, run "
                     "npm ci --prefix tools/node and configure again";
    return {};
  }
  // Beside the folder, not in it: a/tiles gives a/tiles.decoded.json.
  const fs::path report = folder.parent_path() / (folder.filename().string() + ".decoded.json");
  const std::string command = "'" + node + "' '" + GRIDMESH_QMESH_DECODE_SCRIPT + "' '" +
                              folder.string() + "' > '" + report.string() + "'";
  const int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << command;
  std::ifstream in(report);
  // With exceptions off, an empty or broken report gives a discarded value, which fails the test
  // below.
  json decoded = json::parse(in, nullptr, false);
  in.close();
  fs::remove(report);
  EXPECT_FALSE(decoded.is_discarded()) << command;
  return decoded.is_discarded() ? json{} : decoded;
}

bool Occluded(const double camera[3], const double point[3]) {
  // Squared distance from the camera to its horizon on the unit sphere. Camera (2, 0, 0) gives 3;
  // for point (-1, 0, 0) dot is 6 and 36 / 9 = 4, both over 3: hidden. For (1, 0, 0) dot is 2:
  // seen.
  const double vh = camera[0] * camera[0] + camera[1] * camera[1] + camera[2] * camera[2] - 1.0;
  const double vt[3] = {point[0] - camera[0], point[1] - camera[1], point[2] - camera[2]};
  const double dot = -(vt[0] * camera[0] + vt[1] * camera[1] + vt[2] * camera[2]);
  const double vt2 = vt[0] * vt[0] + vt[1] * vt[1] + vt[2] * vt[2];
  return dot > vh && dot * dot / vt2 > vh;
}

void ExpectHorizonPointHidesLast(std::span<const double> ecef, const double point[3]) {
  const Ellipsoid e;
  const double radii[3] = {e.equatorialRadius, e.equatorialRadius, e.polarRadius};
  EXPECT_GT(point[0] * point[0] + point[1] * point[1] + point[2] * point[2], 1.0);
  int hidden = 0;
  for (int i = 0; i < 24; ++i) {
    for (int j = 1; j < 12; ++j) {
      for (const double r : {1.001, 1.05, 1.5, 4.0}) {
        const double lambda = i * 15.0 * 3.14159265358979 / 180.0;
        const double phi = (j * 15.0 - 90.0) * 3.14159265358979 / 180.0;
        const double camera[3] = {r * std::cos(phi) * std::cos(lambda),
                                  r * std::cos(phi) * std::sin(lambda), r * std::sin(phi)};
        if (!Occluded(camera, point)) continue;
        ++hidden;
        for (size_t k = 0; k + 2 < ecef.size(); k += 3) {
          const double v[3] = {ecef[k] / radii[0], ecef[k + 1] / radii[1], ecef[k + 2] / radii[2]};
          ASSERT_TRUE(Occluded(camera, v)) << "vertex " << k / 3 << " seen past the horizon point";
        }
      }
    }
  }
  // Without one camera that the point is hidden from, the loops would have checked nothing.
  EXPECT_GT(hidden, 0);
}

}  // namespace gridmesh::terrain::testing
