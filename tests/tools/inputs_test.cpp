// Heightmap readers on small fixtures made here, byte by byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gridmesh/terrain/height_field.h"
#include "gridmesh/terrain/inputs.h"
#include "gridmesh/terrain/text.h"
#include "test_support.h"

namespace gridmesh::terrain {
namespace {

using testing::ReadFile;
using testing::SameBits;
using testing::ScratchFolder;
using testing::WriteFile;

// A literal passed here becomes a std::string that ends at its first NUL, so fixtures with zero
// samples append them as numbers after the text header.
std::vector<uint8_t> Bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

// Splits the value with shifts rather than copying memory, so the fixture bytes do not depend on
// the host's byte order: 0x1201 becomes 01 12 in little-endian order and 12 01 in big-endian
// order.
void AppendU16(std::vector<uint8_t>& out, uint16_t v, ByteOrder order) {
  if (order == ByteOrder::kLittle) {
    out.insert(out.end(), {static_cast<uint8_t>(v & 0xff), static_cast<uint8_t>(v >> 8)});
  } else {
    out.insert(out.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xff)});
  }
}

// Compares width, depth and count before any height, so the loop never indexes past the end of
// field.heights. The ASSERT macros return from this helper only; the calling test carries on after
// a mismatch, with the failure recorded.
void ExpectHeights(const HeightField& field, int32_t width, int32_t depth,
                   const std::vector<float>& expected) {
  ASSERT_EQ(field.width, width);
  ASSERT_EQ(field.depth, depth);
  ASSERT_EQ(field.heights.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(SameBits(field.heights[i], expected[i]))
        << "height " << i << ": " << field.heights[i] << " != " << expected[i];
  }
}

// Samples that differ only in their low byte, so an 8-bit reduction shows.
const std::vector<uint16_t> kSamples16 = {0x1200, 0x1201, 0x12ff, 0xffff, 0x0000, 0x0001};

// Divides in float, one operation per sample, because the results are compared bit for bit: a
// 16-bit integer converts to float exactly, so the only rounding is that of the division. With a
// maximum of 1000, sample 999 becomes 999.0f / 1000.0f.
std::vector<float> Normalized(const std::vector<uint16_t>& samples, float maxValue) {
  std::vector<float> out;
  for (const uint16_t s : samples) out.push_back(static_cast<float>(s) / maxValue);
  return out;
}

// Samples 0x1200 and 0x1201 share their high byte, so a reader that cut them to 8 bits would
// return equal heights for the first two points. The empty quadMask is how a field says that no
// quad is dropped.
TEST(PngInput, SixteenBitSamplesKeepTheirLowByte) {
  ScratchFolder folder;
  WriteFile(folder / "h.png", testing::EncodeGrayPng(3, 2, 16, kSamples16));
  const HeightField field = LoadHeightField(folder / "h.png", {});
  ExpectHeights(field, 3, 2, Normalized(kSamples16, 65535.0f));
  EXPECT_NE(field.heights[0], field.heights[1]);
  EXPECT_TRUE(field.quadMask.empty());
}

// Adam7 interlacing stores pixels in seven passes over 8 x 8 tiles; 9 x 10 pixels leave partial
// tiles on the right and at the bottom. The samples rise from 1 to 0x0101 * 89 + 1 = 22874 without
// repeating, so a pixel put in the wrong place changes the heights.
TEST(PngInput, InterlacedImagesReadInRowOrder) {
  ScratchFolder folder;
  std::vector<uint16_t> samples;
  for (uint16_t i = 0; i < 9 * 10; ++i) samples.push_back(static_cast<uint16_t>(0x0101 * i + 1));
  WriteFile(folder / "i.png", testing::EncodeGrayPng(9, 10, 16, samples, true));
  ExpectHeights(LoadHeightField(folder / "i.png", {}), 9, 10, Normalized(samples, 65535.0f));
}

// The divisor follows the bit depth: 255 maps to 1 here, where a 16-bit image needs 65535. The 2 x
// 3 shape also shows width and depth swapped.
TEST(PngInput, EightBitSamplesMapToUnitRange) {
  ScratchFolder folder;
  const std::vector<uint16_t> samples = {0, 1, 128, 254, 255, 7};
  WriteFile(folder / "h.png", testing::EncodeGrayPng(2, 3, 8, samples));
  ExpectHeights(LoadHeightField(folder / "h.png", {}), 2, 3, Normalized(samples, 255.0f));
}

