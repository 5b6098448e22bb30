// Level-of-detail pyramids and their quantized-mesh folders, every tile
// decoded by an independent decoder (@here/quantized-mesh-decoder under Node).
#include "gridmesh/terrain/pyramid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "gridmesh/terrain/inputs.h"
#include "gridmesh/terrain/quantized_mesh.h"
#include "quantized_mesh_support.h"
#include "test_support.h"

namespace gridmesh::terrain {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DecodeTiles;
using testing::ExpectHorizonPointHidesLast;
using testing::ScratchFolder;

// The runtime is built on the first call, which loads the plugin from the path fixed at build
// time, and every later call returns the same object. The tests here share it, so the plugin is
// loaded once per process.
runtime::Runtime& TestRuntime() {
  static runtime::Runtime rt(runtime::Plugin::Load(GRIDMESH_PLUGIN_PATH));
  return rt;
}

using testing::FolderBytes;

// What a reader gives a DEM in longitude and latitude; the pyramid sizes
// its cells itself.
Georeference Geographic() {
  Georeference g;
  g.crs = "WGS 84 (EPSG:4326)";
  g.geographic = true;
  return g;
}

// ---- Averaging ----

LevelGrid Block(int32_t level, int32_t column0, int32_t row0, int32_t columns, int32_t rows,
                int32_t quads, const std::function<float(int32_t, int32_t)>& height) {
  // Heights go in row by row with x running fastest, so point (x, z) sits at x + z * width.
  // Neighbouring tiles share their border points: one tile of 4 quads is 5 points wide, two are 9.
  LevelGrid g{level, column0, row0, columns, rows, quads, {}};
  for (int32_t z = 0; z < g.depth(); ++z) {
    for (int32_t x = 0; x < g.width(); ++x) g.heights.push_back(height(x, z));
  }
  return g;
}

TEST(PyramidAverage, CoarserBlockHoldsTheParentsOfEveryTile) {
  struct Case {
    int32_t column0, row0, columns, rows;
    int32_t coarseColumn0, coarseRow0, coarseColumns, coarseRows;
  };
  // A parent's index is the child's halved and rounded down. Columns 5 and 6 have the parents 2
  // and 3, so two fine columns that start on an odd index need two coarse ones, while 4 and 5
  // share the single parent 2.
  for (const Case& c :
       {Case{4, 2, 2, 2, 2, 1, 1, 1}, Case{5, 3, 2, 2, 2, 1, 2, 2}, Case{5, 2, 1, 3, 2, 1, 1, 2}}) {
    // The trailing 2 and 1 are the columns and rows of root tiles. They matter at level 0, where
    // the result is widened to all the roots.
    const LevelGrid coarse = AverageDown(
        Block(3, c.column0, c.row0, c.columns, c.rows, 4, [](auto, auto) { return 1.0f; }), 2, 1);
    EXPECT_EQ(coarse.level, 2);
    EXPECT_EQ(coarse.column0, c.coarseColumn0);
    EXPECT_EQ(coarse.row0, c.coarseRow0);
    EXPECT_EQ(coarse.columns, c.coarseColumns);
    EXPECT_EQ(coarse.rows, c.coarseRows);
    EXPECT_EQ(coarse.heights.size(), static_cast<size_t>(coarse.width()) * coarse.depth());
  }
  // Level 0 is every root tile.
  const LevelGrid root =
      AverageDown(Block(1, 1, 0, 1, 1, 4, [](auto, auto) { return 1.0f; }), 2, 1);
  // The fine block holds only tile column 1 of level 1, whose parent is column 0. The result still
  // has both root columns, because level 0 is not cut down to the parents.
  EXPECT_EQ(root.columns, 2);
  EXPECT_EQ(root.rows, 1);
}

TEST(PyramidAverage, TentOfTheFourCellMeansAtEachCoarsePoint) {
  // Fine tiles 2 ... 3 by 0 ... 1 of 4 quads: the coarse tile 1, 0 covers them exactly.
  const auto height = [](int32_t x, int32_t z) { return static_cast<float>(x * x + 10 * z); };
  // Two tiles of 4 quads give 9 x 9 fine points, and coarse point (x, z) lies on fine point (2x,
  // 2z). The means of the four cells around a point, averaged again, weigh the fine points 1, 2, 1
  // over 4 in each direction.
  const LevelGrid fine = Block(2, 2, 0, 2, 2, 4, height);
  const LevelGrid coarse = AverageDown(fine, 2, 1);
  ASSERT_EQ(coarse.width(), 5);
  const auto at = [&](int32_t x, int32_t z) {
    return coarse.heights[static_cast<size_t>(x) + static_cast<size_t>(z) * coarse.width()];
  };
  // Inside: (x-1)² + 2x² + (x+1)² over 4 is x² + 1/2; the rows' 10 z stays linear.
  EXPECT_EQ(at(2, 2), 4.0f * 4.0f + 0.5f + 40.0f);
  // Coarse (1, 3) is fine (2, 6), hence 2² + 1/2 from the columns and 10 * 6 from the rows. The
  // sums are small multiples of 1/16, which a float holds exactly, so exact comparison is sound.
  EXPECT_EQ(at(1, 3), 2.0f * 2.0f + 0.5f + 60.0f);
  // On the block's rim the samples beyond it count as 0: at corner (0, 0),
  // (4 h(0, 0) + 2 h(1, 0) + 2 h(0, 1) + h(1, 1)) / 16 = (0 + 2 + 20 + 11) / 16.
  EXPECT_EQ(at(0, 0), 33.0f / 16.0f);
}

TEST(PyramidAverage, SameBitsOnAnyNumberOfThreads) {
  const auto height = [](int32_t x, int32_t z) {
    return static_cast<float>(std::sin(x * 0.37) * 100.0 + std::cos(z * 0.21) * 33.3);
  };
  // Columns 7 to 11 and rows 3 to 6 start on odd indices, so the outermost coarse tiles are only
  // half covered and the zero rim takes part in the comparison too.
  const LevelGrid fine = Block(5, 7, 3, 5, 4, 16, height);
  const LevelGrid one = AverageDown(fine, 2, 1);
  const LevelGrid four = AverageDown(fine, 2, 1, testing::ThreadLoop(4));
  // Comparing bytes is stricter than comparing floats: 0 and -0 would count as different, and
  // equal NaNs as the same.
  EXPECT_EQ(testing::AsBytes(one.heights), testing::AsBytes(four.heights));
}

// ---- A whole pyramid ----

// A DEM of hills over 0.7 x 0.5 degrees across the root tiles' border (the
// prime meridian), sampled on 129 x 97 points.
HeightField HillsDem() {
  HeightField field(129, 97);
  for (int32_t z = 0; z < field.depth; ++z) {
    for (int32_t x = 0; x < field.width; ++x) {
      // The sine and cosine term stays within 400 and the ramp adds at most 3 * 128 = 384, so
      // heights lie between 500 and 1684 m. The range check on decoded tiles relies on this.
      field.heights.push_back(
          static_cast<float>(900.0 + 400.0 * std::sin(x * 0.09) * std::cos(z * 0.07) + 3.0 * x));
    }
  }
  field.georeference = Geographic();
  return field;
}
// The order is west, south, east, north, in degrees. West is negative and east positive, so the
// DEM needs tiles on both sides of longitude 0.
constexpr GeographicExtent kHillsExtent{-0.3, 44.8, 0.4, 45.3};

struct Written {
  fs::path folder;
  PyramidSummary summary;
};

// What each profile's pyramid of the hills must be.
struct ProfileCase {
  TmsProfileKind kind;
  const char* name;
  const char* projection;
  int32_t finest;           // level
  const char* root;         // available[0]
  // Rows count from the south, as TMS has them. A geographic level 10 tile is 180 / 1024 = 0.17578
  // degrees, so columns run from floor(179.7 / 0.17578) = 1022 to floor(180.4 / 0.17578) = 1026,
  // and rows from floor(134.8 / 0.17578) = 766 to floor(135.3 / 0.17578) = 769.
  const char* finestRange;  // available[finest]
  // The expected error bound of the finest level is derived from this, so it must change together
  // with `finest`.
  double cellDegrees;       // of the finest level, along a parallel
};
const ProfileCase kProfiles[] = {
    // Cells of 180 / 2^L / 64 degrees no larger than the DEM's 0.5 / 96: L = 10;
    // both root tiles, and at level 10 the 5 x 4 tiles the DEM touches.
    {TmsProfileKind::kGeographic, "geographic", "EPSG:4326", 10,
     R"([{"startX":0,"startY":0,"endX":1,"endY":0}])",
     R"([{"startX":1022,"startY":766,"endX":1026,"endY":769}])", 180.0 / 1024 / 64},
    // Cells of 360 / 2^L / 64 degrees of Mercator, no larger on the ground at
    // 45.05 N than the DEM's: L = 11; the one root tile.
    {TmsProfileKind::kWebMercator, "web_mercator", "EPSG:3857", 11,
     R"([{"startX":0,"startY":0,"endX":0,"endY":0}])",
     R"([{"startX":1022,"startY":1309,"endX":1026,"endY":1313}])", 360.0 / 2048 / 64},
};

// GoogleTest finds this overload by the argument's type and uses it to print the parameter, which
// would otherwise show up as raw bytes.
void PrintTo(const ProfileCase& c, std::ostream* out) {
  *out << c.name;
}

// The hills' pyramid of each profile on one and on four workers, and gzipped.
struct ProfileRun {
  Written one, four, gzip;
  // Both are read from the folder of `one`. The other two runs are compared against it, so checks
  // on these values cover them as well.
  json decoded, layer;
  std::vector<int64_t> progress;  // of `one`
  int64_t total = 0;
};

class PyramidFolderTest : public ::testing::TestWithParam<ProfileCase> {
 protected:
  // Runs once before the suite's first test, when no parameter is set yet, so it builds the
  // pyramids of every profile rather than asking GetParam. The tests then only read the results,
  // which spares writing and decoding the folders again for each one.
  static void SetUpTestSuite() {
    scratch_ = new ScratchFolder;
    runs_ = new std::map<std::string, ProfileRun>;
    for (const ProfileCase& c : kProfiles) {
      // References to map entries stay valid while other entries are added, so the callback below
      // may capture this one.
      ProfileRun& run = (*runs_)[c.name];
      const fs::path base = *scratch_ / c.name;
      // Only the parent folder is made here. The last part of each path is left to WritePyramid,
      // which refuses a folder that already holds files.
      fs::create_directory(base);
      PyramidOptions options;
      options.profile = c.kind;
      options.progress = [&run](int64_t written, int64_t total) {
        run.progress.push_back(written);
        run.total = total;
      };
      run.one = {base / "one",
                 WritePyramid(TestRuntime(), HillsDem(), kHillsExtent, options, base / "one")};
      // Without this reset the next two runs would append their counts to run.progress, which must
      // hold the sequence of the first run alone.
      options.progress = {};
      // The loop stays set for the gzip run too, so that one also runs on four workers and is
      // compared with the result of the default loop.
      options.loop = ParallelLoop::OnRuntime(TestRuntime(), 4);
      run.four = {base / "four",
                  WritePyramid(TestRuntime(), HillsDem(), kHillsExtent, options, base / "four")};
      options.gzip = true;
      run.gzip = {base / "gzip",
                  WritePyramid(TestRuntime(), HillsDem(), kHillsExtent, options, base / "gzip")};
      run.decoded = DecodeTiles(run.one.folder);
      std::ifstream in(run.one.folder / "layer.json");
      run.layer = json::parse(in);
    }
  }
  static void TearDownTestSuite() {
    delete runs_;
    delete scratch_;
  }
  // Builds the same relative path that keys the decoded tiles, so the result can be looked up in
  // Tiles() directly. The order is level, column, row.
  static std::string Name(int32_t z, int32_t x, int32_t y) {
    return std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y) + ".terrain";
  }
  // The lookup goes by profile name, so names in kProfiles must be unique. `at` throws on a
  // missing entry instead of adding an empty run.
  const ProfileRun& Run() const { return runs_->at(GetParam().name); }
  const json& Tiles() const { return Run().decoded; }
  GeographicRectangle Rectangle(int32_t z, int32_t x, int32_t y) const {
    return TmsProfile(GetParam().kind).Tile(z, x, y);
  }

