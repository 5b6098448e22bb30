// Implicit tiling of a 3D Tiles pyramid: the implicit root and the subtrees.
#include "tileset_implicit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <utility>

namespace gridmesh::terrain {

namespace {

constexpr uint32_t kSubtreeMagic = 0x74627573;  // "subt", little-endian
constexpr uint32_t kSubtreeVersion = 1;

// One availability bitstream: a bit per node, least significant bit first.
struct Bitstream {
  // Rounded up to whole bytes and zeroed by the vector, so unset nodes and the spare bits of the
  // last byte read as 0.
  std::vector<uint8_t> bytes;
  int64_t bits = 0, set = 0;

  explicit Bitstream(int64_t n) : bytes(static_cast<size_t>((n + 7) / 8)), bits(n) {}
  // Counts each call, so an index may be set just once or `set` and constant() go wrong. Bit 10 is
  // bit 2 of byte 1.
  void Set(int64_t i) {
    bytes[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(1u << (i % 8));
    ++set;
  }
  // All nodes alike: the subtree then stores a single 0 or 1 in place of the bits.
  bool constant() const { return set == 0 || set == bits; }
};

// The Morton index's x (even bits) and y (odd bits).
int32_t EvenBits(uint64_t m) {
  // Gathers bits 0, 2, 4 and so on; passing m >> 1 gathers the odd ones. Index 6 (binary 110)
  // gives x = 2 and y = 1.
  int32_t v = 0;
  for (int b = 0; b < 32; ++b) v |= static_cast<int32_t>((m >> (2 * b)) & 1u) << b;
  return v;
}

size_t Padded8(size_t n) {
  // Rounds up to a multiple of 8: 13 becomes 16, and 16 stays.
  return (n + 7) / 8 * 8;
}

void PutLittle(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int k = 0; k < bytes; ++k) out.push_back(static_cast<uint8_t>(value >> (8 * k)));
}

std::string SubtreeUri(int32_t level, int32_t x, int32_t y) {
  return "subtrees/" + std::to_string(level) + "/" + std::to_string(x) + "/" + std::to_string(y) +
         ".subtree";
}

}  // namespace

// Finds how many layers of subtrees are needed at the largest size, then spreads the levels evenly
// over them, rounding up: 17 levels in 3 layers make 6 a subtree, not two full layers and a small
// rest. Counting at least one level keeps `layers` from being 0, which would divide by zero.
int32_t SubtreeLevels(int32_t levels) {
  const int32_t layers = (std::max(levels, 1) + kMaxSubtreeLevels - 1) / kMaxSubtreeLevels;
  return (std::max(levels, 1) + layers - 1) / layers;
}

std::vector<uint8_t> EncodeSubtree(const TileExists& exists, int32_t levels, int32_t subtreeLevels,
                                   int32_t level, int32_t x, int32_t y) {
  // 1 + 4 + 16 + ... nodes over the subtree's levels: for 3 levels, (64 - 1) / 3 = 21. The
  // children are the 64 nodes one level further down.
  const int64_t nodes = ((int64_t{1} << (2 * subtreeLevels)) - 1) / 3;
  Bitstream tiles(nodes), children(int64_t{1} << (2 * subtreeLevels));
  // Runs on across depths, so a level's nodes follow the coarser level's, in Morton order within
  // each level.
  int64_t index = 0;
  for (int32_t d = 0; d < subtreeLevels; ++d) {
    for (uint64_t m = 0; m < (uint64_t{1} << (2 * d)); ++m, ++index) {
      // A subtree may reach below the finest level; the test on the left keeps `exists` from being
      // asked about such levels, and their bits stay 0.
      if (level + d < levels &&
          exists(level + d, (x << d) + EvenBits(m), (y << d) + EvenBits(m >> 1))) {
        tiles.Set(index);
      }
    }
  }
  if (level + subtreeLevels < levels) {
    const int32_t d = subtreeLevels;
    for (uint64_t m = 0; m < (uint64_t{1} << (2 * d)); ++m) {
      if (exists(level + d, (x << d) + EvenBits(m), (y << d) + EvenBits(m >> 1))) {
        children.Set(static_cast<int64_t>(m));
      }
    }
  }

  // Bitstreams in the binary chunk, each at a multiple of 8 bytes; every
  // tile has content, so content availability is tile availability.
  std::vector<uint8_t> binary;
  nlohmann::json views = nlohmann::json::array();
  const auto availability = [&](const Bitstream& b) -> nlohmann::json {
    if (b.constant()) return {{"constant", b.set == 0 ? 0 : 1}};
    // The offset is taken before the bytes go in, and the padding is left out of byteLength: 21
    // tile bits take 3 bytes at offset 0, and the next stream starts at 8.
    const size_t at = binary.size();
    binary.insert(binary.end(), b.bytes.begin(), b.bytes.end());
    binary.resize(Padded8(binary.size()), 0);
    views.push_back({{"buffer", 0}, {"byteOffset", at}, {"byteLength", b.bytes.size()}});
    return {{"bitstream", views.size() - 1}, {"availableCount", b.set}};
  };
  nlohmann::json subtree;
  subtree["tileAvailability"] = availability(tiles);
  subtree["contentAvailability"] = nlohmann::json::array({subtree["tileAvailability"]});
  subtree["childSubtreeAvailability"] = availability(children);
  // When both streams are constant there are no bytes, and the buffer entries are left out.
  if (!binary.empty()) {
    nlohmann::json buffer;
    buffer["byteLength"] = binary.size();
    subtree["buffers"] = nlohmann::json::array({buffer});
    subtree["bufferViews"] = std::move(views);
  }
  std::string json = subtree.dump();
  // Spaces are valid JSON whitespace; with the 24-byte header they put the binary chunk at a
  // multiple of 8 too.
  json.resize(Padded8(json.size()), ' ');

  std::vector<uint8_t> out;
  out.reserve(24 + json.size() + binary.size());
  PutLittle(out, kSubtreeMagic, 4);
  PutLittle(out, kSubtreeVersion, 4);
  // Both lengths include the padding, so a reader can step from the header to the JSON and on to
  // the binary chunk.
  PutLittle(out, json.size(), 8);
  PutLittle(out, binary.size(), 8);
  out.insert(out.end(), json.begin(), json.end());
  out.insert(out.end(), binary.begin(), binary.end());
  return out;
}

int64_t WriteSubtrees(OutputFolder& out, const TileExists& exists, int32_t levels,
                      int32_t subtreeLevels) {
  int64_t bytes = 0;
  // Subtree roots still to write, each reached from its parent subtree.
  std::vector<std::array<int32_t, 3>> roots;
  if (levels > 0 && exists(0, 0, 0)) roots.push_back({0, 0, 0});
  // Depth first from the root, using a stack; a subtree is reached through its parent, so absent
  // branches are not visited.
  while (!roots.empty()) {
    const auto [level, x, y] = roots.back();
    roots.pop_back();
    const std::vector<uint8_t> file = EncodeSubtree(exists, levels, subtreeLevels, level, x, y);
    out.MakeFolder(std::filesystem::path("subtrees") / std::to_string(level) / std::to_string(x));
    out.Write(SubtreeUri(level, x, y), file);
    bytes += static_cast<int64_t>(file.size());
    const int32_t child = level + subtreeLevels;
    if (child >= levels) continue;
    const int32_t side = 1 << subtreeLevels;
    // Pushed in reverse, so the children are popped in rising y, then x.
    for (int32_t j = side; j-- > 0;) {
      for (int32_t i = side; i-- > 0;) {
        const int32_t cx = (x << subtreeLevels) + i, cy = (y << subtreeLevels) + j;
        if (exists(child, cx, cy)) roots.push_back({child, cx, cy});
      }
    }
  }
  return bytes;
}

// Under implicit tiling a tile's error is the root's halved once per level, so the root must be
// large enough for each level to get at least its own. Errors 8, 5 and 1 scale to 8, 10 and 4; a
// root of 10 then gives 10, 5 and 2.5.
double ImplicitRootError(const std::vector<double>& errors) {
  double root = 0.0;
  for (size_t level = 0; level < errors.size(); ++level) {
    root = std::max(root, std::ldexp(errors[level], static_cast<int>(level)));
  }
  return root;
}

nlohmann::json ImplicitRoot(nlohmann::json volume, double geometricError, int32_t levels,
                            int32_t subtreeLevels) {
  nlohmann::json root;
  root["boundingVolume"] = std::move(volume);
  root["geometricError"] = geometricError;
  // The braces are placeholders for the reader to fill in; this template and the subtree one must
  // match the paths the files are written under, with y counted from the south.
  root["content"] = {{"uri", "tiles/{level}/{x}/{y}.glb"}};
  root["implicitTiling"] = {{"subdivisionScheme", "QUADTREE"},
                            {"availableLevels", levels},
                            {"subtreeLevels", subtreeLevels},
                            {"subtrees", {{"uri", "subtrees/{level}/{x}/{y}.subtree"}}}};
  return root;
}

}  // namespace gridmesh::terrain