// The divisor is the maximum the header declares, not the largest value its sample size could
// hold. The three blocks cover two-byte binary, one-byte binary and ASCII samples.
TEST(PgmInput, BinaryAndAsciiAtEightAndSixteenBits) {
  ScratchFolder folder;
  {
    std::vector<uint8_t> p5 = Bytes("P5\n# a comment\n3 2\n65535\n");
    // Binary PGM samples take two bytes, high byte first, once the declared maximum is above 255.
    for (const uint16_t s : kSamples16) AppendU16(p5, s, ByteOrder::kBig);
    WriteFile(folder / "a.pgm", p5);
    ExpectHeights(LoadHeightField(folder / "a.pgm", {}), 3, 2, Normalized(kSamples16, 65535.0f));
  }
  {
    // The whole header stands on one line, and the single space after 255 ends it; the next byte
    // is already a sample. Sample 10 has the same byte value as a newline, so the raster must be
    // read as plain bytes and not as text.
    std::vector<uint8_t> p5 = Bytes("P5 2 2 255 ");
    p5.insert(p5.end(), {0, 255, 10, 200});
    WriteFile(folder / "b.pgm", p5);
    ExpectHeights(LoadHeightField(folder / "b.pgm", {}), 2, 2, Normalized({0, 255, 10, 200}, 255));
  }
  {
    // The line breaks do not follow the 2 x 3 grid and a comment stands between samples: ASCII
    // samples are separated by whitespace alone, and rows come from the declared width.
    WriteFile(folder / "c.pgm", Bytes("P2\n# maxval need not be 255\n2 3\n1000\n0 1\n999 1000\n"
                                      "# trailing comment\n500 2\n"));
    ExpectHeights(LoadHeightField(folder / "c.pgm", {}), 2, 3,
                  Normalized({0, 1, 999, 1000, 500, 2}, 1000.0f));
  }
}

// Headerless files say nothing about themselves, so size and byte order come from the options. The
// same six samples are written in each order and must give the same heights.
TEST(RawInput, SixteenBitInBothByteOrders) {
  ScratchFolder folder;
  for (const ByteOrder order : {ByteOrder::kLittle, ByteOrder::kBig}) {
    SCOPED_TRACE(order == ByteOrder::kLittle ? "little-endian" : "big-endian");
    std::vector<uint8_t> bytes;
    for (const uint16_t s : kSamples16) AppendU16(bytes, s, order);
    WriteFile(folder / "h.r16", bytes);
    InputOptions options;
    options.byteOrder = order;
    options.size = GridSize{3, 2};
    ExpectHeights(LoadHeightField(folder / "h.r16", options), 3, 2,
                  Normalized(kSamples16, 65535.0f));
    // Without --size the first four samples make a 2 x 2 square.
    bytes.resize(8);
    // Eight bytes are four 2-byte samples, and the square root of 4 gives the 2 x 2 grid. The size
    // has to be cleared before this read, or the 3 x 2 of the previous one would still apply and
    // expect 12 bytes.
    WriteFile(folder / "h.raw", bytes);
    options.size.reset();
    ExpectHeights(LoadHeightField(folder / "h.raw", options), 2, 2,
                  Normalized({kSamples16.begin(), kSamples16.begin() + 4}, 65535.0f));
  }
}

// Float heights are not divided by a maximum. Nine samples make a 3 x 3 square without a size, and
// values such as -0.0f and 1e-7f make a change of sign bit or a rounding step visible.
TEST(RawInput, FloatSamplesAreTakenAsTheyAre) {
  ScratchFolder folder;
  const std::vector<float> heights = {-1.5f, 0.0f, 1e-7f, 3.25f,      1000.125f,
                                      -0.0f, 7.0f, 8.5f,  0.33333334f};
  for (const ByteOrder order : {ByteOrder::kLittle, ByteOrder::kBig}) {
    std::vector<uint8_t> bytes;
    for (const float h : heights) {
      const auto bits = std::bit_cast<uint32_t>(h);
      // Taking the bytes out by shifts gives little-endian order on any host; the big-endian file
      // is the same four bytes reversed.
      const uint8_t le[4] = {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                             static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)};
      if (order == ByteOrder::kLittle) {
        bytes.insert(bytes.end(), le, le + 4);
      } else {
        bytes.insert(bytes.end(), {le[3], le[2], le[1], le[0]});
      }
    }
    WriteFile(folder / "h.f32", bytes);
    InputOptions options;
    options.byteOrder = order;
    ExpectHeights(LoadHeightField(folder / "h.f32", options), 3, 3, heights);
  }
}