  // Static because GoogleTest makes a new fixture object for each test while the runs must outlive
  // them all. Both are null until SetUpTestSuite fills them.
  static ScratchFolder* scratch_;
  static std::map<std::string, ProfileRun>* runs_;
};
ScratchFolder* PyramidFolderTest::scratch_ = nullptr;
std::map<std::string, ProfileRun>* PyramidFolderTest::runs_ = nullptr;

// The profile's name becomes part of the test's name, where GoogleTest accepts only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Profiles, PyramidFolderTest, ::testing::ValuesIn(kProfiles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(PyramidFolderTest, SameBytesOnOneAndOnFourWorkers) {
  const auto one = FolderBytes(Run().one.folder);
  const auto four = FolderBytes(Run().four.folder);
  ASSERT_EQ(one.size(), four.size());
  // With equal counts, finding each name of `one` in `four` proves that the two sets of names
  // match; `at` throws if one is absent. EXPECT_TRUE keeps a failure from printing whole files.
  for (const auto& [name, bytes] : one) EXPECT_TRUE(four.at(name) == bytes) << name;
}

TEST_P(PyramidFolderTest, GzipHoldsTheSameTiles) {
  // The comparison covers names and decoded content, not file bytes, which differ by the
  // compression.
  EXPECT_EQ(DecodeTiles(Run().gzip.folder), Tiles());
  EXPECT_LT(Run().gzip.summary.bytes, Run().one.summary.bytes);
}

