/*
 * Builds a square height field from layered gradient noise with fixed seeds, so a given size
 * yields the same terrain on each run. Every point's raw height depends on its own coordinates
 * alone, which lets the rows be filled in parallel. The rescaling that follows needs the lowest
 * and highest of all raw heights, so it can start only once the loop has finished, and the same
 * point may come out at another height in a field of another size.
 */
#include "gridmesh/terrain/default_terrain.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

namespace gridmesh::terrain {

namespace {

uint32_t Hash(int32_t x, int32_t y, uint32_t seed) {
  uint32_t h = static_cast<uint32_t>(x) * 0x8da6b343u ^ static_cast<uint32_t>(y) * 0xd8163841u ^
               seed * 0xcb1ab31fu;
  h ^= h >> 16;
  h *= 0x7feb352du;
  h ^= h >> 15;
  h *= 0x846ca68bu;
  h ^= h >> 16;
  return h;
}

// Gradient noise over an integer lattice with eight gradient directions;
// roughly in [-1, 1]. Only floor and the four basic operations, so every
// machine computes the same values.
float Noise(float x, float y, uint32_t seed) {
  static constexpr float kGradients[8][2] = {
      {1.0f, 0.0f},
      {-1.0f, 0.0f},
      {0.0f, 1.0f},
      {0.0f, -1.0f},
      {0.70710677f, 0.70710677f},
      {-0.70710677f, 0.70710677f},
      {0.70710677f, -0.70710677f},
      {-0.70710677f, -0.70710677f},
  };
  // Floor, not a cast, keeps the offsets in [0, 1) for negative coordinates: -0.25 lies in cell -1
  // at 0.75, where truncation would give cell 0 at -0.25.
  const float fx0 = std::floor(x), fy0 = std::floor(y);
  const auto ix = static_cast<int32_t>(fx0), iy = static_cast<int32_t>(fy0);
  const float tx = x - fx0, ty = y - fy0;
  auto corner = [&](int32_t cx, int32_t cy, float dx, float dy) {
    const float* g = kGradients[Hash(ix + cx, iy + cy, seed) & 7u];
    return g[0] * dx + g[1] * dy;
  };
  // Runs from 0 to 1 with zero first and second derivatives at both ends, so neighbouring cells
  // join without a crease.
  auto fade = [](float t) { return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f); };
  const float n00 = corner(0, 0, tx, ty);
  const float n10 = corner(1, 0, tx - 1.0f, ty);
  const float n01 = corner(0, 1, tx, ty - 1.0f);
  const float n11 = corner(1, 1, tx - 1.0f, ty - 1.0f);
  const float u = fade(tx), v = fade(ty);
  const float bottom = n00 + (n10 - n00) * u;
  const float top = n01 + (n11 - n01) * u;
  return (bottom + (top - bottom) * v) * 1.4142135f;
}

// Fractal sum of octaves, each turned against the last to hide the lattice.
float Fbm(float x, float y, int octaves, uint32_t seed, bool ridged) {
  float sum = 0.0f, amplitude = 0.5f, weight = 1.0f;
  for (int o = 0; o < octaves; ++o) {
    float n = Noise(x, y, seed + static_cast<uint32_t>(o));
    if (ridged) {
      // Zero crossings of the noise become crests, and each octave is weighted by the one before,
      // so detail gathers on the ridges: at full weight, n = 0.2 gives 0.64 and a next weight of
      // 0.96, n = 0.8 gives 0.04 and 0.06.
      n = 1.0f - std::fabs(n);
      n = n * n * weight;
      weight = std::clamp(n * 1.5f, 0.0f, 1.0f);
    }
    sum += n * amplitude;
    amplitude *= 0.5f;
    // 0.8 and 0.6 are a cosine and sine (their squares sum to 1), so this turns without
    // stretching; the doubling below sets the next octave's frequency.
    const float rx = 0.8f * x - 0.6f * y, ry = 0.6f * x + 0.8f * y;
    x = rx * 2.0f + 17.0f;
    y = ry * 2.0f - 31.0f;
  }
  return sum;
}

float Smoothstep(float a, float b, float t) {
  t = std::clamp((t - a) / (b - a), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

float RawHeight(int32_t x, int32_t z) {
  const float px = static_cast<float>(x), pz = static_cast<float>(z);
  // Warp the domain a little so the ridges meander.
  const float wx = Fbm(px / 240.0f, pz / 240.0f, 4, 101u, false);
  const float wz = Fbm(px / 240.0f + 5.2f, pz / 240.0f + 1.3f, 4, 202u, false);
  const float qx = px + 60.0f * wx, qz = pz + 60.0f * wz;
  const float hills = Fbm(qx / 320.0f, qz / 320.0f, 6, 303u, false);
  const float ridges = Fbm(qx / 200.0f, qz / 200.0f, 7, 404u, true);
  // Ridges fade in with the hills: none at -0.15 or lower, half at 0.1, full from 0.35.
  return hills + Smoothstep(-0.15f, 0.35f, hills) * ridges;
}

}  // namespace

HeightField MakeDefaultTerrain(int32_t size, const ParallelLoop& loop) {
  HeightField field;
  field.width = size;
  field.depth = size;
  field.heights.resize(static_cast<size_t>(size) * size);
  // Rows are independent; spreading them over workers changes nothing.
  loop(size, [&](int64_t row, int) {
    const auto z = static_cast<int32_t>(row);
    for (int32_t x = 0; x < size; ++x) {
      field.heights[static_cast<size_t>(x) + static_cast<size_t>(z) * size] = RawHeight(x, z);
    }
  });

  const auto [low, high] = std::minmax_element(field.heights.begin(), field.heights.end());
  const float lowest = *low;
  // A flat field would divide by zero; a range of 1 puts all its heights at 0.
  const float range = *high > *low ? *high - *low : 1.0f;
  for (float& h : field.heights) {
    const float t = (h - lowest) / range;
    // t^1.5 flattens the valleys and keeps the peaks sharp.
    h = t * std::sqrt(t) * kDefaultTerrainHeight;
  }
  return field;
}

}  // namespace gridmesh::terrain