// Runs every slice on a thread of its own, all at once: the last can finish first.
const ParallelLoop kAllAtOnce(64, [](int64_t count, const LoopBody& body) {
  // One slot per slice lets each thread store its exception without a lock, since no two threads
  // write the same element.
  std::vector<std::exception_ptr> errors(static_cast<size_t>(count));
  {
    // The inner block is what waits for the work: leaving it destroys the jthreads, which joins
    // them, so every slot of errors is final before it is read below. It also keeps the references
    // captured by the threads valid for as long as they run.
    std::vector<std::jthread> threads;
    for (int64_t i = count - 1; i >= 0; --i) {
      // The slice number is captured by value because the loop goes on changing i while the
      // threads run. Starting from the last slice gives the later ones a head start.
      threads.emplace_back([&, i] {
        try {
          body(i, static_cast<int>(i % 64));
        } catch (...) {
          errors[static_cast<size_t>(i)] = std::current_exception();
        }
      });
    }
  }
  // Goes through the slots in slice order, so the caller gets the error of the lowest failing
  // slice even if a later slice failed sooner. The infinite-sample check below rests on this.
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
});

// Grids of several slices: read in parallel, they match the one-thread read
// bit for bit, voids and warnings included, and an infinite sample is named by
// its first occurrence whichever slice finishes first.
TEST(RawInput, SlicesReadInParallelMatchOneThread) {
  ScratchFolder folder;
  // 1201 x 1000 makes 1201000 samples. A smaller grid could fit in one slice, and the parallel
  // read would then no longer differ from the serial one.
  constexpr int32_t kWidth = 1201, kDepth = 1000;  // more than two slices of samples
  const size_t count = size_t{kWidth} * kDepth;
  struct Case {
    const char* file;
    SampleType type;
    ByteOrder order;
  };
  for (const Case c : {Case{"h.f32", SampleType::kF32, ByteOrder::kLittle},
                       Case{"h.f32", SampleType::kF32, ByteOrder::kBig},
                       Case{"h.r16", SampleType::kU16, ByteOrder::kBig},
                       Case{"h.raw", SampleType::kS16, ByteOrder::kLittle}}) {
    SCOPED_TRACE(std::string(c.file) + (c.order == ByteOrder::kBig ? " big" : " little"));
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) {
      // The product is cut to 32 bits, which scatters the values of neighbouring samples, so a
      // slice written at the wrong offset does not match by chance as it could on a smooth or
      // constant surface.
      const auto bits = static_cast<uint32_t>(i * 2654435761u);
      if (c.type == SampleType::kF32) {
        // Heights of a few hundred metres, and a void deep in the third slice.
        const float h = i == 1100000 ? std::nanf("") : static_cast<float>(bits >> 20) * 0.37f;
        const auto v = std::bit_cast<uint32_t>(h);
        // Writes the float as two 16-bit halves, with the half that comes first chosen by the byte
        // order. For v = 0x12345678, big-endian gives 12 34 56 78 and little-endian gives 78 56 34
        // 12.
        AppendU16(bytes, static_cast<uint16_t>(c.order == ByteOrder::kBig ? v >> 16 : v), c.order);
        AppendU16(bytes, static_cast<uint16_t>(c.order == ByteOrder::kBig ? v : v >> 16), c.order);
      } else {
        AppendU16(bytes, static_cast<uint16_t>(bits >> 16), c.order);
      }
    }
    WriteFile(folder / c.file, bytes);
    InputOptions options;
    options.size = GridSize{kWidth, kDepth};
    options.sampleType = c.type;
    options.byteOrder = c.order;
    const HeightField serial = LoadHeightField(folder / c.file, options);
    // Only the loop changes between the two reads, so any difference in heights, mask or warnings
    // comes from how the slices are run or joined.
    options.loop = kAllAtOnce;
    const HeightField parallel = LoadHeightField(folder / c.file, options);
    ExpectHeights(parallel, kWidth, kDepth, serial.heights);
    EXPECT_EQ(parallel.quadMask, serial.quadMask);
    EXPECT_EQ(parallel.warnings, serial.warnings);
    if (c.type == SampleType::kF32) {
      EXPECT_FALSE(serial.quadMask.empty());  // the void dropped its quads
    }
  }
  // An infinite sample in the first and in the third slice: the first is named.
  std::vector<uint8_t> bytes(4 * count, 0);
  // Bytes 00 00 80 7f are 0x7f800000 in little-endian order, which is positive infinity; the other
  // samples stay 0. Sample 1100001 lies at x 1086 of row 915, so a message naming that position
  // means the error of a later slice won.
  for (const size_t at : {size_t{1100001}, size_t{7}}) {
    bytes[4 * at + 2] = 0x80;
    bytes[4 * at + 3] = 0x7f;
  }
  WriteFile(folder / "inf.f32", bytes);
  InputOptions options;
  options.size = GridSize{kWidth, kDepth};
  for (const bool parallel : {false, true}) {
    options.loop = parallel ? kAllAtOnce : ParallelLoop();
    try {
      LoadHeightField(folder / "inf.f32", options);
      ADD_FAILURE() << "an infinite sample was taken";
    } catch (const InputError& e) {
      EXPECT_NE(std::string(e.what()).find("sample 7 (x 7, row 0) is infinite"), std::string::npos)
          << e.what();
    }
  }
}