TEST_P(PyramidFolderTest, LayerJsonListsExactlyTheTilesWritten) {
  const ProfileCase& c = GetParam();
  const json& layer = Run().layer;
  EXPECT_EQ(layer["tilejson"], "2.1.0");
  EXPECT_EQ(layer["format"], "quantized-mesh-1.0");
  EXPECT_EQ(layer["tiles"], json::array({"{z}/{x}/{y}.terrain"}));
  EXPECT_EQ(layer["projection"], c.projection);
  EXPECT_EQ(layer["scheme"], "tms");
  EXPECT_EQ(layer["bounds"], json::array({-0.3, 44.8, 0.4, 45.3}));
  EXPECT_EQ(layer["extensions"], json::array({"octvertexnormals", "metadata"}));
  // Asserted rather than expected, because the last lines of the test index this array by the
  // finest level.
  ASSERT_EQ(layer["available"].size(), static_cast<size_t>(c.finest) + 1);
  EXPECT_EQ(Run().one.summary.levels, c.finest + 1);
  EXPECT_EQ(layer["maxzoom"], c.finest);
  std::set<std::string> listed;
  for (size_t z = 0; z < layer["available"].size(); ++z) {
    for (const json& r : layer["available"][z]) {
      // Both ends of a range belong to it: startX 0 with endX 1 means the two columns 0 and 1.
      for (int32_t x = r["startX"]; x <= r["endX"].get<int32_t>(); ++x) {
        for (int32_t y = r["startY"]; y <= r["endY"].get<int32_t>(); ++y) {
          listed.insert(Name(static_cast<int32_t>(z), x, y));
        }
      }
    }
  }
  std::set<std::string> written;
  for (const auto& [name, tile] : Tiles().items()) written.insert(name);
  // Equality of the sets catches both mistakes: a listed tile without a file, which a reader would
  // ask for in vain, and a file that no range mentions.
  EXPECT_EQ(listed, written);
  EXPECT_EQ(static_cast<int64_t>(written.size()), Run().one.summary.tiles);
  // Progress counted every tile once, against the total known from the start.
  EXPECT_EQ(Run().total, Run().one.summary.tiles);
  std::vector<int64_t> counts(static_cast<size_t>(Run().total));
  std::iota(counts.begin(), counts.end(), 1);
  // The callback must report 1, 2, 3 and so on up to the total, in that order, with no count
  // skipped or repeated.
  EXPECT_EQ(Run().progress, counts);
  EXPECT_EQ(layer["available"][0], json::parse(c.root));
  EXPECT_EQ(layer["available"][static_cast<size_t>(c.finest)], json::parse(c.finestRange));
}

