// `gridmesh view` end to end: the server's answers to good and hostile
// requests over a real socket, and the page in headless Chromium held
// against the tool's own --preview picture.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_support.h"

namespace gridmesh::terrain {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DecodedPng;
using testing::DecodePngFile;
using testing::ScratchFolder;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `gridmesh view FOLDER --port 0`, its port read from the line it prints;
// stopped with SIGTERM at the end of the test.
class ViewServer {
 public:
  explicit ViewServer(const fs::path& folder) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(GRIDMESH_CLI, GRIDMESH_CLI, "view", folder.c_str(), "--port", "0", "--exit-after",
              "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    const size_t at = line.find("http://127.0.0.1:");
    if (at != std::string::npos) {
      port_ = std::atoi(line.c_str() + at + 17);
      url_ = line.substr(at, line.find('/', at + 17) + 1 - at);
    }
  }
  ~ViewServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ViewServer(const ViewServer&) = delete;
  ViewServer& operator=(const ViewServer&) = delete;
  int port() const { return port_; }
  const std::string& url() const { return url_; }

  // Sends `request` as it stands and returns all the server answered.
  std::string Send(const std::string& request) const {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
      char buffer[65536];
      for (ssize_t n; (n = ::recv(s, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
    }
    ::close(s);
    return answer;
  }
  std::string Get(const std::string& target, const std::string& method = "GET") const {
    return Send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                "\r\n\r\n");
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string url_;
};

struct Answer {
  int status = 0;
  std::string type;
  std::string encoding;
  long long length = -1;
  std::string body;
};

Answer Parse(const std::string& text) {
  Answer a;
  const size_t end = text.find("\r\n\r\n");
  if (text.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return a;
  a.status = std::atoi(text.c_str() + 9);
  const auto header = [&](const std::string& name) -> std::string {
    const size_t at = text.find("\r\n" + name + ": ");
    if (at == std::string::npos || at > end) return "";
    const size_t from = at + 4 + name.size();
    return text.substr(from, text.find("\r\n", from) - from);
  };
  a.type = header("Content-Type");
  a.encoding = header("Content-Encoding");
  if (const std::string n = header("Content-Length"); !n.empty()) a.length = std::stoll(n);
  a.body = text.substr(end + 4);
  return a;
}

// A tile folder by hand, beside a file and a folder that must stay out of reach.
class ViewServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scratch_ / "tiles" / "sub");
    std::ofstream(scratch_ / "tiles" / "tiles.json") << R"({"tiles": []})";
    std::ofstream(scratch_ / "tiles" / "a.glb") << "glTF....";
    std::ofstream(scratch_ / "tiles" / "sub" / "b.png") << "png";
    std::ofstream(scratch_ / "tiles" / "plain.terrain") << "qm";
    std::ofstream(scratch_ / "tiles" / "zipped.terrain") << "\x1f\x8b rest";
    std::ofstream(scratch_ / "tiles" / ".hidden") << "hidden";
    std::ofstream(scratch_ / "secret.txt") << "secret";
    fs::create_symlink(scratch_ / "secret.txt", scratch_ / "tiles" / "out.glb");
    fs::create_symlink(scratch_.path(), scratch_ / "tiles" / "up");
    fs::create_symlink("a.glb", scratch_ / "tiles" / "alias.glb");
  }
  ScratchFolder scratch_;
};

TEST_F(ViewServerTest, ServesFilesUnderItsRootsOnly) {
  ViewServer server(scratch_ / "tiles");
  ASSERT_GT(server.port(), 0) << "gridmesh view printed no URL";
  struct Case {
    std::string target;
    int status;
    std::string type;  // with 200
  };
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/index.html", 200, "text/html; charset=utf-8"},
      {"/viewer.js?v=1", 200, "text/javascript; charset=utf-8"},
      {"/node_modules/three/build/three.module.js", 200, "text/javascript; charset=utf-8"},
      {"/node_modules/3d-tiles-renderer/build/index.three.js", 200,
       "text/javascript; charset=utf-8"},
      {"/tiles/tiles.json", 200, "application/json"},
      {"/tiles/a.glb", 200, "model/gltf-binary"},
      {"/tiles/alias.glb", 200, "model/gltf-binary"},  // a symlink that stays inside
      {"/tiles/sub/b.png", 200, "image/png"},
      {"/tiles/%73ub/b.png", 200, "image/png"},
      {"/tiles/plain.terrain", 200, "application/vnd.quantized-mesh"},
      // Out of the roots: .., escapes, absolute paths, symlinks leading out.
      {"/tiles/../secret.txt", 403, ""},
      {"/tiles/%2e%2e/secret.txt", 403, ""},
      {"/tiles/%2E%2E%2Fsecret.txt", 403, ""},
      {"/tiles/sub/../../secret.txt", 403, ""},
      {"//etc/passwd", 403, ""},
      {"/tiles//etc/passwd", 403, ""},
      {"/tiles/out.glb", 403, ""},
      {"/tiles/up/secret.txt", 403, ""},
      {"/tiles/..%5csecret.txt", 400, ""},
      {"/tiles/a.glb%00.json", 400, ""},
      {"/tiles/%zz", 400, ""},
      {"/tiles/%2", 400, ""},
      {"http://127.0.0.1/tiles/a.glb", 400, ""},
      {"/tiles/.hidden", 403, ""},
      {"/node_modules/.package-lock.json", 403, ""},
      // No listing, no other packages, no other routes.
      {"/tiles/sub", 404, ""},
      {"/tiles/sub/", 403, ""},
      {"/node_modules/three", 404, ""},
      {"/node_modules/puppeteer-core/package.json", 404, ""},
      {"/etc/passwd", 404, ""},
      {"/tiles/missing.glb", 404, ""},
  };
  for (const Case& c : cases) {
    const Answer a = Parse(server.Get(c.target));
    EXPECT_EQ(a.status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(a.type, c.type) << c.target;
      EXPECT_EQ(a.length, static_cast<long long>(a.body.size())) << c.target;
    }
    EXPECT_EQ(a.body.find("secret"), std::string::npos) << c.target;
  }
  EXPECT_EQ(Parse(server.Get("/tiles/a.glb")).body, "glTF....");
}