// The range found slice by slice is minmax_element's to the bit: the first
// lowest and the last highest, which differ where -0 and +0 tie.
TEST(HeightRange, SlicesGiveMinmaxElementsValues) {
  // 1200 x 1000 points; index 5 falls in the first slice and index 1100000 in the third, so the
  // tied values meet only when the results of the slices are merged.
  constexpr size_t kCount = 1200000;  // three slices
  struct Case {
    const char* what;
    float fill, early, late;  // every height, then one at 5 and one at 1100000
  };
  // -0.0f and 0.0f compare equal but differ in their sign bit. With fill 1 and the pair -0, +0 the
  // lowest is the early -0; with fill -1 and the pair +0, -0 the highest is the late -0. A merge
  // therefore has to keep the earlier of two equal minima and the later of two equal maxima.
  for (const Case c :
       {Case{"lowest ties", 1.0f, -0.0f, 0.0f}, Case{"lowest ties", 1.0f, 0.0f, -0.0f},
        Case{"highest ties", -1.0f, 0.0f, -0.0f}, Case{"highest ties", -1.0f, -0.0f, 0.0f},
        Case{"no tie", 2.0f, -3.0f, 7.5f}}) {
    SCOPED_TRACE(c.what);
    HeightField field(1200, 1000, std::vector<float>(kCount, c.fill));
    field.heights[5] = c.early;
    field.heights[1100000] = c.late;
    const auto [lo, hi] = std::minmax_element(field.heights.begin(), field.heights.end());
    for (const bool parallel : {false, true}) {
      const auto range = HeightRange(field, parallel ? kAllAtOnce : ParallelLoop());
      EXPECT_TRUE(SameBits(range.first, *lo)) << range.first;
      EXPECT_TRUE(SameBits(range.second, *hi)) << range.second;
    }
  }
}

// An .hgt tile has no header: 1201 x 1201 big-endian signed 16-bit samples, with -32768 marking a
// void. The test checks both effects of a void, the height filled in at the point and the quads
// removed around it.
TEST(HgtInput, VoidsDropEveryQuadTheyTouch) {
  ScratchFolder folder;
  constexpr int kSide = 1201;
  std::vector<uint8_t> bytes;
  std::vector<float> expected;
  auto sample = [](int x, int z) -> int16_t {
    if ((x == 0 && z == 0) || (x == 600 && z == 300)) return -32768;  // voids
    // The remainder lies between 0 and 8999, so valid heights run from -400 to 8599 and can never
    // equal the void value.
    return static_cast<int16_t>((x * 7 + z * 13) % 9000 - 400);       // includes below sea level
  };
  for (int z = 0; z < kSide; ++z) {
    for (int x = 0; x < kSide; ++x) {
      const int16_t s = sample(x, z);
      AppendU16(bytes, static_cast<uint16_t>(s), ByteOrder::kBig);
      expected.push_back(static_cast<float>(s));
    }
  }
  // Each void takes the mean of its valid neighbours, so that the normals
  // beside it see plausible heights rather than 0.
  auto mean = [&](int x, int z) {
    double sum = 0;
    int count = 0;
    for (int dz = -1; dz <= 1; ++dz) {
      for (int dx = -1; dx <= 1; ++dx) {
        const int nx = x + dx, nz = z + dz;
        // Only the lower bounds need a check, because the two voids sit at the first corner and
        // well inside the tile; a void in the last row or column would need the upper bounds too.
        // For (0, 0) three neighbours remain, -393, -387 and -380, with a mean of -1160 / 3, about
        // -386.67.
        if ((dx || dz) && nx >= 0 && nz >= 0) {
          sum += sample(nx, nz);
          ++count;
        }
      }
    }
    return static_cast<float>(sum / count);
  };
  // The means replace the -32768 that the loop above stored at these two points. The voids are far
  // apart, so neither mean includes the other void.
  expected[0] = mean(0, 0);
  expected[600 + 300 * kSide] = mean(600, 300);
  WriteFile(folder / "N00E000.hgt", bytes);
  const HeightField field = LoadHeightField(folder / "N00E000.hgt", {});
  ExpectHeights(field, kSide, kSide, expected);
  ASSERT_EQ(field.quadMask.size(), size_t{kSide - 1} * (kSide - 1));
  // The corner void touches one quad, the inner void four.
  std::vector<int64_t> droppedQuads;
  for (size_t q = 0; q < field.quadMask.size(); ++q) {
    if (field.quadMask[q] == 0) droppedQuads.push_back(static_cast<int64_t>(q));
  }
  // Quads are numbered row by row with one fewer per row than points, hence 1200 and not 1201.
  // Point (600, 300) is a corner of quads 599 and 600 in quad rows 299 and 300; point (0, 0)
  // belongs to quad 0 alone. The scan collects them in ascending order, which the expected list
  // follows.
  const int64_t w = kSide - 1;
  EXPECT_EQ(droppedQuads,
            (std::vector<int64_t>{0, 599 + 299 * w, 600 + 299 * w, 599 + 300 * w, 600 + 300 * w}));
}