TEST_P(PyramidFolderTest, EachLevelWithinTwiceItsChildsBound) {
  const PyramidSummary& s = Run().one.summary;
  ASSERT_EQ(s.bounds.size(), static_cast<size_t>(GetParam().finest) + 1);
  // A tenth of the finest cell's north-south size at the equator, where the
  // meridian's radius is a (1 - e²).
  const double a = 6378137.0, b = 6356752.3142451793, e2 = 1.0 - (b * b) / (a * a);
  const double cell = a * (3.14159265358979323846 / 180.0) * GetParam().cellDegrees;
  // Compared exactly, so the factors are multiplied in a fixed order; another grouping could
  // differ in the last bit. For the geographic profile the cell is about 303.7 m from north to
  // south, which makes the bound about 30.4 m.
  EXPECT_EQ(s.bounds.back(), 0.1 * ((1.0 - e2) * cell));
  for (size_t l = 0; l < s.bounds.size(); ++l) {
    EXPECT_LE(s.measuredErrors[l], s.bounds[l]) << l;
    if (l + 1 < s.bounds.size()) {
      // Doubling a double is exact, so no tolerance is needed. Ten doublings from level 10 take
      // the geographic bound from about 30.4 m to about 31 km at level 0.
      EXPECT_EQ(s.bounds[l], 2.0 * s.bounds[l + 1]) << l;
    }
  }
  // A zero here would mean that the error was never measured, and the comparisons above would then
  // pass without proving anything.
  EXPECT_GT(s.measuredErrors.back(), 0.0);
}

// Longitude, latitude and height of decoded vertex i.
struct Decoded {
  // Only a reference is kept, so the decoded JSON must outlive this object.
  const json& tile;
  GeographicRectangle rectangle;
  double Longitude(size_t i) const {
    // u runs from 0 on the west edge to 32767 on the east edge, so both edges come out on the
    // rectangle's own limits.
    return rectangle.west +
           tile["u"][i].get<double>() / 32767.0 * (rectangle.east - rectangle.west);
  }
  double Latitude(size_t i) const {
    return rectangle.south +
           tile["v"][i].get<double>() / 32767.0 * (rectangle.north - rectangle.south);
  }
  double Height(size_t i) const {
    const double lo = tile["header"]["minHeight"], hi = tile["header"]["maxHeight"];
    return lo + tile["height"][i].get<double>() / 32767.0 * (hi - lo);
  }
  // The height as a whole number of the tile's height steps.
  int64_t HeightSteps(size_t i) const {
    // Each tile quantizes from its own minimum, so raw values of two tiles can't be compared.
    // Adding the minimum in steps gives a common count: with a step of 0.5 m, a minimum of 100 m
    // and a raw value of 3 give 200 + 3 = 203.
    const double lo = tile["header"]["minHeight"], hi = tile["header"]["maxHeight"];
    const double step = (hi - lo) / 32767.0;
    return static_cast<int64_t>(lo / step) + tile["height"][i].get<int64_t>();
  }
};

TEST_P(PyramidFolderTest, EveryTileDecodesWithinItsRectangleSphereAndHorizon) {
  for (const auto& [name, tile] : Tiles().items()) {
    SCOPED_TRACE(name);
    int32_t z = 0, x = 0, y = 0;
    // Scanning stops after the third number, so the file extension is ignored.
    ASSERT_EQ(std::sscanf(name.c_str(), "%d/%d/%d", &z, &x, &y), 3);
    const Decoded d{tile, Rectangle(z, x, y)};
    const size_t n = tile["u"].size();
    ASSERT_GT(n, 3u);
    const json& h = tile["header"];
    const double lo = h["minHeight"], hi = h["maxHeight"];
    EXPECT_LE(lo, hi);
    // The DEM lies between 500 and 1700 m, and 0 beyond it.
    EXPECT_GE(lo, -1.0);
    EXPECT_LE(hi, 1700.0 * 2);
    std::vector<double> ecef;
    for (size_t i = 0; i < n; ++i) {
      EXPECT_LE(tile["u"][i].get<int>(), 32767);
      EXPECT_LE(tile["v"][i].get<int>(), 32767);
      EXPECT_GE(d.Height(i), lo);
      EXPECT_LE(d.Height(i), hi);
      double p[3];
      ToEcef(d.Longitude(i), d.Latitude(i), d.Height(i), Ellipsoid{}, p);
      ecef.insert(ecef.end(), p, p + 3);
      const double c[3] = {h["boundingSphereCenterX"], h["boundingSphereCenterY"],
                           h["boundingSphereCenterZ"]};
      const double r = std::hypot(p[0] - c[0], p[1] - c[1], p[2] - c[2]);
      // The slack of a thousandth of a millimetre covers rounding in the conversion to
      // Earth-centred coordinates; a vertex further out would break culling by the sphere.
      EXPECT_LE(r, h["boundingSphereRadius"].get<double>() + 1e-6) << i;
    }
    const double point[3] = {h["horizonOcclusionPointX"], h["horizonOcclusionPointY"],
                             h["horizonOcclusionPointZ"]};
    // Checked from level 2 on only. Coarser tiles span very large parts of the globe, up to all
    // 360 degrees of longitude in the Web Mercator root.
    if (z >= 2) ExpectHorizonPointHidesLast(ecef, point);

    // Counter-clockwise triangles that cover the square exactly once.
    const auto& t = tile["triangles"];
    int64_t area = 0;
    for (size_t k = 0; k < t.size(); k += 3) {
      const auto [a, b, c] = std::array<size_t, 3>{t[k], t[k + 1], t[k + 2]};
      const int64_t ux = tile["u"][b].get<int64_t>() - tile["u"][a].get<int64_t>();
      const int64_t uy = tile["v"][b].get<int64_t>() - tile["v"][a].get<int64_t>();
      const int64_t vx = tile["u"][c].get<int64_t>() - tile["u"][a].get<int64_t>();
      const int64_t vy = tile["v"][c].get<int64_t>() - tile["v"][a].get<int64_t>();
      // The cross product of two sides is twice the triangle's signed area. It is positive for
      // counter-clockwise order with u to the east and v to the north, and zero for a degenerate
      // triangle, which fails as well.
      const int64_t twice = ux * vy - uy * vx;
      EXPECT_GT(twice, 0) << "triangle " << k / 3;
      area += twice;
    }
    // Twice the square's area is 2,147,352,578. Integer arithmetic keeps the sum exact, so even
    // the smallest gap or overlap changes it unless another one cancels it.
    EXPECT_EQ(area, int64_t{2} * 32767 * 32767);

    // Edge lists: exactly the rim's vertices, in the order readers walk it.
    struct Edge {
      const char* name;
      const char* coordinate;
      int value;
      const char* along;
      bool ascending;
    };
    // West is listed from south to north, north from west to east, east from north to south and
    // south from east to west, which together walk the rim clockwise.
    for (const Edge& e :
         {Edge{"west", "u", 0, "v", true}, Edge{"south", "v", 0, "u", false},
          Edge{"east", "u", 32767, "v", false}, Edge{"north", "v", 32767, "u", true}}) {
      std::vector<size_t> expected;
      for (size_t i = 0; i < n; ++i) {
        if (tile[e.coordinate][i] == e.value) expected.push_back(i);
      }
      std::vector<size_t> list = tile[e.name].get<std::vector<size_t>>();
      // Compared as sets, so this line checks only which vertices are listed; the loop below
      // checks their order.
      EXPECT_EQ(std::set<size_t>(list.begin(), list.end()),
                std::set<size_t>(expected.begin(), expected.end()))
          << e.name;
      for (size_t k = 1; k < list.size(); ++k) {
        const int previous = tile[e.along][list[k - 1]], next = tile[e.along][list[k]];
        // The comparison is strict, so a vertex listed twice fails here although the sets above
        // would not show it.
        EXPECT_TRUE(e.ascending ? previous < next : previous > next) << e.name;
      }
    }
    // Each normal takes two bytes, so vertex i has its pair at 2i and 2i + 1. Later tests index
    // the array that way.
    ASSERT_EQ(tile["normals"].size(), 2 * n);
  }
}

