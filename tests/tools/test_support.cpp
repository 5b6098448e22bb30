/*
 * Makes the inputs the terrain tests need (meshes, rasters, PNG bytes, scratch folders, a threaded
 * loop) and reads results back for comparison. Broken preconditions and failed I/O surface in two
 * ways: GoogleTest expectations where a GDAL dataset, a GLB or the glTF validator is involved,
 * exceptions where a file or a PNG is read or written. ScratchFolder owns a folder for the length
 * of a test; RunInFolder runs a program inside it and hands back its exit code and error text.
 */
#include "test_support.h"
#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include <gdal.h>
#include <ogr_srs_api.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace gridmesh::terrain::testing {

// Workers draw indices from one shared counter, so a slow index holds up no fixed share of the
// rest. The calling thread is worker 0 and min(threads, count) - 1 more are started: 4 threads and
// a count of 2 start one. A count of 0 starts none, and work(0) returns at once.
ParallelLoop ThreadLoop(int threads) {
  // `threads` is captured by value because the loop is called after ThreadLoop has returned.
  return ParallelLoop(threads, [threads](int64_t count, const LoopBody& body) {
    const int n = static_cast<int>(std::min<int64_t>(threads, count));
    std::atomic<int64_t> next{0};
    std::atomic<bool> stop{false};
    std::exception_ptr failure;
    std::mutex failureMutex;
    auto work = [&](int worker) {
      // fetch_add gives an index to one worker alone. A worker leaves once it draws a number at or
      // past count, or sees `stop`; a body already running on another thread is let finish.
      for (int64_t i; !stop && (i = next.fetch_add(1)) < count;) {
        try {
          body(i, worker);
        } catch (...) {
          // An exception that left a std::thread would end the process, so it is kept for the
          // caller. The first one stored wins and later ones are dropped.
          const std::lock_guard<std::mutex> lock(failureMutex);
          if (!failure) failure = std::current_exception();
          stop = true;
        }
      }
    };
    std::vector<std::thread> pool;
    for (int k = 1; k < n; ++k) pool.emplace_back(work, k);
    work(0);
    // The threads use the locals above by reference, so all must end before this scope does, also
    // on failure. After the joins `failure` can be read without its mutex.
    for (std::thread& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
  });
}

// The raster is built in memory and then copied to `driver`, since some GDAL formats, PNG among
// them, can be written by copy but not created band by band. Georeferencing and band metadata are
// set just where the fixture gives them, so their absence can be tested too. An EPSG code wins
// over WKT when both are given.
void WriteRaster(const std::filesystem::path& path, const char* driver,
                 const RasterFixture& raster) {
  GDALAllRegister();
  GDALDriverH memory = GDALGetDriverByName("MEM");
  GDALDatasetH ds =
      GDALCreate(memory, "", raster.width, raster.depth, raster.second.empty() ? 1 : 2,
                 static_cast<GDALDataType>(raster.type), nullptr);
  ASSERT_NE(ds, nullptr);
  if (!raster.geotransform.empty()) {
    std::vector<double> t = raster.geotransform;
    EXPECT_EQ(GDALSetGeoTransform(ds, t.data()), CE_None);
  }
  if (raster.epsg != 0 || !raster.wkt.empty()) {
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    if (raster.epsg != 0) {
      EXPECT_EQ(OSRImportFromEPSG(srs, raster.epsg), OGRERR_NONE);
    } else {
      // OSRImportFromWkt moves the pointer it is given past the text it read, hence a pointer of
      // our own; the fixture's string stays as it is.
      char* wkt = const_cast<char*>(raster.wkt.c_str());
      EXPECT_EQ(OSRImportFromWkt(srs, &wkt), OGRERR_NONE);
    }
    EXPECT_EQ(GDALSetSpatialRef(ds, srs), CE_None);
    // The dataset keeps its own copy of the reference system, so this one can go.
    OSRDestroySpatialReference(srs);
  }
  GDALRasterBandH band = GDALGetRasterBand(ds, 1);
  if (raster.nodata) {
    EXPECT_EQ(GDALSetRasterNoDataValue(band, *raster.nodata), CE_None);
  }
  if (raster.scale) {
    EXPECT_EQ(GDALSetRasterScale(band, *raster.scale), CE_None);
  }
  if (raster.offset) {
    EXPECT_EQ(GDALSetRasterOffset(band, *raster.offset), CE_None);
  }
  if (!raster.unit.empty()) {
    EXPECT_EQ(GDALSetRasterUnitType(band, raster.unit.c_str()), CE_None);
  }
  // Samples are given as doubles, row by row, and GDAL converts them to the band's type. There
  // must be width * depth of them, as GDAL reads that many from the pointer.
  std::vector<double> samples = raster.samples;
  EXPECT_EQ(GDALRasterIO(band, GF_Write, 0, 0, raster.width, raster.depth, samples.data(),
                         raster.width, raster.depth, GDT_Float64, 0, 0),
            CE_None);
  if (!raster.second.empty()) {
    GDALRasterBandH second = GDALGetRasterBand(ds, 2);
    EXPECT_EQ(GDALSetRasterColorInterpretation(
                  second, static_cast<GDALColorInterp>(raster.secondInterpretation)),
              CE_None);
    std::vector<double> values = raster.second;
    EXPECT_EQ(GDALRasterIO(second, GF_Write, 0, 0, raster.width, raster.depth, values.data(),
                           raster.width, raster.depth, GDT_Float64, 0, 0),
              CE_None);
  }
  // FALSE asks for a copy that need not be strict: the driver may adapt what its format cannot
  // hold instead of failing. Closing the copy flushes it to disk.
  GDALDatasetH copy = GDALCreateCopy(GDALGetDriverByName(driver), path.c_str(), ds, FALSE, nullptr,
                                     nullptr, nullptr);
  ASSERT_NE(copy, nullptr) << CPLGetLastErrorMsg();
  GDALClose(copy);
  GDALClose(ds);
}

// The claimed size goes into the header alone. The image data is the same few bytes for any size,
// so the result is 65 bytes long even when it claims billions of pixels.
std::vector<uint8_t> PngClaimingSize(uint32_t width, uint32_t height) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The length counts the data alone, while the CRC covers the type and the data. Both are written
  // high byte first: the 13-byte header has the length 0, 0, 0, 13.
  auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
    const auto length = static_cast<uint32_t>(data.size());
    for (int k = 3; k >= 0; --k) out.push_back(static_cast<uint8_t>(length >> (8 * k)));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    const auto crc = static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
    for (int k = 3; k >= 0; --k) out.push_back(static_cast<uint8_t>(crc >> (8 * k)));
  };
  std::vector<uint8_t> header;
  for (const uint32_t v : {width, height}) {
    for (int k = 3; k >= 0; --k) header.push_back(static_cast<uint8_t>(v >> (8 * k)));
  }
  header.insert(header.end(), {8, 0, 0, 0, 0});  // 8-bit gray, no interlace
  chunk("IHDR", header);
  chunk("IDAT", {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  chunk("IEND", {});
  return out;
}

ScratchFolder::ScratchFolder() {
  // mkdtemp writes the unique name over the X's in place, so the pattern must be a writable string
  // and afterwards holds the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "gridmesh-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  // The error_code overload reports a failed removal through `ec`, which is ignored, as a
  // destructor must not throw.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Lists direct entries by name, subfolders and dot files included, without going into subfolders.
std::set<std::string> ScratchFolder::Files() const {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

void WriteFile(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in a failed state and the write does nothing, so this one
  // check catches both.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // istreambuf_iterator takes raw bytes and skips no whitespace; an empty file gives an empty
  // vector.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Keys are paths relative to `folder`, so two trees in different places compare equal when their
// files do. Empty subfolders leave no trace.
std::map<std::string, std::vector<uint8_t>> FolderBytes(const std::filesystem::path& folder) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files[std::filesystem::relative(entry.path(), folder).string()] = ReadFile(entry.path());
    }
  }
  return files;
}

// Leaves out triangles with two equal corners, which is how MakeMesh marks a dropped quad.
std::vector<int32_t> MeshBuffers::KeptTriangles() const {
  std::vector<int32_t> kept;
  for (size_t i = 0; i + 2 < triangles.size(); i += 3) {
    const int32_t a = triangles[i], b = triangles[i + 1], c = triangles[i + 2];
    if (a != b && b != c && a != c) kept.insert(kept.end(), {a, b, c});
  }
  return kept;
}

// Points are numbered x + z * width and quads x + z * (width - 1). A dropped quad keeps its six
// index slots, so quad q starts at triangles[6 * q]: with 6 points a row, quad (1, 1) is 6 and
// fills slots 36 to 41.
MeshBuffers MakeMesh(int32_t width, int32_t depth, const std::function<float(int, int)>& height,
                     const std::set<int32_t>& dropped, GridMeshFloat3 scale) {
  MeshBuffers mesh;
  mesh.width = width;
  mesh.depth = depth;
  for (int z = 0; z < depth; ++z) {
    for (int x = 0; x < width; ++x) {
      const float fx = static_cast<float>(x), fz = static_cast<float>(z);
      mesh.vertices.push_back({fx * scale.x, height(x, z) * scale.y, fz * scale.z});
      // Divided by the number of points, not of quads: in a row of 6 the last u is 5/6, not 1.
      mesh.uvs.push_back({fx / static_cast<float>(width), fz / static_cast<float>(depth)});
      // Unit normals unrelated to the heights. They repeat every 3 columns and 4 rows, so
      // neighbouring vertices have different ones.
      const float nx = 0.1f * static_cast<float>(x % 3) - 0.1f;
      const float nz = 0.07f * static_cast<float>(z % 4);
      const float r = 1.0f / std::sqrt(nx * nx + 1.0f + nz * nz);
      mesh.normals.push_back({nx * r, r, nz * r});
    }
  }
  for (int z = 0; z + 1 < depth; ++z) {
    for (int x = 0; x + 1 < width; ++x) {
      const int32_t q = x + z * (width - 1);
      const int32_t a = x + z * width, b = a + 1, c = a + width, d = a + width + 1;
      if (dropped.count(q)) {
        mesh.triangles.insert(mesh.triangles.end(), 6, 0);
      } else {
        // Both triangles share the diagonal a-d and are wound to face +y when the x and z scales
        // are positive. With 6 points a row, quad 0 gives 0, 7, 1 and 0, 6, 7.
        mesh.triangles.insert(mesh.triangles.end(), {a, d, b, a, c, d});
      }
    }
  }
  return mesh;
}

// Splits a GLB into its JSON and binary chunks: a 12-byte file header, then an 8-byte header
// before each chunk, hence at least 28 bytes. A JSON chunk of 100 bytes puts the binary header at
// 120 and its data at 128, and that data must run to the end of the file.
Glb::Glb(const std::string& file) {
  EXPECT_GE(file.size(), 28u);
  EXPECT_EQ(Load<uint32_t>(file, 0), 0x46546C67u);
  EXPECT_EQ(Load<uint32_t>(file, 4), 2u);
  EXPECT_EQ(Load<uint32_t>(file, 8), file.size());
  const auto jsonLength = Load<uint32_t>(file, 12);
  EXPECT_EQ(Load<uint32_t>(file, 16), 0x4E4F534Au);
  EXPECT_EQ(jsonLength % 4, 0u);
  gltf = nlohmann::json::parse(file.substr(20, jsonLength));
  const size_t binHeader = 20 + jsonLength;
  const auto binLength = Load<uint32_t>(file, binHeader);
  EXPECT_EQ(Load<uint32_t>(file, binHeader + 4), 0x004E4942u);
  EXPECT_EQ(binHeader + 8 + binLength, file.size());
  bin = file.substr(binHeader + 8, binLength);
}

// Returns the raw bytes of an accessor after checking it against what the caller expects. Elements
// are taken as tightly packed: 4 vectors of three floats, 12 bytes each, give 48 bytes.
std::string Glb::Accessor(int index, int componentType, const std::string& type, size_t count,
                          size_t elementBytes) const {
  const nlohmann::json& accessor = gltf["accessors"][index];
  EXPECT_EQ(accessor["componentType"], componentType);
  EXPECT_EQ(accessor["type"], type);
  EXPECT_EQ(accessor["count"], count);
  const nlohmann::json& view = gltf["bufferViews"][accessor["bufferView"].get<int>()];
  // glTF lets either offset be left out, which means 0; the start is their sum.
  const size_t offset = view.value("byteOffset", 0) + accessor.value("byteOffset", 0);
  EXPECT_EQ(view["buffer"], 0);
  EXPECT_EQ(offset % 4, 0u);
  EXPECT_LE(offset + count * elementBytes, bin.size());
  return bin.substr(offset, count * elementBytes);
}

// Paths are quoted for the shell, but `args` is not, so the shell splits and expands it. Standard
// output is discarded. The exit code is -1 when the command did not exit normally.
ToolRun RunInFolder(const ScratchFolder& folder, const std::string& program,
                    const std::string& args) {
  const std::string err = (folder / ".stderr").string();
  const std::string command = "cd '" + folder.path().string() + "' && '" + program + "' " + args +
                              " > /dev/null 2> '" + err + "'";
  const int status = std::system(command.c_str());
  std::ifstream in(err);
  ToolRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1,
              {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}};
  // Removed after reading, so that ScratchFolder::Files lists what the program itself left.
  std::filesystem::remove(err);
  return run;
}