// The extension .raw would select the headerless reader and .dat names no image format, yet both
// files are read by their content. The single PGM sample 4 with maximum 9 gives 4/9, which shows
// that the PGM rules were applied.
TEST(InputDetection, ContentDecidesOverExtension) {
  ScratchFolder folder;
  WriteFile(folder / "really-a-png.raw", testing::EncodeGrayPng(3, 2, 16, kSamples16));
  EXPECT_EQ(LoadHeightField(folder / "really-a-png.raw", {}).width, 3);
  WriteFile(folder / "pgm.dat", Bytes("P2 1 1 9 4\n"));
  EXPECT_EQ(LoadHeightField(folder / "pgm.dat", {}).heights, std::vector<float>{4.0f / 9.0f});
}

// Each reader option belongs to exactly one row of the format table, and
// the refusals built from that row read as whole sentences.
TEST(InputTable, EveryOptionBelongsToOneFormat) {
  std::map<std::string, int> owners;
  // Every known option starts at 0, so one that no format claims is still in the map and fails the
  // final count of 1, just as one claimed twice does.
  for (const InputOptionInfo& option : InputOptionList()) owners[option.name] = 0;
  for (const InputFormatInfo& format : InputFormats()) {
    std::istringstream words(format.options);
    for (std::string word; words >> word;) {
      // The lookup has to come before the increment: operator[] would add an unknown word to the
      // map and hide a misspelling in the table as a new option with count 1.
      ASSERT_TRUE(owners.count(word)) << format.name << " names " << word;
      ++owners[word];
    }
    // The two texts go together: a format with options of its own also has the text used when they
    // are given for another format, and a format without options has neither.
    EXPECT_EQ(*format.options == '\0', *format.elsewhere == '\0') << format.name;
  }
  for (const auto& [name, count] : owners) EXPECT_EQ(count, 1) << name;
}