// The rim of one side as (position along it, height in steps, normal bytes).
std::vector<std::array<int64_t, 4>> Side(const json& tile, const char* side, const char* along,
                                         const Decoded& d) {
  std::vector<std::array<int64_t, 4>> points;
  for (const auto& i : tile[side]) {
    const size_t k = i;
    // The position comes first so that sorting orders the points along the edge. Heights are
    // counted in steps because neighbouring tiles may have different minimums.
    points.push_back({tile[along][k].get<int64_t>(), d.HeightSteps(k),
                      tile["normals"][2 * k].get<int64_t>(),
                      tile["normals"][2 * k + 1].get<int64_t>()});
  }
  // Two neighbours list their common edge in opposite directions, one as its east side and the
  // other as its west side. Sorting makes the lists comparable element by element.
  std::sort(points.begin(), points.end());
  return points;
}

TEST_P(PyramidFolderTest, NeighboursShareTheirEdgesVertexForVertex) {
  int pairs = 0;
  for (const auto& [name, tile] : Tiles().items()) {
    int32_t z = 0, x = 0, y = 0;
    ASSERT_EQ(std::sscanf(name.c_str(), "%d/%d/%d", &z, &x, &y), 3);
    const Decoded d{tile, Rectangle(z, x, y)};
    // Looking only to the east and to the north visits each pair of neighbours once.
    for (const auto& [dx, dy] : {std::pair{1, 0}, std::pair{0, 1}}) {
      const std::string other = Name(z, x + dx, y + dy);
      // Tiles on the border of the covered area have no neighbour there. The check must also come
      // before the lookup below, as reading an absent key from a const JSON object is undefined.
      if (!Tiles().contains(other)) continue;
      SCOPED_TRACE(name + " and " + other);
      const json& next = Tiles()[other];
      const Decoded e{next, Rectangle(z, x + dx, y + dy)};
      // The same points, the same heights to the step, the same normals.
      if (dx == 1) {
        EXPECT_EQ(Side(tile, "east", "v", d), Side(next, "west", "v", e));
      } else {
        EXPECT_EQ(Side(tile, "north", "u", d), Side(next, "south", "u", e));
      }
      ++pairs;
    }
  }
  // Guards against a loop that compares nothing. The 5 x 4 tiles of geographic level 10 alone give
  // 4 * 4 + 5 * 3 = 31 pairs.
  EXPECT_GT(pairs, 30);
}

TEST_P(PyramidFolderTest, MetadataNamesTheChildrenWritten) {
  for (const auto& [name, tile] : Tiles().items()) {
    int32_t z = 0, x = 0, y = 0;
    ASSERT_EQ(std::sscanf(name.c_str(), "%d/%d/%d", &z, &x, &y), 3);
    std::set<std::string> children, listed;
    for (int32_t i = 0; i < 2; ++i) {
      for (int32_t j = 0; j < 2; ++j) {
        // Tile (x, y) splits into columns 2x and 2x + 1 and rows 2y and 2y + 1 one level down. On
        // the finest level none of these exist, so the listed ranges must be empty too.
        if (Tiles().contains(Name(z + 1, 2 * x + i, 2 * y + j))) {
          children.insert(Name(z + 1, 2 * x + i, 2 * y + j));
        }
      }
    }
    const json& available = tile["metadata"]["available"];
    // The list holds one level only, the one directly below the tile, and is present even when
    // there are no children.
    ASSERT_EQ(available.size(), 1u) << name;
    for (const json& r : available[0]) {
      for (int32_t i = r["startX"]; i <= r["endX"].get<int32_t>(); ++i) {
        for (int32_t j = r["startY"]; j <= r["endY"].get<int32_t>(); ++j) {
          listed.insert(Name(z + 1, i, j));
        }
      }
    }
    EXPECT_EQ(listed, children) << name;
  }
}