TEST_F(ViewServerTest, AnswersOnlyGetAndHeadFromItsOwnHost) {
  ViewServer server(scratch_ / "tiles");
  ASSERT_GT(server.port(), 0);
  const Answer head = Parse(server.Get("/tiles/a.glb", "HEAD"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.length, 8);
  EXPECT_EQ(head.body, "");
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    EXPECT_EQ(Parse(server.Get("/tiles/a.glb", method)).status, 405) << method;
  }
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(Parse(server.Send("GET / HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n")).status,
            200);
  EXPECT_EQ(
      Parse(server.Send("GET / HTTP/1.1\r\nHost: attacker.example:" + port + "\r\n\r\n")).status,
      403);
  EXPECT_EQ(Parse(server.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                              "\r\nX: " + std::string(9000, 'x') + "\r\n\r\n"))
                .status,
            431);
  EXPECT_EQ(Parse(server.Send("nonsense\r\n\r\n")).status, 400);
  // A gzipped quantized-mesh tile goes out as stored, marked for the browser to inflate.
  EXPECT_EQ(Parse(server.Get("/tiles/zipped.terrain")).encoding, "gzip");
  EXPECT_EQ(Parse(server.Get("/tiles/plain.terrain")).encoding, "");
  // A connection that sends nothing does not hold up the others.
  const int idle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(Parse(server.Get("/tiles/tiles.json")).status, 200);
  ::close(idle);
}

// `gridmesh view FOLDER OPTIONS` to its end: the exit status and stderr.
int RunView(const fs::path& folder, const std::string& options, std::string* err = nullptr) {
  ScratchFolder out;
  std::string command = "'" GRIDMESH_CLI "' view '";
  command += folder.string();
  command += "' ";
  command += options;
  command += " > /dev/null 2> '";
  command += (out / "err").string();
  command += "'";
  const int status = std::system(command.c_str());
  if (err) *err = Slurp(out / "err");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ViewServerTest, RefusesFoldersWithoutTilesAndBadOptions) {
  std::string err;
  EXPECT_EQ(RunView(scratch_ / "tiles" / "sub", "--port 0", &err), 2);
  EXPECT_NE(err.find("neither tileset.json nor tiles.json"), std::string::npos) << err;
  EXPECT_EQ(RunView(scratch_ / "missing", "", &err), 2);
  EXPECT_NE(err.find("is not a folder"), std::string::npos) << err;
  EXPECT_EQ(RunView(scratch_ / "tiles", "--port 70000"), 2);
  EXPECT_EQ(RunView(scratch_ / "tiles", "--exit-after 0"), 2);
  // --exit-after bounds the server's life.
  EXPECT_EQ(RunView(scratch_ / "tiles", "--port 0 --exit-after 0.2"), 0);
}

// Chromium from $CHROMIUM or PATH, as tools/node/screenshot.js finds it.
std::string FindChromium() {
  if (const char* given = std::getenv("CHROMIUM"); given && *given) return given;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    for (const char* name : {"chromium", "chromium-browser"}) {
      const fs::path file = fs::path(dirs.substr(at, end - at)) / name;
      if (::access(file.c_str(), X_OK) == 0) return file.string();
    }
    at = end + 1;
  }
  return "";
}