// A missing Node.js or validator fails the test instead of skipping it, and gives null JSON. The
// report is written beside the file and removed once parsed.
nlohmann::json ValidateGltf(const std::filesystem::path& file) {
  const std::string node = GRIDMESH_NODE;
  if (node.empty()) {
    ADD_FAILURE() << "Node.js was not found when the build was configured; install nodejs, run "
                     "npm ci --prefix tools/node and configure again";
    return {};
  }
  if (!std::filesystem::exists(GRIDMESH_GLTF_VALIDATOR_MODULE)) {
    ADD_FAILURE() << "the glTF validator is not installed; run: npm ci --prefix tools/node";
    return {};
  }
  const auto report = file.parent_path() / (file.filename().string() + ".report.json");
  const std::string command = "'" + node + "' '" + GRIDMESH_GLTF_VALIDATE_SCRIPT + "' '" +
                              file.string() + "' > '" + report.string() + "'";
  const int status = std::system(command.c_str());
  std::ifstream in(report);
  // With exceptions off, an empty or broken report gives a discarded value, so the failure below
  // can name the command.
  nlohmann::json result = nlohmann::json::parse(in, nullptr, false);
  in.close();
  std::filesystem::remove(report);
  EXPECT_FALSE(result.is_discarded()) << "no report from: " << command;
  // The script exits with 1 on errors in the file, 2 when it cannot run at all.
  EXPECT_TRUE(status == 0 || WEXITSTATUS(status) == 1) << command;
  return result.is_discarded() ? nlohmann::json{} : result;
}