// Cesium's oct decoding of two bytes.
std::array<double, 3> OctDecode(int bx, int by) {
  double x = bx / 255.0 * 2.0 - 1.0, y = by / 255.0 * 2.0 - 1.0;
  const double z = 1.0 - std::fabs(x) - std::fabs(y);
  // A negative z marks the lower hemisphere, which the encoding folds into the corners of the
  // square. Bytes 255 and 255 give x = y = 1 and z = -1, which unfolds to (0, 0, -1).
  if (z < 0.0) {
    // The old x is needed for the new y, after x itself has been overwritten.
    const double ox = x;
    x = (1.0 - std::fabs(y)) * (ox < 0.0 ? -1.0 : 1.0);
    y = (1.0 - std::fabs(ox)) * (y < 0.0 ? -1.0 : 1.0);
  }
  const double length = std::sqrt(x * x + y * y + z * z);
  return {x / length, y / length, z / length};
}

TEST(PyramidNormals, LeanDownhillOnTheEllipsoidInEitherProfile) {
  // A plane rising 50 m per column eastward and 40 m per row northward, over
  // 0.2 x 0.1 degrees at 46 N in cells of 0.003125 degrees.
  HeightField field(65, 33);
  for (int32_t z = 0; z < field.depth; ++z) {
    for (int32_t x = 0; x < field.width; ++x) {
      // Row 0 is the northern row, so the northward rise counts from the last row up.
      field.heights.push_back(100.0f + 50.0f * x + 40.0f * (field.depth - 1 - z));
    }
  }
  field.georeference = Geographic();
  const GeographicExtent extent{7.0, 46.0, 7.2, 46.1};
  constexpr double kRadians = 3.14159265358979323846 / 180.0;
  // Ground metres per degree at 46.05 N on WGS 84, and the plane's normal
  // (east, north, up).
  const double a = 6378137.0, e2 = 0.00669437999014;
  const double phi = 46.05 * kRadians;
  const double w = std::sqrt(1.0 - e2 * std::sin(phi) * std::sin(phi));
  // Slope is the rise per column over the column's length on the ground: 50 m over about 241.9 m
  // is 0.207. The same for rows gives 40 m over about 347.4 m, or 0.115, so the unit normal is
  // about -0.201 east and -0.112 north.
  const double east = 50.0 / (0.2 / 64 * a * kRadians * std::cos(phi) / w);
  const double north = 40.0 / (0.1 / 32 * a * (1.0 - e2) / (w * w * w) * kRadians);
  const double length = std::sqrt(1.0 + east * east + north * north);
  for (const TmsProfileKind kind : {TmsProfileKind::kGeographic, TmsProfileKind::kWebMercator}) {
    SCOPED_TRACE(TmsProfile(kind).projection());
    ScratchFolder scratch;
    PyramidOptions options;
    // Eleven levels are 0 to 10, so level 10, the one examined below, is the finest.
    options.levels = 11;
    options.profile = kind;
    WritePyramid(TestRuntime(), field, extent, options, scratch / "plane");
    const json decoded = DecodeTiles(scratch / "plane");
    int inside = 0, outside = 0;
    for (const auto& [name, tile] : decoded.items()) {
      int32_t z = 0, x = 0, y = 0;
      ASSERT_EQ(std::sscanf(name.c_str(), "%d/%d/%d", &z, &x, &y), 3);
      if (z != 10) continue;
      const Decoded d{tile, TmsProfile(kind).Tile(z, x, y)};
      for (size_t i = 0; i < tile["u"].size(); ++i) {
        const double lambda = d.Longitude(i) * kRadians, latitude = d.Latitude(i);
        const double p = latitude * kRadians;
        const auto n = OctDecode(tile["normals"][2 * i], tile["normals"][2 * i + 1]);
        // Up, east and north at the vertex, in Earth-centred axes. Decoded normals use those axes
        // too, so dot products with these three give the local slope.
        const double upAxis[3] = {std::cos(p) * std::cos(lambda), std::cos(p) * std::sin(lambda),
                                  std::sin(p)};
        const double eastAxis[3] = {-std::sin(lambda), std::cos(lambda), 0.0};
        const double northAxis[3] = {-std::sin(p) * std::cos(lambda),
                                     -std::sin(p) * std::sin(lambda), std::cos(p)};
        const auto dot = [&](const double v[3]) { return n[0] * v[0] + n[1] * v[1] + n[2] * v[2]; };
        const double margin = 0.01;
        // The surface drops from the plane to 0 at the DEM's rim, which tilts normals nearby. The
        // margin of 0.01 degrees exceeds one cell in both profiles (0.0027 and 0.0055), and
        // vertices within it are checked by neither branch.
        if (d.Longitude(i) > 7.0 + margin && d.Longitude(i) < 7.2 - margin &&
            latitude > 46.0 + margin && latitude < 46.1 - margin) {
          // Within the oct encoding's resolution (about 0.006) of the plane's.
          EXPECT_NEAR(dot(eastAxis), -east / length, 0.015) << name << " " << i;
          EXPECT_NEAR(dot(northAxis), -north / length, 0.015) << name << " " << i;
          ++inside;
        } else if (d.Longitude(i) < 7.0 - margin || d.Longitude(i) > 7.2 + margin ||
                   latitude < 46.0 - margin || latitude > 46.1 + margin) {
          // Beyond the DEM the height is 0, so the normal must be the ellipsoid's own. A cosine of
          // 0.9999 allows a tilt of about 0.8 degrees, which leaves room for the two-byte
          // encoding.
          EXPECT_GT(dot(upAxis), 0.9999) << name << " " << i;
          ++outside;
        }
      }
    }
    EXPECT_GT(inside, 0);
    EXPECT_GT(outside, 0);
  }
}