// CheckInputOptions gets the format and a display name directly, so no file is needed. Messages
// are compared whole, because they are put together from table text and a badly joined phrase
// would pass a substring check.
TEST(InputTable, OptionsForAnotherFormatAreRefusedByName) {
  InputOptions order;
  order.byteOrder = ByteOrder::kBig;
  InputOptions sizeAndStep;
  sizeAndStep.size = GridSize{3, 2};
  sizeAndStep.step = 2;
  InputOptions window;
  window.window = Window{0, 0, 2, 2};
  InputOptions zUnit;
  zUnit.zUnit = HeightUnit::kFoot;
  struct Case {
    InputFormat format;
    InputOptions options;
    const char* expected;  // empty: taken
  };
  // With both size and step set, GDAL accepts the step and objects to the size alone. PGM takes
  // neither, and the message names the size, so one refusal is reported at a time.
  const Case cases[] = {
      {InputFormat::kPng, order,
       "'h': --byte-order applies to headerless .r16/.raw/.f32 files only; PNG files carry it, "
       "leave it out"},
      {InputFormat::kGdal, sizeAndStep,
       "'h': --size applies to headerless .r16/.raw/.f32 files only; GDAL files carry it, leave "
       "it out"},
      {InputFormat::kRaw, window,
       "'h': --window, --resample, --step, --z-unit and --reproject apply to the formats GDAL "
       "reads; RAW files "
       "are read whole, in their own units (convert it with gdal_translate first)"},
      {InputFormat::kPgm, sizeAndStep,
       "'h': --size applies to headerless .r16/.raw/.f32 files only; PGM files carry it, leave "
       "it out"},
      {InputFormat::kPng, zUnit,
       "'h': --window, --resample, --step, --z-unit and --reproject apply to the formats GDAL "
       "reads; PNG files "
       "are read whole, in their own units (convert it with gdal_translate first)"},
      {InputFormat::kRaw, order, ""},
      {InputFormat::kGdal, window, ""},
      {InputFormat::kPng, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    try {
      CheckInputOptions(c.format, c.options, "h");
      // Reached only when the options were accepted, so it fails for a case that expected a
      // message; the empty string stands for acceptance.
      EXPECT_STREQ(c.expected, "");
    } catch (const InputError& e) {
      EXPECT_STREQ(e.what(), c.expected);
    }
  }
  EXPECT_STREQ(FirstGivenInputOption(sizeAndStep), "--size");
  EXPECT_STREQ(FirstGivenInputOption(window), "--window");
  EXPECT_EQ(FirstGivenInputOption({}), nullptr);
}

// One input that must be refused. The extension in file helps to choose the reader, and the file
// name must also appear in the message.
struct BadInput {
  const char* name;
  std::string file;
  std::vector<uint8_t> bytes;
  InputOptions options;
  std::string expected;  // part of the message
};

// Filler with a nonzero byte; where a case uses it, the length or the declared size is what
// matters, not the values.
std::vector<uint8_t> Repeat(size_t n) {
  return std::vector<uint8_t>(n, 0x11);
}

TEST(InputErrors, EachSaysWhatIsWrong) {
  const std::vector<uint8_t> png = testing::EncodeGrayPng(3, 2, 16, kSamples16);
  // Sizes are picked to reach one check each. Seven bytes are no whole number of 2-byte samples;
  // 12 bytes are six samples, which make no square; a 3 x 2 grid needs 12 bytes, so 10 are too few
  // and 14 too many. 65536 x 32769 is 65536 points above 2^31 and must be refused for its size
  // although the file holds 16 bytes. Likewise the 50000 x 50000 PGM has no samples at all, yet
  // has to be reported as too large and not as truncated.
  const std::vector<BadInput> cases = {
      {"unknown extension", "h.bin", Repeat(8), {}, "unknown heightmap format"},
      {"png named but not png", "h.png", Repeat(8), {}, "its content is not that format"},
      {"empty raw", "h.r16", {}, {}, "the file is empty"},
      {"odd byte count", "h.r16", Repeat(7), {}, "not a whole number of 2-byte"},
      {"not square", "h.r16", Repeat(12), {}, "do not make a square grid; give its size"},
      {"truncated raw", "h.r16", Repeat(10), {GridSize{3, 2}, ByteOrder::kLittle}, "(truncated)"},
      {"oversized raw", "h.r16", Repeat(14), {GridSize{3, 2}, ByteOrder::kLittle}, "(too long)"},
      {"raw beyond index limits",
       "h.f32",
       Repeat(16),
       {GridSize{65536, 32769}, ByteOrder::kLittle},
       "too large"},
      {"raw zero width",
       "h.f32",
       Repeat(16),
       {GridSize{0, 4}, ByteOrder::kLittle},
       "must be at least 1"},
      {"infinite float", "h.f32", {0, 0, 0x80, 0x7f}, {}, "is infinite"},
      {"only nan floats", "h.f32", {0, 0, 0xc0, 0x7f}, {}, "every sample is nodata"},
      {"hgt of wrong length", "h.hgt", Repeat(1000), {}, "is not an SRTM tile"},
      {"size on a png",
       "h.png",
       png,
       {GridSize{3, 2}, ByteOrder::kLittle},
       "--size applies to headerless"},
      {"color png", "h.png", testing::EncodeRgbPng(2, 2, 10, 20, 30), {}, "a color PNG"},
      {"truncated png", "h.png", {png.begin(), png.begin() + 40}, {}, "cannot decode the PNG"},
      {"pgm without size", "h.pgm", Bytes("P5\n# nothing\n"), {}, "header has no width"},
      {"pgm truncated", "h.pgm", Bytes("P5 4 4 255\n\x01\x02"), {}, "the PGM is truncated"},
      {"pgm too large", "h.pgm", Bytes("P5 50000 50000 255\n"), {}, "too large"},
      {"pgm zero height", "h.pgm", Bytes("P2 3 0 255\n"), {}, "must be at least 1"},
      {"pgm sample above maxval", "h.pgm", Bytes("P2 1 1 9 10\n"), {}, "exceeds its maximum"},
      {"ascii pgm truncated", "h.pgm", Bytes("P2 2 2 9 1 2 3\n"), {}, "truncated"},
  };
  for (const BadInput& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder per case, since many cases use the same file name.
    ScratchFolder folder;
    WriteFile(folder / c.file, c.bytes);
    try {
      LoadHeightField(folder / c.file, c.options);
      ADD_FAILURE() << "no error";
    } catch (const InputError& e) {
      const std::string message = e.what();
      // Every refusal keeps the same form: it states the cause, names the file, stays on one line
      // and has a semicolon before the advice. A new message without a semicolon fails here.
      EXPECT_NE(message.find(c.expected), std::string::npos) << message;
      EXPECT_NE(message.find(c.file), std::string::npos) << "names the file: " << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << "one line: " << message;
      EXPECT_NE(message.find(';'), std::string::npos) << "says what to do: " << message;
    }
  }
  ScratchFolder folder;
  // A missing file and a folder must end in the same exception type as bad content, so callers
  // need to catch only InputError.
  EXPECT_THROW(LoadHeightField(folder / "missing.png", {}), InputError);
  EXPECT_THROW(LoadHeightField(folder.path(), {}), InputError);
}

// Other programs' texts (GDAL's, PROJ's) in messages: one line each.
TEST(Text, OneLineJoinsLinesAndDropsControlCharacters) {
  // A run of whitespace and control characters becomes one space, and none is left at either end.
  // The escape character in the fifth case turns into a space while the printable [31m after it
  // stays; text made only of whitespace becomes empty.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text stays", "plain text stays"},
      {"TIFFFetchDirectory: a\nb", "TIFFFetchDirectory: a b"},
      {"first line  \r\n   second\tthird\n", "first line second third"},
      {"\n\nleading", "leading"},
      {"a\x1b[31mb\x7f", "a [31mb"},
      {"\n \t\n", ""},
  };
  for (const auto& [text, line] : cases) EXPECT_EQ(OneLine(text), line) << text;
  EXPECT_EQ(Quoted("a b.tif"), "'a b.tif'");
  EXPECT_EQ(LowerExtension("DEM.TIF"), ".tif");
  EXPECT_EQ(LowerExtension("dem"), "");
}