namespace {

// libpng hands over the file in pieces; each is appended to the vector registered with
// png_set_write_fn.
void AppendBytes(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}

}  // namespace

// Samples run row by row and must not outnumber the pixels; those not given stay 0. At 16 bits
// 0x1234 is stored as 0x12, 0x34; at other depths the low byte is kept.
std::vector<uint8_t> EncodeGrayPng(int32_t width, int32_t height, int bitDepth,
                                   std::span<const uint16_t> samples, bool interlaced) {
  const size_t bytesPerSample = bitDepth == 16 ? 2 : 1;
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * bytesPerSample);
  for (size_t i = 0; i < samples.size(); ++i) {
    if (bitDepth == 16) {
      pixels[2 * i] = static_cast<uint8_t>(samples[i] >> 8);  // PNG is big-endian
      pixels[2 * i + 1] = static_cast<uint8_t>(samples[i] & 0xff);
    } else {
      pixels[i] = static_cast<uint8_t>(samples[i]);
    }
  }
  // png_write_image wants all rows at once, since interlacing goes over them several times. The
  // pointers lead into `pixels`, which must not be resized from here on.
  std::vector<png_bytep> rows(static_cast<size_t>(height));
  for (size_t y = 0; y < rows.size(); ++y) {
    rows[y] = pixels.data() + y * static_cast<size_t>(width) * bytesPerSample;
  }
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here, so this must come before the calls that write.
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("libpng write failed");
  png_set_write_fn(png, &out, AppendBytes, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
               bitDepth, PNG_COLOR_TYPE_GRAY, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());  // all seven passes when interlaced
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::vector<uint8_t> EncodeRgbPng(int32_t width, int32_t height, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("libpng write failed");
  png_set_write_fn(png, &out, AppendBytes, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // The image has one colour, so a single row is built and written `height` times.
  std::vector<uint8_t> row;
  for (int32_t x = 0; x < width; ++x) row.insert(row.end(), {r, g, b});
  for (int32_t y = 0; y < height; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// No conversions are asked for, so the pixels come in the file's own layout: 16-bit samples high
// byte first, palette images as indices, small depths packed.
DecodedPng DecodePngFile(const std::filesystem::path& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) throw std::runtime_error("cannot open " + path.string());
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // A libpng error, such as a file that is not a PNG, lands here; the file is closed before the
  // throw.
  if (setjmp(png_jmpbuf(png))) {
    std::fclose(file);
    throw std::runtime_error("libpng read failed: " + path.string());
  }
  png_init_io(png, file);
  png_read_info(png, info);
  DecodedPng result;
  result.width = static_cast<int32_t>(png_get_image_width(png, info));
  result.height = static_cast<int32_t>(png_get_image_height(png, info));
  result.bitDepth = png_get_bit_depth(png, info);
  result.colorType = png_get_color_type(png, info);
  result.channels = png_get_channels(png, info);
  // Bytes, not pixels: 3 pixels of 8-bit RGB take 9, and 10 pixels of 1-bit gray take 2.
  const size_t rowBytes = png_get_rowbytes(png, info);
  result.pixels.resize(rowBytes * static_cast<size_t>(result.height));
  std::vector<png_bytep> rows(static_cast<size_t>(result.height));
  for (size_t y = 0; y < rows.size(); ++y) rows[y] = result.pixels.data() + y * rowBytes;
  png_read_image(png, rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return result;
}

}  // namespace gridmesh::terrain::testing
