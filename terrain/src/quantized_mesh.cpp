/*
 * Encodes one terrain tile as quantized-mesh bytes, gzips such bytes, and writes the JSON that
 * tells a reader which tiles exist. The encoder renumbers the vertices by first use, puts the
 * heights on 16-bit steps, and works out the bounds and the horizon point from the positions a
 * reader will decode; only then does it append the sections in the format's fixed order.
 * HeightStep is meant to run beforehand over a whole level, so that its tiles share one lattice,
 * which the encoder checks. Nothing is kept between calls.
 */
#include "gridmesh/terrain/quantized_mesh.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

// Put copies values in the host's byte order, and the format is little-endian.
static_assert(std::endian::native == std::endian::little,
              "the quantized-mesh writer assumes a little-endian host");

namespace gridmesh::terrain {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegrees = kPi / 180.0;

class Bytes {
 public:
  // The width of T decides how many bytes go out, which is why callers cast to an exact type.
  // Copying by memcpy lets a value start at any offset.
  template <typename T>
  void Put(T value) {
    const size_t at = data_.size();
    data_.resize(at + sizeof value);
    std::memcpy(data_.data() + at, &value, sizeof value);
  }
  void Append(const void* bytes, size_t size) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    data_.insert(data_.end(), p, p + size);
  }
  // Alignment is counted from the start of the buffer, which is the start of the tile.
  void PadTo(size_t alignment) {
    while (data_.size() % alignment != 0) data_.push_back(0);
  }
  std::vector<uint8_t> Take() { return std::move(data_); }

 private:
  std::vector<uint8_t> data_;
};

// Folds the sign into the lowest bit so that small deltas stay small: 0, -1, 1, -2 become 0, 1, 2,
// 3. Deltas between values of 0 ... 32767 reach at most 65534 and fit 16 bits.
uint16_t ZigZag(int32_t delta) {
  return static_cast<uint16_t>((static_cast<uint32_t>(delta) << 1) ^
                               static_cast<uint32_t>(delta >> 31));
}

// Cesium's magnitude along `direction` (scaled space, unit) at which a point
// sees `position` (scaled space) on its horizon: 1 / cos(alpha + beta), with
// points below the ellipsoid taken as on it. Not positive when none does.
double HorizonMagnitude(const double position[3], const double direction[3]) {
  double squared =
      position[0] * position[0] + position[1] * position[1] + position[2] * position[2];
  double magnitude = std::sqrt(squared);
  const double unit[3] = {position[0] / magnitude, position[1] / magnitude,
                          position[2] / magnitude};
  // Clamped only after the unit vector is made, so the direction stays true and the root of
  // squared - 1 below is never taken of a negative.
  squared = std::max(1.0, squared);
  magnitude = std::max(1.0, magnitude);
  const double cosAlpha = unit[0] * direction[0] + unit[1] * direction[1] + unit[2] * direction[2];
  const double cross[3] = {unit[1] * direction[2] - unit[2] * direction[1],
                           unit[2] * direction[0] - unit[0] * direction[2],
                           unit[0] * direction[1] - unit[1] * direction[0]};
  const double sinAlpha =
      std::sqrt(cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2]);
  const double cosBeta = 1.0 / magnitude;
  const double sinBeta = std::sqrt(squared - 1.0) * cosBeta;
  // This is cos(alpha + beta). A point on the ellipsoid has beta = 0, so at 60 degrees from the
  // direction it gives 0.5 and a magnitude of 2.
  const double denominator = cosAlpha * cosBeta - sinAlpha * sinBeta;
  // A NaN also fails this test, so a position at the centre returns -1.
  return denominator > 0.0 ? 1.0 / denominator : -1.0;
}

}  // namespace