// What is not a regular file is refused before anything opens it: a FIFO
// would wait for a writer, and a VRT naming one would have GDAL wait too.
TEST(InputErrors, NonRegularFilesAreRefusedUnopened) {
  ScratchFolder folder;
  // Nothing ever writes to this pipe, so a reader that opened it before checking the file type
  // would make the test hang instead of fail.
  ASSERT_EQ(mkfifo((folder / "pipe.png").c_str(), 0600), 0);
  const std::string vrt =
      "<VRTDataset rasterXSize=\"2\" rasterYSize=\"2\"><VRTRasterBand dataType=\"Byte\" "
      "band=\"1\"><SimpleSource><SourceFilename relativeToVRT=\"1\">pipe.png</SourceFilename>"
      "<SourceBand>1</SourceBand></SimpleSource></VRTRasterBand></VRTDataset>";
  WriteFile(folder / "pipe.vrt", Bytes(vrt));
  // The same message is expected from all five calls, so the VRT cases must name the pipe behind
  // the VRT and not the VRT file itself.
  const std::string fifo = "'" + (folder / "pipe.png").string() +
                           "': is a named pipe (FIFO), not a regular file; save what it carries "
                           "to a file and give that";
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"heightmap", [&] { LoadHeightField(folder / "pipe.png", {}); }},
      {"mask", [&] { ReadGrayImage(folder / "pipe.png"); }},
      {"files of the heightmap", [&] { GdalDatasetFiles(folder / "pipe.png"); }},
      {"source of a VRT", [&] { LoadHeightField(folder / "pipe.vrt", {}); }},
      {"files of a VRT", [&] { GdalDatasetFiles(folder / "pipe.vrt"); }},
  };
  for (const auto& [name, run] : cases) {
    SCOPED_TRACE(name);
    try {
      run();
      ADD_FAILURE() << "no error";
    } catch (const InputError& e) {
      EXPECT_EQ(e.what(), fifo);
    }
  }
  // A device takes the same refusal with its own kind named, which shows that the file type is
  // looked up and not assumed to be a pipe.
  try {
    LoadHeightField("/dev/null", {});
    ADD_FAILURE() << "no error";
  } catch (const InputError& e) {
    EXPECT_STREQ(e.what(),
                 "'/dev/null': is a character device, not a regular file; save what it carries "
                 "to a file and give that");
  }
}

// Either case of the letter x separates the two numbers. Signs, spaces, a missing or third number,
// zero and values beyond 32 bits are refused, not clamped.
TEST(GridSizeOption, ParsesWidthByDepth) {
  const GridSize size = ParseGridSize("513x257");
  EXPECT_EQ(size.width, 513);
  EXPECT_EQ(size.depth, 257);
  EXPECT_EQ(ParseGridSize("2X3").depth, 3);
  for (const char* bad :
       {"", "513", "x5", "5x", "5x5x5", "a x b", "-3x4", "0x4", "99999999999x2"}) {
    EXPECT_THROW(ParseGridSize(bad), InputError) << bad;
  }
}

