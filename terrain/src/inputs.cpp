// The format table, format detection, the reader options and their checks.
#include "gridmesh/terrain/inputs.h"

#include <charconv>
#include <string_view>
#include <system_error>

#include "gridmesh/terrain/text.h"
#include "readers.h"

namespace gridmesh::terrain {

namespace {

// One row per format, generated from the shared list. Rows must stand in the order of the
// InputFormat values, because InputFormatRow uses the value as an index. The order also decides
// which signature or extension is tried first.
constexpr InputFormatInfo kInputFormats[] = {
#define GRIDMESH_ROW(id, name, extensions, signature, options, elsewhere, help, reader) \
  {InputFormat::id, name, extensions, signature, options, elsewhere, help, reader},
    GRIDMESH_INPUT_FORMATS(GRIDMESH_ROW)
#undef GRIDMESH_ROW
};

// Pairs each option's name with a test for whether it was given. The names must match the words in
// the format table's options column, or IsGiven reports them as not given. A step of 0 means none
// was given.
constexpr InputOptionInfo kInputOptions[] = {
    {"--size", [](const InputOptions& o) { return o.size.has_value(); }},
    {"--sample-type", [](const InputOptions& o) { return o.sampleType.has_value(); }},
    {"--byte-order", [](const InputOptions& o) { return o.byteOrder.has_value(); }},
    {"--window", [](const InputOptions& o) { return o.window.has_value(); }},
    {"--resample", [](const InputOptions& o) { return o.resample.has_value(); }},
    {"--step", [](const InputOptions& o) { return o.step > 0; }},
    {"--z-unit", [](const InputOptions& o) { return o.zUnit.has_value(); }},
    {"--reproject", [](const InputOptions& o) { return o.reproject.has_value(); }},
};

// The words of a space-separated list of the table.
std::vector<std::string_view> Words(std::string_view list) {
  // The words are views into the list, so its text must outlive them. An empty list gives no
  // words, while two spaces in a row would give an empty one.
  std::vector<std::string_view> words;
  while (!list.empty()) {
    const size_t space = list.find(' ');
    words.push_back(list.substr(0, space));
    // The last word ends the loop here. Without the break, npos + 1 wraps to 0, nothing is removed
    // and the loop never ends.
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return words;
}

// Compares whole words, so "ab" in the list does not match "a".
bool HasWord(std::string_view list, std::string_view word) {
  for (const std::string_view w : Words(list)) {
    if (w == word) return true;
  }
  return false;
}

bool IsGiven(const InputOptions& options, std::string_view name) {
  for (const InputOptionInfo& info : kInputOptions) {
    if (name == info.name) return info.given(options);
  }
  return false;
}

// `text` with each `{key}` replaced by its value.
std::string Expand(std::string_view text,
                   std::initializer_list<std::pair<std::string_view, std::string>> values) {
  // "use {option} here" with option set to "--size" gives "use --size here". An unknown key is
  // replaced by nothing, and text from a brace that never closes is copied as it is. Inserted
  // values are not searched for keys again.
  std::string out;
  while (!text.empty()) {
    const size_t open = text.find('{');
    const size_t close = text.find('}', open);
    if (close == std::string_view::npos) break;
    out.append(text.substr(0, open));
    const std::string_view key = text.substr(open + 1, close - open - 1);
    for (const auto& [name, value] : values) {
      if (name == key) out.append(value);
    }
    text.remove_prefix(close + 1);
  }
  out.append(text);
  return out;
}

}  // namespace

std::span<const InputFormatInfo> InputFormats() {
  return kInputFormats;
}

const InputFormatInfo& InputFormatRow(InputFormat format) {
  return kInputFormats[static_cast<size_t>(format)];
}

const char* InputFormatName(InputFormat format) {
  return InputFormatRow(format).name;
}

std::span<const InputOptionInfo> InputOptionList() {
  return kInputOptions;
}

// Goes by table order, not by the order the user typed; null means that no option was given.
const char* FirstGivenInputOption(const InputOptions& options) {
  for (const InputOptionInfo& info : kInputOptions) {
    if (info.given(options)) return info.name;
  }
  return nullptr;
}

// Joins a format's options for messages: three words read "a, b and c", two read "a and b".
std::string OptionPhrase(InputFormat format) {
  const std::vector<std::string_view> words = Words(InputFormatRow(format).options);
  std::string phrase;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) phrase += i + 1 == words.size() ? " and " : ", ";
    phrase += words[i];
  }
  return phrase;
}

bool GivesOptionsOf(const InputOptions& options, InputFormat format) {
  for (const std::string_view option : Words(InputFormatRow(format).options)) {
    if (IsGiven(options, option)) return true;
  }
  return false;
}

// Refuses an option that belongs to another format instead of ignoring it, with that format's own
// hint as the message. This relies on each option standing in one row only, as any other row that
// lists it refuses it.
void CheckInputOptions(InputFormat format, const InputOptions& options, const std::string& name) {
  for (const InputFormatInfo& owner : kInputFormats) {
    if (owner.format == format) continue;
    for (const std::string_view option : Words(owner.options)) {
      if (!IsGiven(options, option)) continue;
      std::string extensions(owner.extensions);
      // Turns the table's spaces into slashes for the message, so "a b" reads "a/b".
      for (char& c : extensions) c = c == ' ' ? '/' : c;
      throw InputError(Quoted(name) + ": " +
                       Expand(owner.elsewhere, {{"option", std::string(option)},
                                                {"options", OptionPhrase(owner.format)},
                                                {"extensions", extensions},
                                                {"format", InputFormatName(format)}}));
    }
  }
}