// Takes degrees, and a height along the ellipsoid's normal. `n` is the radius of curvature across
// the meridian: on the equator at longitude 0 the result is x = a + height, and at the pole z = b
// + height.
void ToEcef(double longitude, double latitude, double height, const Ellipsoid& ellipsoid,
            double ecef[3]) {
  const double a = ellipsoid.equatorialRadius, b = ellipsoid.polarRadius;
  const double e2 = 1.0 - (b * b) / (a * a);
  const double lambda = longitude * kDegrees, phi = latitude * kDegrees;
  const double s = std::sin(phi), c = std::cos(phi);
  const double n = a / std::sqrt(1.0 - e2 * s * s);
  ecef[0] = (n + height) * c * std::cos(lambda);
  ecef[1] = (n + height) * c * std::sin(lambda);
  ecef[2] = (n * (1.0 - e2) + height) * s;
}

// Doubles from 1/1024 until the range fits the quantized span and the magnitude is at most 2^23
// steps, so that lattice heights are exact as floats. A range of 100 gives 1/256; a magnitude of
// 9000 alone gives 1/512, because 1/1024 reaches only 8192.
double HeightStep(double range, double magnitude) {
  double step = std::ldexp(1.0, -10);
  while (step * (kQuantizedMax - 1) < range || std::ldexp(step, 23) < magnitude) step *= 2.0;
  return step;
}

// Projects the normal onto the octahedron |x| + |y| + |z| = 1 and keeps x and y. The normal need
// not have unit length but must not be zero.
void OctEncode(const GridMeshFloat3& normal, uint8_t out[2]) {
  const double x = normal.x, y = normal.y, z = normal.z;
  const double sum = std::fabs(x) + std::fabs(y) + std::fabs(z);
  double ox = x / sum, oy = y / sum;
  if (z < 0.0) {
    // Both old values are kept because each folded coordinate depends on the other's value before
    // the fold. Zero counts as positive, so straight down encodes as 255, 255.
    const double fx = ox, fy = oy;
    ox = (1.0 - std::fabs(fy)) * (fx < 0.0 ? -1.0 : 1.0);
    oy = (1.0 - std::fabs(fx)) * (fy < 0.0 ? -1.0 : 1.0);
  }
  const auto snorm = [](double value) {
    // Maps -1, 0 and 1 to 0, 128 and 255.
    return static_cast<uint8_t>(std::lround((std::clamp(value, -1.0, 1.0) * 0.5 + 0.5) * 255.0));
  };
  out[0] = snorm(ox);
  out[1] = snorm(oy);
}

// Works in scaled space, where the ellipsoid is the unit sphere, and leaves the result there. The
// point lies along `direction`, as far out as the most demanding vertex needs.
void HorizonOcclusionPoint(std::span<const double> points, const double direction[3],
                           const Ellipsoid& ellipsoid, double out[3]) {
  const double radii[3] = {ellipsoid.equatorialRadius, ellipsoid.equatorialRadius,
                           ellipsoid.polarRadius};
  double unit[3] = {direction[0] / radii[0], direction[1] / radii[1], direction[2] / radii[2]};
  const double length = std::sqrt(unit[0] * unit[0] + unit[1] * unit[1] + unit[2] * unit[2]);
  // Written as a negation so that a NaN length is caught too.
  if (!(length > 0.0) || !std::isfinite(length)) {
    // No direction (a tile about the centre): any point far out will do.
    out[0] = out[1] = 0.0;
    out[2] = 1000.0;
    return;
  }
  for (double& u : unit) u /= length;
  double magnitude = 0.0;
  for (size_t i = 0; i + 2 < points.size(); i += 3) {
    const double scaled[3] = {points[i] / radii[0], points[i + 1] / radii[1],
                              points[i + 2] / radii[2]};
    const double m = HorizonMagnitude(scaled, unit);
    // One vertex that no point along the direction can see settles the whole tile, so the far
    // value is taken and the rest skipped.
    if (!(m > 0.0) || !std::isfinite(m)) {
      magnitude = 1000.0;
      break;
    }
    magnitude = std::max(magnitude, m);
  }
  // Keeps the point just outside the ellipsoid, also when there are no points.
  magnitude = std::max(magnitude, 1.0 + 1e-9);
  for (int k = 0; k < 3; ++k) out[k] = unit[k] * magnitude;
}