TEST(WindowOption, ParsesFourCountsInSixtyFourBits) {
  // The depth is the largest signed 64-bit value, and the list below holds the next number up,
  // which must be refused and not wrap around. Parsing knows no raster, so it does not compare the
  // window with one.
  const Window w = ParseWindow("3,0,2049,9223372036854775807");
  EXPECT_EQ(w.x, 3);
  EXPECT_EQ(w.z, 0);
  EXPECT_EQ(w.width, 2049);
  EXPECT_EQ(w.depth, INT64_MAX);
  for (const char* bad :
       {"", "1,2,3", "1,2,3,4,5", "-1,0,2,2", "+1,0,2,2", "0,0,0,2", "0,0,2,0", "0,0,2,2,",
        "a,0,2,2", "0,0,9223372036854775808,1", "99999999999999999999,0,1,1"}) {
    try {
      ParseWindow(bad);
      ADD_FAILURE() << bad;
    } catch (const InputError& e) {
      // The message repeats the rejected text as it was given, including when it is empty, and is
      // compared whole.
      EXPECT_EQ(std::string(e.what()),
                "--window '" + std::string(bad) +
                    "' is not a window; write it as X,Z,W,D (first column, first row, columns, "
                    "rows; W and D at least 1), e.g. --window 0,0,2049,2049");
    }
  }
}

TEST(GridLimits, BoundariesOfThe32BitIndexArithmetic) {
  struct Case {
    int64_t width, depth;
    bool fits;
  };
  // Two limits apply: six indices per quad, 6 * (w - 1) * (d - 1), and the number of points, w *
  // d, must both stay below 2^31. A grid one point wide has no quads, so only the second limit can
  // refuse it: 1 x 2147483648 is exactly 2^31 points and fails.
  const Case cases[] = {
      {1, 1, true},           {18919, 18919, true},  // 6 * 18918^2 = 2147344344 < 2^31
      {18920, 18920, false},                         // 6 * 18919^2 = 2147571366 >= 2^31
      {3, 178956971, true},                          // 6 * 2 * 178956970 = 2147483640 < 2^31
      {3, 178956972, false},                         // 6 * 2 * 178956971 = 2147483652
      {2147483647, 1, true},                         // no quads; w*d = 2^31 - 1
      {2147483648, 1, false}, {1, 2147483648, false},
  };
  for (const Case& c : cases) {
    bool fits = true;
    try {
      // The check reports by throwing, so the outcome is turned into a flag that can be compared
      // with the table.
      CheckGridSize(c.width, c.depth, "grid");
    } catch (const InputError&) {
      fits = false;
    }
    EXPECT_EQ(fits, c.fits) << c.width << " x " << c.depth;
  }
}

TEST(HeightFieldEdits, FlipDropAndMask) {
  // 3 x 3 points, 2 x 2 quads; heights are the point numbers.
  HeightField field{3, 3, {0, 1, 2, 3, 4, 5, 6, 7, 8}, {}};
  FlipRows(field);
  EXPECT_EQ(field.heights, (std::vector<float>{6, 7, 8, 3, 4, 5, 0, 1, 2}));

  // Quad 2 (x 0, row 1) has corners 3, 4, 0, 1 after the flip: all below 4.5.
  DropQuadsBelow(field, 4.5f);
  // A quad goes only when all four corners are below the level. Quad 3 has corners 4, 5, 1 and 2
  // and stays because of the 5; quads 0 and 1 reach 7 and 8.
  EXPECT_EQ(field.quadMask, (std::vector<uint8_t>{1, 1, 0, 1}));
  FlipRows(field);  // the mask mirrors with the heights
  // The mask rows {1, 1} and {0, 1} change places. Without that, the hole would stay in the second
  // row while its heights moved to the first.
  EXPECT_EQ(field.quadMask, (std::vector<uint8_t>{0, 1, 1, 1}));
  EXPECT_EQ(CountDrawnQuads(field), 3);

  // One pixel per quad: nonzero keeps; an already dropped quad stays dropped.
  ApplyMaskImage(field, GrayImage{2, 2, 255, {9, 0, 255, 1}}, "m.png");
  EXPECT_EQ(field.quadMask, (std::vector<uint8_t>{0, 0, 1, 1}));

  // One pixel per point: a quad survives only if its four corners are nonzero.
  HeightField grid{3, 3, std::vector<float>(9, 0.0f), {}};
  // The zero pixel is point 8, the last corner of the grid, which belongs to quad 3 alone.
  ApplyMaskImage(grid, GrayImage{3, 3, 255, {1, 1, 1, 1, 1, 1, 1, 1, 0}}, "m.png");
  EXPECT_EQ(grid.quadMask, (std::vector<uint8_t>{1, 1, 1, 0}));

  try {
    // For 3 x 3 points a mask may be 2 x 2 or 3 x 3. A 4 x 3 image fits neither and is refused
    // rather than stretched, with both accepted sizes in the message.
    ApplyMaskImage(grid, GrayImage{4, 3, 255, std::vector<uint16_t>(12, 1)}, "m.png");
    ADD_FAILURE() << "no error";
  } catch (const InputError& e) {
    EXPECT_NE(std::string(e.what()).find("make it 2x2 (one pixel per quad) or 3x3"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace gridmesh::terrain