TEST(PyramidFinest, TakesTheDemsOwnPointsWhereTheyLieOnItsGrid) {
  // 65 x 65 points in level-10 cells, corner on a tile corner: one tile of
  // the finest level, whose every grid point is a DEM point.
  const double tile = 180.0 / 1024;
  // Rows are counted from the north here but from the south in file names: row 250 of 1024 becomes
  // 1023 - 250 = 773.
  const GeographicExtent extent{-180.0 + 1030 * tile, 90.0 - 251 * tile, -180.0 + 1031 * tile,
                                90.0 - 250 * tile};
  HeightField field(65, 65);
  for (int32_t i = 0; i < 65 * 65; ++i) {
    // Scattered heights from 0 to 499.5 m leave few flat spots that a mesh could simplify. The
    // product must be 64-bit, since 4224² * 7919 is about 1.4e11.
    field.heights.push_back(static_cast<float>((int64_t{i} * i * 7919 + i * 13) % 1000) * 0.5f);
  }
  field.georeference = Geographic();
  ScratchFolder scratch;
  PyramidOptions options;
  options.levels = 11;
  options.maxError = 0.0;
  WritePyramid(TestRuntime(), field, extent, options, scratch / "aligned");
  const json decoded = DecodeTiles(scratch / "aligned");
  const std::string name = "10/1030/773.terrain";  // row 250 from the north
  ASSERT_TRUE(decoded.contains(name));
  // Levels 0 to 10 hold one tile each, which makes 11, and the second root makes 12.
  EXPECT_EQ(decoded.size(), 12u);  // and one ancestor on each coarser level, both roots
  const json& t = decoded[name];
  const Decoded d{t, TmsProfile(TmsProfileKind::kGeographic).Tile(10, 1030, 773)};
  // Each vertex's height is the DEM's, in whole height steps.
  ASSERT_GT(t["u"].size(), 65u * 65u / 2);
  const double lo = t["header"]["minHeight"], hi = t["header"]["maxHeight"];
  const double step = (hi - lo) / 32767;
  for (size_t i = 0; i < t["u"].size(); ++i) {
    // Rounds u to the nearest of the 64 columns: column 1 is stored as 512, and (512 * 64 + 16383)
    // / 32767 gives 1. The row is subtracted from 64 because v grows northward while DEM rows run
    // southward.
    const int64_t x = (t["u"][i].get<int64_t>() * 64 + 16383) / 32767;
    const int64_t z = 64 - (t["v"][i].get<int64_t>() * 64 + 16383) / 32767;
    const double h = field.heights[static_cast<size_t>(x + 65 * z)];
    EXPECT_EQ(d.HeightSteps(i), std::llround(h / step)) << x << ", " << z;
  }
}

// A GeoTIFF read as the tool reads it, placed by its geotransform: a south-up
// raster (rows running north) of a plane rising to the north-east lands in
// the pyramid with its heights where they belong.
TEST(PyramidPlacement, SouthUpGeoTiffLandsNorthUp) {
  ScratchFolder scratch;
  testing::RasterFixture r;
  r.width = 41;
  r.depth = 21;
  r.type = 6;  // GDT_Float32
  const double cell = 0.005;
  // Row 0 is the southern row, at 46.0 N (its pixel's lower corner).
  r.geotransform = {7.0, cell, 0.0, 46.0, 0.0, cell};
  r.epsg = 4326;
  const auto plane = [](double longitude, double latitude) {
    return 500.0 + 3000.0 * (longitude - 7.0) + 8000.0 * (latitude - 46.0);
  };
  for (int32_t z = 0; z < r.depth; ++z) {
    for (int32_t x = 0; x < r.width; ++x) {
      // Samples stand for pixel centres, half a cell in from the corner that the geotransform
      // gives.
      r.samples.push_back(plane(7.0 + (x + 0.5) * cell, 46.0 + (z + 0.5) * cell));
    }
  }
  testing::WriteRaster(scratch / "south_up.tif", "GTiff", r);
  const HeightField field = LoadHeightField(scratch / "south_up.tif", {});
  const GeographicExtent extent = ExtentOfGeoTransform(r.geotransform.data(), r.width, r.depth);
  // The extent reaches from centre to centre of the outer samples, so the south edge is 46.0025
  // rather than the pixel's corner at 46.0.
  EXPECT_EQ(extent.south, 46.0 + 0.5 * cell);
  EXPECT_EQ(extent.west, 7.0 + 0.5 * cell);
  PyramidOptions options;
  options.levels = 12;
  options.maxError = 0.0;
  WritePyramid(TestRuntime(), field, extent, options, scratch / "pyramid");
  const json decoded = DecodeTiles(scratch / "pyramid");
  int inside = 0;
  for (const auto& [name, tile] : decoded.items()) {
    int32_t z = 0, x = 0, y = 0;
    ASSERT_EQ(std::sscanf(name.c_str(), "%d/%d/%d", &z, &x, &y), 3);
    if (z != 11) continue;
    const Decoded d{tile, TmsProfile(TmsProfileKind::kGeographic).Tile(z, x, y)};
    for (size_t i = 0; i < tile["u"].size(); ++i) {
      const double longitude = d.Longitude(i), latitude = d.Latitude(i);
      // Vertices outside the extent have height 0 rather than the plane's, and those on its edge
      // are left out as well.
      if (longitude <= extent.west || longitude >= extent.east || latitude <= extent.south ||
          latitude >= extent.north) {
        continue;
      }
      // Within a metre: u and v round the point's place to 1/32767 of the
      // tile (0.08 m of height here), the heights to their step.
      EXPECT_NEAR(d.Height(i), plane(longitude, latitude), 1.0) << name << " " << i;
      ++inside;
    }
  }
  EXPECT_GT(inside, 20);
}