// `v` and `heights`, and `normals` when given, must be as long as `u`, and each index must be
// below that length. Heights that do not fit a given step throw.
std::vector<uint8_t> EncodeQuantizedMesh(const QuantizedTileInput& tile,
                                         const Ellipsoid& ellipsoid) {
  const size_t count = tile.u.size();
  // Vertices in order of first use, the unused after them.
  std::vector<uint32_t> newIndex(count, UINT32_MAX), order;
  order.reserve(count);
  // The index coding further down needs this order: a vertex's first use must carry the next
  // unused number.
  for (const uint32_t i : tile.indices) {
    if (newIndex[i] == UINT32_MAX) {
      newIndex[i] = static_cast<uint32_t>(order.size());
      order.push_back(i);
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (newIndex[i] == UINT32_MAX) {
      newIndex[i] = static_cast<uint32_t>(order.size());
      order.push_back(i);
    }
  }

  // Heights: on the level's shared lattice, or over the tile's own range.
  double low = std::numeric_limits<double>::infinity(), high = -low;
  for (const double h : tile.heights) {
    low = std::min(low, h);
    high = std::max(high, h);
  }
  // Without vertices the limits would still be infinite and would reach the header.
  if (count == 0) low = high = 0.0;
  float minimum = 0.0f, maximum = 0.0f;
  std::vector<uint16_t> heights(count);
  if (tile.heightStep > 0.0) {
    // Example: step 0.25 and lowest height 10.3 give k = 41 and a minimum of 10.25; a height of
    // 12.6 rounds to step 50 and is stored as 9. Tiles with different k still decode a shared
    // height to the same value.
    const double k = std::floor(low / tile.heightStep);
    minimum = static_cast<float>(k * tile.heightStep);
    // The maximum lies a full span above the minimum, not at the highest vertex, so that one
    // quantized unit decodes to exactly one step.
    maximum = static_cast<float>((k + kQuantizedMax) * tile.heightStep);
    for (size_t i = 0; i < count; ++i) {
      const double q = std::nearbyint(tile.heights[i] / tile.heightStep) - k;
      if (q < 0.0 || q > kQuantizedMax || minimum != k * tile.heightStep) {
        throw std::invalid_argument("the tile's heights do not fit its height step");
      }
      heights[i] = static_cast<uint16_t>(q);
    }
  } else {
    minimum = static_cast<float>(low);
    maximum = static_cast<float>(high);
    // Taken from the rounded floats because the reader scales by those. A flat tile has range 0
    // and stores zeros.
    const double range = static_cast<double>(maximum) - minimum;
    for (size_t i = 0; i < count; ++i) {
      const double t = range > 0.0 ? (tile.heights[i] - minimum) / range : 0.0;
      // Rounding the limits to float can leave a height slightly outside them, hence the clamp.
      heights[i] = static_cast<uint16_t>(std::clamp(std::lround(t * kQuantizedMax), 0L, 32767L));
    }
  }

  // Earth-centred positions of the vertices as a reader decodes them.
  const GeographicRectangle& r = tile.rectangle;
  std::vector<double> ecef(3 * count);
  double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
  for (size_t i = 0; i < count; ++i) {
    const double longitude = r.west + tile.u[i] / double{kQuantizedMax} * (r.east - r.west);
    const double latitude = r.south + tile.v[i] / double{kQuantizedMax} * (r.north - r.south);
    // Uses the stored 16-bit height, not the input, so the bounds enclose what will be drawn.
    const double height =
        minimum + heights[i] / double{kQuantizedMax} * (static_cast<double>(maximum) - minimum);
    double* p = &ecef[3 * i];
    ToEcef(longitude, latitude, height, ellipsoid, p);
    for (int k = 0; k < 3; ++k) {
      lo[k] = i == 0 ? p[k] : std::min(lo[k], p[k]);
      hi[k] = i == 0 ? p[k] : std::max(hi[k], p[k]);
    }
  }
  // The bounding sphere about the box's centre or the mean, whichever is tighter.
  double centre[3], mean[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) centre[k] = 0.5 * (lo[k] + hi[k]);
  for (size_t i = 0; i < count; ++i) {
    for (int k = 0; k < 3; ++k) mean[k] += ecef[3 * i + k] / static_cast<double>(count);
  }
  const auto radiusAbout = [&](const double c[3]) {
    double most = 0.0;
    for (size_t i = 0; i < count; ++i) {
      const double d[3] = {ecef[3 * i] - c[0], ecef[3 * i + 1] - c[1], ecef[3 * i + 2] - c[2]};
      most = std::max(most, d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    }
    return std::sqrt(most);
  };
  const double boxRadius = radiusAbout(centre), meanRadius = radiusAbout(mean);
  // The sphere's centre also gives the direction for the horizon point. On a tie the box's centre
  // is kept.
  const double* sphere = meanRadius < boxRadius ? mean : centre;
  const double radius = std::min(boxRadius, meanRadius);
  double horizon[3];
  HorizonOcclusionPoint(ecef, sphere, ellipsoid, horizon);

  Bytes out;
  // The header is 88 bytes. Its first point is the box's centre even when the sphere stands about
  // the mean.
  for (int k = 0; k < 3; ++k) out.Put(centre[k]);
  out.Put(minimum);
  out.Put(maximum);
  for (int k = 0; k < 3; ++k) out.Put(sphere[k]);
  out.Put(radius);
  for (int k = 0; k < 3; ++k) out.Put(horizon[k]);

  out.Put(static_cast<uint32_t>(count));
  // Each array is stored as differences in the new vertex order, starting from 0: 100, 103, 101
  // becomes 100, 3, -2 and is written as 200, 6, 3.
  for (const auto* values : {&tile.u, &tile.v}) {
    int32_t previous = 0;
    for (const uint32_t i : order) {
      const int32_t value = (*values)[i];
      out.Put(ZigZag(value - previous));
      previous = value;
    }
  }
  int32_t previous = 0;
  for (const uint32_t i : order) {
    out.Put(ZigZag(heights[i] - previous));
    previous = heights[i];
  }

  // With exactly 65536 vertices the highest index is 65535, which still fits 16 bits.
  const bool wide = count > 65536;
  const auto putIndex = [&](uint32_t value) {
    if (wide) {
      out.Put(value);
    } else {
      out.Put(static_cast<uint16_t>(value));
    }
  };
  // Header and vertices take 92 + 6 * count bytes, so an odd count needs two bytes before 32-bit
  // indices.
  if (wide) out.PadTo(4);
  out.Put(static_cast<uint32_t>(tile.indices.size() / 3));
  uint32_t highest = 0;
  for (const uint32_t i : tile.indices) {
    // High-water-mark coding: each index is stored as its distance below the next unused number,
    // and 0 means a new vertex. Indices 0, 1, 2, 2, 1, 3 become 0, 0, 0, 1, 2, 0.
    const uint32_t code = highest - newIndex[i];
    putIndex(code);
    if (code == 0) ++highest;
  }

  // Edge lists, each in the order CesiumJS walks the tile's rim for skirts.
  const auto edge = [&](auto on, auto before) {
    std::vector<uint32_t> list;
    for (uint32_t n = 0; n < count; ++n) {
      if (on(order[n])) list.push_back(n);
    }
    // The list holds new numbers while the tests read the input arrays, so both sides go through
    // `order`. Edge indices are written plainly, without the coding used for triangles.
    std::sort(list.begin(), list.end(),
              [&](uint32_t a, uint32_t b) { return before(order[a], order[b]); });
    out.Put(static_cast<uint32_t>(list.size()));
    for (const uint32_t n : list) putIndex(n);
  };
  const auto& u = tile.u;
  const auto& v = tile.v;
  // The format fixes the order west, south, east, north. A corner vertex appears in both lists it
  // touches.
  edge([&](uint32_t i) { return u[i] == 0; }, [&](uint32_t a, uint32_t b) { return v[a] < v[b]; });
  edge([&](uint32_t i) { return v[i] == 0; }, [&](uint32_t a, uint32_t b) { return u[a] > u[b]; });
  edge([&](uint32_t i) { return u[i] == kQuantizedMax; },
       [&](uint32_t a, uint32_t b) { return v[a] > v[b]; });
  edge([&](uint32_t i) { return v[i] == kQuantizedMax; },
       [&](uint32_t a, uint32_t b) { return u[a] < u[b]; });

  if (!tile.normals.empty()) {
    out.Put(uint8_t{1});
    out.Put(static_cast<uint32_t>(2 * count));
    // Normals must follow the new vertex order, since the reader matches them by position.
    for (const uint32_t i : order) {
      uint8_t oct[2];
      OctEncode(tile.normals[i], oct);
      out.Append(oct, 2);
    }
  }
  if (!tile.metadata.empty()) {
    out.Put(uint8_t{4});
    // The extension's length includes the text's own four-byte length: 10 characters give 14, then
    // 10.
    out.Put(static_cast<uint32_t>(4 + tile.metadata.size()));
    out.Put(static_cast<uint32_t>(tile.metadata.size()));
    out.Append(tile.metadata.data(), tile.metadata.size());
  }
  return out.Take();
}

std::vector<uint8_t> Gzip(std::span<const uint8_t> bytes) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("zlib cannot start a gzip stream");
  }
  // Room for the worst case lets a single deflate call finish the stream.
  std::vector<uint8_t> out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 32);
  stream.next_in = const_cast<Bytef*>(bytes.data());
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  // The stream is freed before the status is tested, so a failure does not leak it.
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("zlib failed to gzip a tile");
  return out;
}