// Pixels of a decoded 8-bit RGB or RGBA picture.
struct Picture {
  DecodedPng png;
  std::array<int, 3> At(int x, int y) const {
    const uint8_t* p = &png.pixels[(static_cast<size_t>(y) * png.width + x) * png.channels];
    return {p[0], p[1], p[2]};
  }
  bool Background(int x, int y) const { return At(x, y) == std::array<int, 3>{255, 0, 255}; }
};

// Mean luminance over a columns x rows grid of blocks of the picture's
// rectangle [x0, x1) x [y0, y1); mirrored along x or z on request.
std::vector<double> Blocks(const Picture& p, int x0, int y0, int x1, int y1, int columns, int rows,
                           bool mirrorX = false, bool mirrorZ = false) {
  std::vector<double> sum(static_cast<size_t>(columns) * rows, 0.0), count(sum.size(), 0.0);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      int bx = (x - x0) * columns / (x1 - x0), by = (y - y0) * rows / (y1 - y0);
      if (mirrorX) bx = columns - 1 - bx;
      if (mirrorZ) by = rows - 1 - by;
      const std::array<int, 3> c = p.At(x, y);
      sum[by * columns + bx] += 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2];
      count[by * columns + bx] += 1;
    }
  }
  for (size_t i = 0; i < sum.size(); ++i) sum[i] /= std::max(1.0, count[i]);
  return sum;
}

double Correlation(const std::vector<double>& a, const std::vector<double>& b) {
  double ma = 0, mb = 0;
  for (size_t i = 0; i < a.size(); ++i) ma += a[i], mb += b[i];
  ma /= a.size();
  mb /= b.size();
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ab += (a[i] - ma) * (b[i] - mb);
    aa += (a[i] - ma) * (a[i] - ma);
    bb += (b[i] - mb) * (b[i] - mb);
  }
  return ab / std::sqrt(aa * bb);
}

// Blocks less the mean of their column.
std::vector<double> Detrended(std::vector<double> blocks, int columns) {
  const int rows = static_cast<int>(blocks.size()) / columns;
  for (int x = 0; x < columns; ++x) {
    double mean = 0;
    for (int y = 0; y < rows; ++y) mean += blocks[y * columns + x] / rows;
    for (int y = 0; y < rows; ++y) blocks[y * columns + x] -= mean;
  }
  return blocks;
}

// A 3D Tiles tileset over the .glb files of tiles.json: a root without
// content over one leaf per tile, boxes in the tileset's z-up frame (the
// glTF's y up turned to z, its +z to -y: x east, y north), placed on the
// WGS 84 ellipsoid at 46.5 N 8 E by the root's transform when `onGlobe`.
json TilesetFor(const json& index, bool onGlobe) {
  const auto box = [](const json& min, const json& max) {
    const double c[3] = {(min[0].get<double>() + max[0].get<double>()) / 2,
                         (min[1].get<double>() + max[1].get<double>()) / 2,
                         (min[2].get<double>() + max[2].get<double>()) / 2};
    const double h[3] = {(max[0].get<double>() - min[0].get<double>()) / 2,
                         (max[1].get<double>() - min[1].get<double>()) / 2,
                         (max[2].get<double>() - min[2].get<double>()) / 2};
    return json{{"box", {c[0], -c[2], c[1], h[0], 0, 0, 0, h[2], 0, 0, 0, h[1]}}};
  };
  json children = json::array();
  json low = index["tiles"][0]["bounds"]["min"], high = index["tiles"][0]["bounds"]["max"];
  for (const json& t : index["tiles"]) {
    for (int k = 0; k < 3; ++k) {
      low[k] = std::min(low[k].get<double>(), t["bounds"]["min"][k].get<double>());
      high[k] = std::max(high[k].get<double>(), t["bounds"]["max"][k].get<double>());
    }
    children.push_back({{"boundingVolume", box(t["bounds"]["min"], t["bounds"]["max"])},
                        {"geometricError", 0},
                        {"content", {{"uri", t["file"]}}}});
  }
  json tileset = {{"asset", {{"version", "1.1"}}},
                  {"geometricError", 1000},
                  {"root",
                   {{"boundingVolume", box(low, high)},
                    {"geometricError", 1000},
                    {"refine", "REPLACE"},
                    {"children", children}}}};
  if (onGlobe) {
    // East, north and up at the point, and the point in earth-centred metres.
    const double lat = 46.5 * M_PI / 180, lon = 8.0 * M_PI / 180;
    const double a = 6378137.0, e2 = 6.69437999014e-3;
    const double n = a / std::sqrt(1 - e2 * std::sin(lat) * std::sin(lat));
    tileset["root"]["transform"] = {-std::sin(lon),
                                    std::cos(lon),
                                    0,
                                    0,
                                    -std::sin(lat) * std::cos(lon),
                                    -std::sin(lat) * std::sin(lon),
                                    std::cos(lat),
                                    0,
                                    std::cos(lat) * std::cos(lon),
                                    std::cos(lat) * std::sin(lon),
                                    std::sin(lat),
                                    0,
                                    n * std::cos(lat) * std::cos(lon),
                                    n * std::cos(lat) * std::sin(lon),
                                    n * (1 - e2) * std::sin(lat),
                                    1};
  }
  return tileset;
}