TEST(PyramidEllipsoid, TilesStandOnTheBodyAsked) {
  // Mars as a sphere: every tile's bounding sphere centre lies within the
  // hills' heights of its surface, and the horizon points outside it.
  ScratchFolder scratch;
  PyramidOptions options;
  options.levels = 6;
  options.ellipsoid = {3396190.0, 3396190.0};
  WritePyramid(TestRuntime(), HillsDem(), kHillsExtent, options, scratch / "mars");
  const json decoded = DecodeTiles(scratch / "mars");
  ASSERT_FALSE(decoded.empty());
  for (const auto& [name, tile] : decoded.items()) {
    const json& h = tile["header"];
    const double point[3] = {h["horizonOcclusionPointX"], h["horizonOcclusionPointY"],
                             h["horizonOcclusionPointZ"]};
    // The horizon point is given in units of the ellipsoid's radii, so length 1 is the surface of
    // whichever body is used.
    EXPECT_GT(std::hypot(point[0], point[1], point[2]), 1.0) << name;
    // Searching backwards from position 0 tests whether the name starts with "5/", the finest of
    // the six levels.
    if (name.rfind("5/", 0) != 0) continue;  // small tiles: their centre near the surface
    const double r = std::hypot(h["boundingSphereCenterX"].get<double>(),
                                h["boundingSphereCenterY"].get<double>(),
                                h["boundingSphereCenterZ"].get<double>());
    // The centre may lie below the surface because the ground curves away: over half a tile, 2.8
    // degrees, the drop is about 4 km. Tiles placed on Earth's radius would miss this range by
    // almost 3000 km.
    EXPECT_GT(r, 3396190.0 - 5e4) << name;
    EXPECT_LT(r, 3396190.0 + 2e3) << name;
  }
}

TEST(PyramidExtent, SampleCentresOfAnyRowAndColumnOrder) {
  struct Case {
    const char* name;
    double transform[6];
    GeographicExtent extent;
  };
  // 5 x 3 samples of 0.25 x 0.5 degrees whose corner is at 7 E, 46 N.
  for (const Case& c :
       {Case{"north-up", {7.0, 0.25, 0, 46.0, 0, -0.5}, {7.125, 44.75, 8.125, 45.75}},
        Case{"south-up", {7.0, 0.25, 0, 46.0, 0, 0.5}, {7.125, 46.25, 8.125, 47.25}},
        Case{"west-running", {7.0, -0.25, 0, 46.0, 0, -0.5}, {5.875, 44.75, 6.875, 45.75}}}) {
    // For the north-up case west is 7 + 0.25 / 2 = 7.125 and east is four steps further at 8.125;
    // north is 46 - 0.5 / 2 = 45.75 and south two steps lower at 44.75. These fractions are exact
    // in binary, so the results can be compared with EXPECT_EQ.
    const GeographicExtent e = ExtentOfGeoTransform(c.transform, 5, 3);
    EXPECT_EQ(e.west, c.extent.west) << c.name;
    EXPECT_EQ(e.south, c.extent.south) << c.name;
    EXPECT_EQ(e.east, c.extent.east) << c.name;
    EXPECT_EQ(e.north, c.extent.north) << c.name;
  }
}

TEST(PyramidRefusals, NotGeographicOrFolderTaken) {
  ScratchFolder scratch;
  // This field has no georeference at all, which is refused just like the projected one below.
  HeightField plain(9, 9, std::vector<float>(81, 1.0f));
  EXPECT_THROW(WritePyramid(TestRuntime(), plain, kHillsExtent, {}, scratch / "a"), InputError);
  HeightField projected = plain;
  projected.georeference = Geographic();
  projected.georeference->crs = "WGS 84 / UTM zone 32N (EPSG:32632)";
  projected.georeference->geographic = false;
  EXPECT_THROW(WritePyramid(TestRuntime(), projected, kHillsExtent, {}, scratch / "a"), InputError);
  HeightField geographic = plain;
  geographic.georeference = Geographic();
  // West is 10 and east is 5, so the extent is reversed.
  EXPECT_THROW(WritePyramid(TestRuntime(), geographic, {10, 0, 5, 1}, {}, scratch / "a"),
               InputError);
  PyramidOptions deep;
  deep.levels = 26;
  EXPECT_THROW(WritePyramid(TestRuntime(), geographic, kHillsExtent, deep, scratch / "a"),
               InputError);
  fs::create_directory(scratch / "taken");
  testing::WriteFile(scratch / "taken" / "x", std::vector<uint8_t>{1});
  EXPECT_THROW(WritePyramid(TestRuntime(), geographic, kHillsExtent, {}, scratch / "taken"),
               InputError);
  // Nothing is left beside the target.
  EXPECT_EQ(scratch.Files(), (std::set<std::string>{"taken"}));
}

}  // namespace
}  // namespace gridmesh::terrain