namespace {

nlohmann::ordered_json RangeJson(const TileRange& r) {
  return {{"startX", r.startX}, {"startY", r.startY}, {"endX", r.endX}, {"endY", r.endY}};
}

}  // namespace

// Entry i of `available` is level i, so eight ranges give a maxzoom of 7. Each level becomes a
// list holding its one range.
std::string QuantizedLayerJson(const TmsProfile& profile, const GeographicRectangle& bounds,
                               std::span<const TileRange> available) {
  using nlohmann::ordered_json;
  ordered_json levels = ordered_json::array();
  for (const TileRange& r : available) levels.push_back(ordered_json::array({RangeJson(r)}));
  const ordered_json layer = {
      {"tilejson", "2.1.0"},
      {"name", "gridmesh"},
      {"version", "1.0.0"},
      {"format", "quantized-mesh-1.0"},
      {"scheme", "tms"},
      {"tiles", {"{z}/{x}/{y}.terrain"}},
      {"projection", profile.projection()},
      {"bounds", {bounds.west, bounds.south, bounds.east, bounds.north}},
      {"minzoom", 0},
      {"maxzoom", available.empty() ? 0 : static_cast<int>(available.size()) - 1},
      {"extensions", {"octvertexnormals", "metadata"}},
      {"metadataAvailability", 1},
      {"available", levels}};
  return layer.dump(1) + "\n";
}

// Lists only the next level. A null pointer stands for a tile without children and gives a level
// with an empty list, not a missing one.
std::string ChildAvailabilityJson(const TileRange* children) {
  using nlohmann::ordered_json;
  ordered_json level = ordered_json::array();
  if (children != nullptr) level.push_back(RangeJson(*children));
  return ordered_json{{"available", ordered_json::array({level})}}.dump();
}

}  // namespace gridmesh::terrain
