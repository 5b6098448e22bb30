#include "job/grid_mesh_job.h"

#include <cmath>

#include "job/failure_texts.h"
#include "job/fast/fast_path.h"
#include "job/int32_math.h"

namespace gridmesh {

namespace {

// max(0, min(v, hi)): the minimum first, so the result is 0 when hi < 0.
inline int32_t Clamp(int32_t v, int32_t hi) {
  const int32_t low = v < hi ? v : hi;
  return low > 0 ? low : 0;
}

}  // namespace

float3 EstimateNormal(ArrayView<float> heights, int32_t x, int32_t z, int32_t width, int32_t depth,
                      float3 scale) {
  const int32_t lastColumn = WrapSub(width, 1);
  const int32_t lastRow = WrapSub(depth, 1);
  const int32_t xl = Clamp(WrapSub(x, 1), lastColumn);
  const int32_t xc = Clamp(x, lastColumn);
  const int32_t xr = Clamp(WrapAdd(x, 1), lastColumn);
  const int32_t zb = Clamp(WrapSub(z, 1), lastRow);
  const int32_t zc = Clamp(z, lastRow);
  const int32_t zt = Clamp(WrapAdd(z, 1), lastRow);

  const auto sample = [&](int32_t column, int32_t row) {
    return ReadElement(heights, WrapAdd(column, WrapMul(row, width))) * scale.y;
  };
  // Twelve reads in a fixed order: it decides which check fails first.
  const float s1 = sample(xl, zb);
  const float s2 = sample(xl, zc);
  const float s3 = sample(xl, zt);
  const float s4 = sample(xr, zb);
  const float s5 = sample(xr, zc);
  const float s6 = sample(xr, zt);
  const float s7 = sample(xl, zb);
  const float s8 = sample(xc, zb);
  const float s9 = sample(xr, zb);
  const float s10 = sample(xl, zt);
  const float s11 = sample(xc, zt);
  const float s12 = sample(xr, zt);

  // Left to right; -2*s is a multiplication by -2, 2*s is s + s (both exact).
  const float tx = ((((s2 * -2.0f - s1) - s3) + s4) + (s5 + s5)) + s6;
  const float tz = ((((s8 * -2.0f - s7) - s9) + s10) + (s11 + s11)) + s12;

  // Flip the sign first, then divide (the order fixes the sign of a NaN).
  const float nx = (-tx) / scale.x;
  const float ny = 8.0f;
  const float nz = (-tz) / scale.z;
  const float length = std::sqrt((nx * nx + ny * ny) + nz * nz);
  const float r = 1.0f / length;
  return float3{nx * r, ny * r, nz * r};
}

void ProcessIndex(const GridMeshJob* record, int32_t i) {
  const int32_t width = record->width;
  const int32_t depth = record->depth;
  const float3 scale = record->scale;
  const int32_t x = i % width;
  const int32_t z = i / width;

  const float h = ReadElement(record->heights, WrapAdd(x, WrapMul(z, width)));
  const float fx = static_cast<float>(x);
  const float fz = static_cast<float>(z);
  WriteElement(record->vertices, i, float3{fx * scale.x, h * scale.y, fz * scale.z});
  WriteElement(record->uvs, i,
               float2{fx / static_cast<float>(width), fz / static_cast<float>(depth)});
  const float3 n = EstimateNormal(record->heights, x, z, width, depth, scale);
  WriteElement(record->normals, i, n);

  if (x >= WrapSub(width, 1) || z >= WrapSub(depth, 1)) return;

  const int32_t q = WrapAdd(x, WrapMul(z, WrapSub(width, 1)));
  const uint8_t m = ReadElement(record->quadMask, q);
  int32_t a = 0, b = 0, c = 0, d = 0;
  if ((m & 1u) != 0) {
    a = WrapAdd(x, WrapMul(z, width));
    b = WrapAdd(a, 1);
    c = WrapAdd(a, width);
    d = WrapAdd(WrapAdd(a, width), 1);
  }
  const int32_t t = WrapMul(6, q);
  WriteElement(record->triangles, t, a);
  WriteElement(record->triangles, WrapAdd(t, 1), d);
  WriteElement(record->triangles, WrapAdd(t, 2), b);
  WriteElement(record->triangles, WrapAdd(t, 3), a);
  WriteElement(record->triangles, WrapAdd(t, 4), c);
  WriteElement(record->triangles, WrapAdd(t, 5), d);
}

void ProcessRange(const GridMeshJob* record, int32_t begin, int32_t end) {
  // The unchecked kernel takes the proven prefix; the checked path the rest,
  // from the first index at which a check could call the host or fail.
  for (int32_t i = RunFastPath(record, begin, end); i < end; ++i) ProcessIndex(record, i);
}

void ReportInvalidGridSize(int32_t width, int32_t depth) {
  MessageText<kGridSizeMessageCapacity> message{};
  AppendText(message, kGridSizePrefix.text, kGridSizePrefix.length);
  AppendInt(message, width);
  AppendText(message, kGridSizeDepth.text, kGridSizeDepth.length);
  AppendInt(message, depth);
  AppendText(message, kGridSizeEnd.text, kGridSizeEnd.length);
  FinishText(message);
  gHostFunctions.abort(kArgumentException.text, message.text);
  __builtin_trap();
}

}  // namespace gridmesh
