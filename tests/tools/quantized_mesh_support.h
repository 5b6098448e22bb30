// Checks of quantized-mesh tiles shared by the encoder's and the pyramid's
// tests: the independent decoder, and CesiumJS's horizon test.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>

namespace gridmesh::terrain::testing {

// Every tile under `folder` as @here/quantized-mesh-decoder reads it
// (tools/node/decode_qmesh.js), keyed "z/x/y.terrain"; fails the test,
// saying what to install, when Node or the decoder is missing.
nlohmann::json DecodeTiles(const std::filesystem::path& folder);

// Cesium's test of a point in scaled space against the horizon from `camera`.
bool Occluded(const double camera[3], const double point[3]);

// Over a sphere of camera positions: whenever the horizon hides `point`
// (scaled space), it hides every vertex of `ecef` (WGS 84) too.
void ExpectHorizonPointHidesLast(std::span<const double> ecef, const double point[3]);

}  // namespace gridmesh::terrain::testing