// Content goes before the name: every signature is tried first, so a misnamed file is still read
// as what it holds. Only then does the extension count, and whatever neither settles goes to GDAL.
InputFormat DetectInputFormat(const std::filesystem::path& path, std::span<const uint8_t> head) {
  for (const InputFormatInfo& info : kInputFormats) {
    if (info.signature != nullptr && info.signature(head)) return info.format;
  }
  const std::string ext = LowerExtension(path);
  for (const InputFormatInfo& info : kInputFormats) {
    if (!HasWord(info.extensions, ext)) continue;
    // A format without a signature can only be known by its extension. One that has a signature
    // has already failed it above, so name and content disagree.
    if (info.signature == nullptr) return info.format;
    throw InputError(Quoted(path.string()) + ": named " + ext +
                     " but its content is not that format; check the file is not damaged or "
                     "mislabelled");
  }
  return InputFormat::kGdal;
}

// Picks the format from the file's head and checks the options before the full read, so a wrong
// option is reported without waiting for a large file.
HeightField LoadHeightField(const std::filesystem::path& path, const InputOptions& options) {
  const InputFormat format = DetectInputFormat(path, ReadHead(path));
  CheckInputOptions(format, options, path.string());
  HeightField field = InputFormatRow(format).read(path, options);
  // Readers that report on their way, and those that do not, end here.
  if (options.progress) options.progress(1.0);
  return field;
}

// Splits at the first x or X, so "513x257" gives 513 and 257. "5x6x7" fails because its second
// part, "6x7", is not a number to its end.
GridSize ParseGridSize(const std::string& text, const std::string& option) {
  // Digits only, so "-3" and "+3" are not sizes; values beyond 64 bits fail too.
  auto parse = [](std::string_view part, int64_t& out) {
    const char* last = part.data() + part.size();
    const auto [end, ec] = std::from_chars(part.data(), last, out);
    // from_chars refuses a leading plus but accepts a minus, hence the extra test. The check for
    // an empty part comes before its first character is read.
    return !part.empty() && part[0] != '-' && ec == std::errc() && end == last;
  };
  const std::string_view view(text);
  const size_t x = view.find_first_of("xX");
  int64_t width = 0, depth = 0;
  if (x == std::string_view::npos || !parse(view.substr(0, x), width) ||
      !parse(view.substr(x + 1), depth)) {
    throw InputError(option + " '" + text +
                     "' is not a grid size; write it as WIDTHxDEPTH in points, e.g. " + option +
                     " 513x513");
  }
  // The limits are checked while the values are still 64 bits wide; narrowing first could turn an
  // oversized number into a plausible one.
  CheckGridSize(width, depth, option + " " + text);
  return {static_cast<int32_t>(width), static_cast<int32_t>(depth)};
}

SampleType ParseSampleType(const std::string& text) {
  if (text == "u16") return SampleType::kU16;
  if (text == "s16") return SampleType::kS16;
  if (text == "f32") return SampleType::kF32;
  throw InputError("--sample-type '" + text +
                   "': use u16 (unsigned 16-bit), s16 (signed 16-bit) or f32 (32-bit float)");
}

HeightUnit ParseHeightUnit(const std::string& text) {
  if (text == "m") return HeightUnit::kMetre;
  if (text == "ft") return HeightUnit::kFoot;
  if (text == "us-ft") return HeightUnit::kUsFoot;
  throw InputError("--z-unit '" + text +
                   "': use m (metres), ft (international feet) or us-ft (US survey feet)");
}

// The factor from a height unit to metres. The US survey foot is defined by a ratio, 3937 feet to
// 1200 metres, and so differs slightly from 0.3048. Metres leave the switch and return 1.
double MetresPerUnit(HeightUnit unit) {
  switch (unit) {
    case HeightUnit::kFoot:
      return 0.3048;
    case HeightUnit::kUsFoot:
      return 1200.0 / 3937.0;
    case HeightUnit::kMetre:
      break;
  }
  return 1.0;
}

// Reads four numbers with one cursor, so "0,0,20,10" starts at the first column and row and takes
// 20 columns and 10 rows. Whether the window lies inside the grid is not checked here.
Window ParseWindow(const std::string& text) {
  Window window;
  int64_t* fields[4] = {&window.x, &window.z, &window.width, &window.depth};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  bool ok = true;
  for (int k = 0; k < 4 && ok; ++k) {
    ok = p != end && *p != '-' && *p != '+';
    const auto [next, ec] = std::from_chars(p, end, *fields[k]);
    ok = ok && ec == std::errc();
    p = next;
    // Steps over the comma after each of the first three numbers, and only when there is one. The
    // fourth takes none, so a trailing comma leaves p short of the end and the text is refused.
    if (k < 3) ok = ok && p != end && *p++ == ',';
  }
  if (!ok || p != end || window.width < 1 || window.depth < 1) {
    throw InputError("--window '" + text +
                     "' is not a window; write it as X,Z,W,D (first column, first row, columns, "
                     "rows; W and D at least 1), e.g. --window 0,0,2049,2049");
  }
  return window;
}

}  // namespace gridmesh::terrain
