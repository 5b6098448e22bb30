#include "gridmesh/terrain/preview.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <tuple>

namespace gridmesh::terrain {

namespace {

struct Color {
  float r, g, b;
};

// Height tint from the lowest to the highest drawn point.
Color Tint(float t) {
  struct Stop {
    float at;
    Color color;
  };
  static constexpr Stop kStops[] = {
      {0.00f, {46, 92, 58}},    {0.30f, {104, 140, 74}},  {0.55f, {150, 128, 90}},
      {0.75f, {128, 116, 106}}, {0.90f, {200, 196, 192}}, {1.00f, {250, 250, 252}},
  };
  t = std::clamp(t, 0.0f, 1.0f);
  for (size_t i = 1; i < std::size(kStops); ++i) {
    if (t <= kStops[i].at) {
      const Stop& a = kStops[i - 1];
      const Stop& b = kStops[i];
      const float f = (t - a.at) / (b.at - a.at);
      return {a.color.r + (b.color.r - a.color.r) * f, a.color.g + (b.color.g - a.color.g) * f,
              a.color.b + (b.color.b - a.color.b) * f};
    }
  }
  return kStops[std::size(kStops) - 1].color;
}

// Which grid points a drawn quad touches. A kept quad's slot 6q + 1 holds
// d = a + width + 1, never 0; a dropped quad holds zeros.
std::vector<uint8_t> DrawnPoints(const MeshView& mesh) {
  const int64_t w = mesh.width;
  const int64_t d = mesh.depth;
  if (w < 2 || d < 2) return std::vector<uint8_t>(static_cast<size_t>(w * d), 1);
  std::vector<uint8_t> drawn(static_cast<size_t>(w * d), 0);
  for (int64_t z = 0; z + 1 < d; ++z) {
    for (int64_t x = 0; x + 1 < w; ++x) {
      const int64_t q = x + z * (w - 1);
      if (mesh.triangles[static_cast<size_t>(6 * q + 1)] == 0) continue;
      const int64_t a = x + z * w;
      drawn[a] = drawn[a + 1] = drawn[a + w] = drawn[a + w + 1] = 1;
    }
  }
  return drawn;
}

}  // namespace

RgbaImage RenderHillshade(const MeshView& mesh, int32_t maxSize, PreviewFit fit) {
  const int32_t w = mesh.width;
  const int32_t d = mesh.depth;
  // maxSize on the longer side, keeping the aspect ratio: scaled down, each
  // pixel covering a block of one to several whole points; or, for kExact,
  // scaled up too.
  double factor = static_cast<double>(std::max(w, d)) / std::max(1, maxSize);
  if (fit == PreviewFit::kShrink) factor = std::max(1.0, factor);
  auto scaled = [&](int32_t n) {
    return std::max<int32_t>(1, static_cast<int32_t>(std::lround(n / factor)));
  };
  const std::vector<uint8_t> drawn = DrawnPoints(mesh);

  float low = 0.0f, high = 0.0f;
  bool any = false;
  for (size_t i = 0; i < drawn.size(); ++i) {
    if (!drawn[i]) continue;
    const float y = mesh.vertices[i].y;
    low = any ? std::min(low, y) : y;
    high = any ? std::max(high, y) : y;
    any = true;
  }
  const float range = high > low ? high - low : 1.0f;

  // The sun in the north-west (-x, -z), 45 degrees above the horizon.
  const float sx = -0.5f, sy = 0.70710677f, sz = -0.5f;
  // The shaded colour of a drawn point.
  auto pointColor = [&](size_t i) {
    const GridMeshFloat3& n = mesh.normals[i];
    const float lambert = std::max(0.0f, n.x * sx + n.y * sy + n.z * sz);
    // Flat ground gets the tint itself; slopes facing the sun lighten.
    const float shade = std::clamp(0.2f + 0.8f * lambert / sy, 0.0f, 1.25f);
    const Color c = Tint((mesh.vertices[i].y - low) / range);
    return Color{c.r * shade, c.g * shade, c.b * shade};
  };

  RgbaImage image;
  image.width = factor >= 1.0 ? std::min(w, scaled(w)) : scaled(w);
  image.height = factor >= 1.0 ? std::min(d, scaled(d)) : scaled(d);
  image.rgba.assign(static_cast<size_t>(image.width) * image.height * 4, 0);
  // A pixel of colour sum (r, g, b) over `count` drawn points out of `cells`.
  auto put = [&](int32_t px, int32_t py, Color sum, float count, float cells) {
    if (!(count > 0.0f)) return;
    uint8_t* out = &image.rgba[(static_cast<size_t>(py) * image.width + px) * 4];
    auto channel = [&](float v) {
      return static_cast<uint8_t>(std::clamp(std::lround(v / count), 0L, 255L));
    };
    out[0] = channel(sum.r);
    out[1] = channel(sum.g);
    out[2] = channel(sum.b);
    out[3] = static_cast<uint8_t>(std::lround(255.0 * count / cells));
  };
  if (factor < 1.0) {
    // Scaled up: each pixel centre interpolated bilinearly between the four
    // nearest points, the colours weighted by whether each point is drawn,
    // so that the rims of dropped parts fade out rather than darken.
    std::vector<Color> colors(drawn.size(), Color{0, 0, 0});
    for (size_t i = 0; i < drawn.size(); ++i) {
      if (drawn[i]) colors[i] = pointColor(i);
    }
    auto sample = [](int32_t pixel, int32_t pixels, int32_t points, int32_t& i0, int32_t& i1) {
      const double at = std::clamp((pixel + 0.5) * points / pixels - 0.5, 0.0, points - 1.0);
      i0 = static_cast<int32_t>(at);
      i1 = std::min(i0 + 1, points - 1);
      return static_cast<float>(at - i0);
    };
    for (int32_t py = 0; py < image.height; ++py) {
      int32_t z0 = 0, z1 = 0;
      const float fz = sample(py, image.height, d, z0, z1);
      for (int32_t px = 0; px < image.width; ++px) {
        int32_t x0 = 0, x1 = 0;
        const float fx = sample(px, image.width, w, x0, x1);
        Color sum{0, 0, 0};
        float weight = 0.0f;
        for (const auto& [x, z, k] : {std::tuple{x0, z0, (1 - fx) * (1 - fz)},
                                      {x1, z0, fx * (1 - fz)},
                                      {x0, z1, (1 - fx) * fz},
                                      {x1, z1, fx * fz}}) {
          const size_t i = static_cast<size_t>(x) + static_cast<size_t>(z) * w;
          if (!drawn[i]) continue;
          sum = {sum.r + k * colors[i].r, sum.g + k * colors[i].g, sum.b + k * colors[i].b};
          weight += k;
        }
        put(px, py, sum, weight, 1.0f);
      }
    }
    return image;
  }
  for (int32_t py = 0; py < image.height; ++py) {
    for (int32_t px = 0; px < image.width; ++px) {
      Color sum{0, 0, 0};
      int count = 0, cells = 0;
      const int32_t z0 = static_cast<int32_t>(int64_t{py} * d / image.height);
      const int32_t z1 = static_cast<int32_t>(int64_t{py + 1} * d / image.height);
      const int32_t x0 = static_cast<int32_t>(int64_t{px} * w / image.width);
      const int32_t x1 = static_cast<int32_t>(int64_t{px + 1} * w / image.width);
      for (int32_t z = z0; z < z1; ++z) {
        for (int32_t x = x0; x < x1; ++x) {
          ++cells;
          const size_t i = static_cast<size_t>(x) + static_cast<size_t>(z) * w;
          if (!drawn[i]) continue;
          const Color c = pointColor(i);
          sum = {sum.r + c.r, sum.g + c.g, sum.b + c.b};
          ++count;
        }
      }
      put(px, py, sum, static_cast<float>(count), static_cast<float>(cells));
    }
  }
  return image;
}

namespace {

struct PngSink {
  std::ostream* out;
  std::exception_ptr error;  // what the stream threw, rethrown past libpng
};

// No exception may cross libpng's C frames: one from the stream is kept and
// libpng is unwound by its own longjmp, outside the handler.
void PngWrite(png_structp png, png_bytep data, png_size_t size) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  try {
    sink->out->write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  } catch (...) {
    sink->error = std::current_exception();
  }
  if (sink->error || !*sink->out) png_longjmp(png, 1);
}

void PngFlush(png_structp) {}

[[noreturn]] void PngWriteError(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}

// The libpng part, free of C++ objects that longjmp could skip.
bool WritePngRaw(PngSink* sink, const RgbaImage* image, png_bytepp rows, bool opaque) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngWriteError, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, PngWrite, PngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image->width),
               static_cast<png_uint_32>(image->height), 8,
               opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // zlib's level 6: a few percent larger than level 9 in a quarter of the time.
  png_set_compression_level(png, 6);
  png_write_info(png, info);
  // Rows stay RGBA in memory; an opaque picture is stored without its alpha.
  if (opaque) png_set_filler(png, 0, PNG_FILLER_AFTER);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

void WritePng(const RgbaImage& image, std::ostream& out) {
  std::vector<png_bytep> rows(static_cast<size_t>(image.height));
  for (int32_t y = 0; y < image.height; ++y) {
    rows[static_cast<size_t>(y)] =
        const_cast<png_bytep>(&image.rgba[static_cast<size_t>(y) * image.width * 4]);
  }
  bool opaque = true;
  for (size_t i = 3; i < image.rgba.size(); i += 4) opaque = opaque && image.rgba[i] == 255;
  PngSink sink{&out, nullptr};
  const bool written = WritePngRaw(&sink, &image, rows.data(), opaque);
  if (sink.error) std::rethrow_exception(sink.error);
  if (!written || !out) {
    throw std::runtime_error("writing the preview PNG failed (disk full?)");
  }
}

}  // namespace gridmesh::terrain