// The page over a tool-made folder, as tiles.json, as tileset.json, as a
// tileset.json placed on the globe and as the tool's pyramid (plain,
// quantized and meshopt-compressed, and in implicit tiling), in headless
// Chromium: every tile
// drawn, the footprint whole (no background pixel inside it, so no hole and no crack along the tile
// seams), and the picture the preview's way round.
TEST(ViewBrowserTest, ShowsTheTilesAsThePreview) {
  const std::string chromium = FindChromium();
  if (chromium.empty()) {
    GTEST_SKIP() << "chromium is not installed (not on PATH, no $CHROMIUM); install it "
                    "(apt-get install chromium) to run the browser test";
  }
  ASSERT_STRNE(GRIDMESH_NODE, "") << "Node.js was not found when the build was configured; "
                                     "install nodejs, run npm ci --prefix tools/node, configure "
                                     "again";
  ASSERT_TRUE(fs::exists(GRIDMESH_PUPPETEER_MODULE))
      << "puppeteer-core is not installed; run: npm ci --prefix tools/node";

  // A ramp rising to +x with a bump near the north-west corner: any flip or
  // turn of the picture moves one or the other.
  constexpr int kWidth = 97, kDepth = 65;
  ScratchFolder scratch;
  std::vector<float> heights;
  for (int z = 0; z < kDepth; ++z) {
    for (int x = 0; x < kWidth; ++x) {
      heights.push_back(0.5f * x +
                        30.0f * std::exp(-((x - 20) * (x - 20) + (z - 15) * (z - 15)) / 60.0f));
    }
  }
  std::ofstream(scratch / "h.f32", std::ios::binary)
      .write(reinterpret_cast<const char*>(heights.data()),
             static_cast<std::streamsize>(heights.size() * sizeof(float)));
  const std::string make = "cd '" + scratch.path().string() +
                           "' && '" GRIDMESH_CLI
                           "' h.f32 --size 97x65 --max-error 0.05 --tile 33 -o tiles/ "
                           "--preview preview.png -q";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  const json index = json::parse(Slurp(scratch / "tiles" / "tiles.json"));
  ASSERT_EQ(index["tiles"].size(), 6u);
  for (const bool onGlobe : {false, true}) {
    const fs::path folder = scratch / (onGlobe ? "globe" : "tileset");
    fs::copy(scratch / "tiles", folder);
    fs::remove(folder / "tiles.json");
    std::ofstream(folder / "tileset.json") << TilesetFor(index, onGlobe).dump(1);
  }

  // The tool's own pyramid of the same grid, as 3D Tiles.
  const std::string pyramid = "cd '" + scratch.path().string() +
                              "' && '" GRIDMESH_CLI "' h.f32 --size 97x65 --pyramid -o pyramid/ -q";
  ASSERT_EQ(std::system(pyramid.c_str()), 0) << pyramid;
  const std::string packed = "cd '" + scratch.path().string() +
                             "' && '" GRIDMESH_CLI
                             "' h.f32 --size 97x65 --pyramid --quantize --meshopt -o packed/ -q";
  ASSERT_EQ(std::system(packed.c_str()), 0) << packed;
  // In subtrees of one level each, its errors large enough that the view
  // asks for the finest level: all 16 tiles, through the subtrees of
  // levels 1 and 2.
  const std::string implicit =
      "cd '" + scratch.path().string() +
      "' && '" GRIDMESH_CLI
      "' h.f32 --size 97x65 --pyramid --implicit --levels 3 --subtree-levels 1 --max-error 2 "
      "-o implicit/ -q";
  ASSERT_EQ(std::system(implicit.c_str()), 0) << implicit;

  Picture preview{DecodePngFile(scratch / "preview.png")};
  ASSERT_EQ(preview.png.bitDepth, 8);
  ASSERT_GE(preview.png.channels, 3);
  struct Case {
    std::string folder, source;
    int tiles;  // drawn; 0: whichever level the view asks for
  };
  const Case cases[] = {{"tiles", "tiles.json", 6},    {"tileset", "tileset.json", 6},
                        {"globe", "tileset.json", 6},  {"pyramid", "tileset.json", 0},
                        {"packed", "tileset.json", 0}, {"implicit", "tileset.json", 16}};
  for (const auto& [folder, source, tiles] : cases) {
    SCOPED_TRACE(folder);
    ViewServer server(scratch / folder);
    ASSERT_GT(server.port(), 0) << "gridmesh view printed no URL";
    const fs::path shot = scratch / (folder + ".png");
    const std::string command = "CHROMIUM='" + chromium + "' '" GRIDMESH_NODE "' '" +
                                GRIDMESH_SCREENSHOT_SCRIPT + "' '" + server.url() +
                                "?background=ff00ff' '" + shot.string() + "' 640 480 > '" +
                                (scratch / "ready.json").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const json ready = json::parse(Slurp(scratch / "ready.json"));
    EXPECT_EQ(ready["source"], source);
    if (tiles > 0) {
      EXPECT_EQ(ready["tiles"], tiles);
    }
    EXPECT_GE(ready["tiles"], 1);

    Picture picture{DecodePngFile(shot)};
    ASSERT_EQ(picture.png.width, 640);
    ASSERT_EQ(picture.png.height, 480);
    ASSERT_GE(picture.png.channels, 3);
    int x0 = picture.png.width, y0 = picture.png.height, x1 = -1, y1 = -1;
    for (int y = 0; y < picture.png.height; ++y) {
      for (int x = 0; x < picture.png.width; ++x) {
        if (picture.Background(x, y)) continue;
        x0 = std::min(x0, x), x1 = std::max(x1, x + 1);
        y0 = std::min(y0, y), y1 = std::max(y1, y + 1);
      }
    }
    ASSERT_GT(x1, x0) << "nothing drawn";
    // The footprint is the grid's rectangle, 96 x 64 cells, centred.
    EXPECT_NEAR((x1 - x0) * 64.0, (y1 - y0) * 96.0, 3 * 96.0) << x1 - x0 << " x " << y1 - y0;
    EXPECT_NEAR(x0 + x1, picture.png.width, 3);
    EXPECT_NEAR(y0 + y1, picture.png.height, 3);
    EXPECT_GT(x1 - x0, picture.png.width / 2);
    int background = 0;
    std::string first;
    for (int y = y0 + 1; y + 1 < y1; ++y) {
      for (int x = x0 + 1; x + 1 < x1; ++x) {
        if (!picture.Background(x, y)) continue;
        if (background++ == 0) first = std::to_string(x) + "," + std::to_string(y);
      }
    }
    EXPECT_EQ(background, 0) << "background pixels inside the terrain, the first at " << first;

    // Blocks of mean luminance against the preview's: alike, and alike only
    // the right way round.
    const auto blocks = [&](const Picture& p, int a, int b, int c, int d, bool mx, bool mz) {
      return Blocks(p, a, b, c, d, 12, 8, mx, mz);
    };
    const std::vector<double> seen = blocks(picture, x0, y0, x1, y1, false, false);
    const int pw = preview.png.width, ph = preview.png.height;
    const std::vector<double> previewBlocks = blocks(preview, 0, 0, pw, ph, false, false);
    const double same = Correlation(seen, previewBlocks);
    const double flippedX = Correlation(seen, blocks(preview, 0, 0, pw, ph, true, false));
    // Along z the ramp is the same either way; the bump alone tells, so the
    // blocks are compared less their column's mean.
    const double bumpSame = Correlation(Detrended(seen, 12), Detrended(previewBlocks, 12));
    const double bumpFlippedZ =
        Correlation(Detrended(seen, 12), Detrended(blocks(preview, 0, 0, pw, ph, false, true), 12));
    EXPECT_GT(same, 0.95);
    EXPECT_LT(flippedX, 0.0);
    EXPECT_GT(bumpSame, 0.9);
    EXPECT_LT(bumpFlippedZ, 0.0);
    std::printf(
        "%s: %d tiles, footprint %d x %d px, correlation with the preview %.3f (mirrored in x "
        "%.3f); less the ramp %.3f (mirrored in z %.3f)\n",
        folder.c_str(), ready["tiles"].get<int>(), x1 - x0, y1 - y0, same, flippedX, bumpSame,
        bumpFlippedZ);
  }
}

}  // namespace
}  // namespace gridmesh::terrain
