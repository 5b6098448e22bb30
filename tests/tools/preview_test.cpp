// The hillshade preview: size, scaling, transparency of dropped parts, light.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "gridmesh/terrain/output_file.h"
#include "gridmesh/terrain/preview.h"
#include "test_support.h"

namespace gridmesh::terrain {
namespace {

using testing::MakeMesh;
using testing::MeshBuffers;

MeshBuffers Flat(int32_t width, int32_t depth, const std::set<int32_t>& dropped = {}) {
  return MakeMesh(
      width, depth, [](int, int) { return 1.0f; }, dropped);
}

int Brightness(const RgbaImage& image, int32_t x, int32_t y) {
  const uint8_t* p = &image.rgba[(static_cast<size_t>(y) * image.width + x) * 4];
  return p[0] + p[1] + p[2];
}

TEST(Hillshade, OnePixelPerPointUntilTheSizeLimit) {
  struct Case {
    int32_t width, depth, maxSize, expectWidth, expectHeight;
  };
  const Case cases[] =
      {
          {5, 3, 1024, 5, 3},     {10, 10, 10, 10, 10},
          {25, 7, 10, 10, 3},  // by 2.5: blocks of 2 and 3 points
          {11, 2, 10, 10, 2},     {1025, 1025, 512, 512, 512},
          {3, 1000, 100, 1, 100}, {1, 1, 1024, 1, 1},
      };
  for (const Case& c : cases) {
    const MeshBuffers mesh = Flat(c.width, c.depth);
    const RgbaImage image = RenderHillshade(mesh.View(), c.maxSize);
    EXPECT_EQ(image.width, c.expectWidth) << c.width << " x " << c.depth;
    EXPECT_EQ(image.height, c.expectHeight) << c.width << " x " << c.depth;
    ASSERT_EQ(image.rgba.size(), static_cast<size_t>(image.width) * image.height * 4);
    for (size_t i = 3; i < image.rgba.size(); i += 4) EXPECT_EQ(image.rgba[i], 255);
  }
}

// The size asked exactly, smaller grids scaled up; larger ones as kShrink.
TEST(Hillshade, ExactFitScalesSmallGridsUp) {
  struct Case {
    int32_t width, depth, size, expectWidth, expectHeight;
  };
  const Case cases[] = {
      {5, 3, 1024, 1024, 614}, {3, 5, 10, 6, 10},           {97, 65, 1024, 1024, 686},
      {1, 1, 16, 16, 16},      {1, 4, 100, 25, 100},        {10, 10, 10, 10, 10},
      {25, 7, 10, 10, 3},      {1025, 1025, 512, 512, 512},
  };
  for (const Case& c : cases) {
    const MeshBuffers mesh = Flat(c.width, c.depth);
    const RgbaImage image = RenderHillshade(mesh.View(), c.size, PreviewFit::kExact);
    EXPECT_EQ(image.width, c.expectWidth) << c.width << " x " << c.depth;
    EXPECT_EQ(image.height, c.expectHeight) << c.width << " x " << c.depth;
    ASSERT_EQ(image.rgba.size(), static_cast<size_t>(image.width) * image.height * 4);
    for (size_t i = 3; i < image.rgba.size(); i += 4) EXPECT_EQ(image.rgba[i], 255);
    if (std::max(c.width, c.depth) >= c.size) {
      EXPECT_EQ(image.rgba, RenderHillshade(mesh.View(), c.size).rgba) << "as kShrink";
    }
  }
}

// Scaled up, a pixel interpolates the four points nearest its centre: a ramp
// brightens steadily, and points of dropped quads weigh nothing.
TEST(Hillshade, ScaledUpBilinearly) {
  MeshBuffers ramp = MakeMesh(2, 2, [](int x, int) { return static_cast<float>(x); });
  for (auto& n : ramp.normals) n = {0.0f, 1.0f, 0.0f};
  const RgbaImage image = RenderHillshade(ramp.View(), 8, PreviewFit::kExact);
  ASSERT_EQ(image.width, 8);
  // Pixels 0 and 1 lie on or before point 0's centre, 6 and 7 past point 1's.
  EXPECT_EQ(Brightness(image, 0, 3), Brightness(image, 1, 3));
  EXPECT_EQ(Brightness(image, 6, 3), Brightness(image, 7, 3));
  for (int32_t x = 1; x < 6; ++x) EXPECT_LT(Brightness(image, x, 3), Brightness(image, x + 1, 3));
  // 3 x 3 points, quad 0 dropped: point (0, 0) alone bare. Its pixels are
  // transparent, those between it and drawn points partly opaque, and the
  // colour of a partly opaque pixel is the drawn points' own.
  MeshBuffers level = Flat(3, 3, {0});
  for (auto& n : level.normals) n = {0.0f, 1.0f, 0.0f};
  const RgbaImage holed = RenderHillshade(level.View(), 30, PreviewFit::kExact);
  ASSERT_EQ(holed.width, 30);
  auto at = [&](int32_t x, int32_t y) { return &holed.rgba[(y * 30 + x) * 4]; };
  EXPECT_EQ(at(0, 0)[3], 0);
  EXPECT_EQ(at(4, 4)[3], 0);
  EXPECT_GT(at(7, 7)[3], 0);
  EXPECT_LT(at(7, 7)[3], 255);
  EXPECT_EQ(at(15, 15)[3], 255);
  EXPECT_EQ(Brightness(holed, 7, 7), Brightness(holed, 15, 15));
}

TEST(Hillshade, PointsOfDroppedQuadsAloneAreTransparent) {
  // 3 x 3 points; quad 0 dropped leaves point (0, 0) with no drawn quad.
  const RgbaImage image = RenderHillshade(Flat(3, 3, {0}).View(), 1024);
  for (int32_t y = 0; y < 3; ++y) {
    for (int32_t x = 0; x < 3; ++x) {
      EXPECT_EQ(image.rgba[(y * 3 + x) * 4 + 3], x == 0 && y == 0 ? 0 : 255) << x << ", " << y;
    }
  }
  // Scaled down by 2, a pixel's opacity is the share of drawn points in its
  // block. Four dropped quads in the corner leave points (0..1, 0..1) bare.
  const RgbaImage corner = RenderHillshade(Flat(4, 4, {0, 1, 3, 4}).View(), 2);
  EXPECT_EQ(corner.rgba[3], 0);
  EXPECT_EQ(corner.rgba[4 + 3], 255);
  // The first row of quads dropped leaves row 0 bare: half of each top block.
  const RgbaImage top = RenderHillshade(Flat(4, 4, {0, 1, 2}).View(), 2);
  EXPECT_EQ(top.rgba[3], 128);
  EXPECT_EQ(top.rgba[4 + 3], 128);
  EXPECT_EQ(top.rgba[8 + 3], 255);
}

TEST(Hillshade, SlopesFacingTheNorthWestSunAreBrighter) {
  MeshBuffers towardsSun = Flat(3, 3), awayFromSun = Flat(3, 3), flat = Flat(3, 3);
  for (auto& n : towardsSun.normals) n = {-0.5f, 0.70710677f, -0.5f};
  for (auto& n : awayFromSun.normals) n = {0.5f, 0.70710677f, 0.5f};
  for (auto& n : flat.normals) n = {0.0f, 1.0f, 0.0f};
  const int lit = Brightness(RenderHillshade(towardsSun.View(), 8), 1, 1);
  const int level = Brightness(RenderHillshade(flat.View(), 8), 1, 1);
  const int shaded = Brightness(RenderHillshade(awayFromSun.View(), 8), 1, 1);
  EXPECT_GT(lit, level);
  EXPECT_GT(level, shaded);
}

TEST(Hillshade, HigherGroundIsTintedLighter) {
  const MeshBuffers ramp = MakeMesh(4, 1, [](int x, int) { return static_cast<float>(x); });
  MeshBuffers up = ramp;
  for (auto& n : up.normals) n = {0.0f, 1.0f, 0.0f};
  const RgbaImage image = RenderHillshade(up.View(), 8);
  EXPECT_LT(Brightness(image, 0, 0), Brightness(image, 3, 0));
}

// With transparent parts as RGBA, else as RGB without the alpha.
TEST(Hillshade, WrittenAsPng) {
  testing::ScratchFolder folder;
  struct Case {
    const char* name;
    MeshBuffers mesh;
    int channels;
  };
  const Case cases[] = {
      {"with a bare corner", Flat(3, 3, {0}), 4},
      {"opaque", Flat(7, 5, {2}), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RgbaImage image = RenderHillshade(c.mesh.View(), 1024);
    {
      OutputFile file(folder / "p.png");
      WritePng(image, file.stream());
      file.Commit();
    }
    const testing::DecodedPng png = testing::DecodePngFile(folder / "p.png");
    EXPECT_EQ(png.width, image.width);
    EXPECT_EQ(png.height, image.height);
    EXPECT_EQ(png.bitDepth, 8);
    ASSERT_EQ(png.channels, c.channels);
    std::vector<uint8_t> expected;
    for (size_t i = 0; i < image.rgba.size(); i += 4) {
      expected.insert(expected.end(), image.rgba.begin() + static_cast<ptrdiff_t>(i),
                      image.rgba.begin() + static_cast<ptrdiff_t>(i) + c.channels);
    }
    EXPECT_EQ(png.pixels, expected);
  }
}

}  // namespace
}  // namespace gridmesh::terrain
