/*
 * Reads and writes settings text made of "[group]" headers and "key = value" lines. The reader
 * turns the whole file into groups in memory, the first of them unnamed for keys above any header;
 * SelectGroup then picks the group that the Read calls search, and a missing key or group gives
 * the caller's default. The writer collects finished lines per group and puts them together in
 * Bytes, which Save writes to a temporary file before replacing the real one. Group names match
 * without ASCII case on both sides, so a group must be selected before its keys are read.
 */
#include "core/PrefFile.h"

#include <limits>

#include "platform/file.h"

namespace vk {
namespace {

// Changes A to Z only; the bytes of multi-byte UTF-8 characters stay as they are, so names outside
// ASCII must match in case.
std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string Latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      // Two bytes cover 0x80 to 0xFF: 0xE9 becomes 0xC3 0xA9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Leading blanks, an optional sign, then digits; saturates at the type's limits.
int64_t ParsePrefix(std::string_view s, int64_t lo, int64_t hi) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  // Accumulate as a negative number so that the lowest value fits.
  int64_t v = 0;
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int d = s[i] - '0';
    // Tests before multiplying, as signed overflow is undefined. The division rounds toward zero,
    // which makes the bound exact: the last value accepted is the minimum itself. The flag stays
    // set whatever digits follow.
    if (v < (kMin + d) / 10) { overflow = true; continue; }
    v = v * 10 - d;
  }
  if (overflow) return neg ? lo : hi;
  if (!neg) {
    // The minimum has no positive counterpart in 64 bits, so it is caught before the negation.
    if (v == kMin || -v > hi) return hi;
    return -v;
  }
  return v < lo ? lo : v;
}

}  // namespace

bool PrefReader::Open(const std::string& path) {
  groups_.clear();
  current_ = nullptr;
  plat::File f;
  if (!f.open(path, plat::OpenMode::Read)) return false;
  std::string bytes;
  char buf[65536];
  for (;;) {
    int64_t n = f.read(buf, sizeof buf);
    // groups_ is still empty here, so after a failed read SelectGroup finds nothing and the Read
    // calls give their defaults.
    if (n < 0) return false;
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  Parse(bytes);
  return true;
}

void PrefReader::Parse(std::string_view bytes) {
  groups_.clear();
  // Index 0 is always the unnamed group; SelectGroup relies on this and searches names from index
  // 1.
  groups_.emplace_back();
  current_ = nullptr;
  std::string text;
  // The byte order mark decides the encoding: with it the text is taken as UTF-8, without it each
  // byte is one Latin-1 character. Bytes writes the mark, so saved files come back as UTF-8.
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") text.assign(bytes.substr(3));
  else text = Latin1ToUtf8(bytes);

  bool in_group = false;  // false while before any group
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    // Skips a whole run of line-end characters, so CR LF, a lone LF and empty lines are handled
    // alike.
    pos = text.find_first_not_of("\r\n", end);
    if (pos == std::string::npos) pos = text.size();

    size_t b = 0;
    while (b < line.size() && IsBlank(line[b])) ++b;
    line.remove_prefix(b);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      // A header without "]" is dropped, and the keys below it go to the group before it.
      if (close == std::string_view::npos) continue;
      // A repeated header opens another group of the same name; SelectGroup stops at the first.
      groups_.emplace_back();
      groups_.back().lower_name = LowerAscii(line.substr(1, close - 1));
      in_group = true;
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = TrimRight(line.substr(0, eq));
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
    Group& g = in_group ? groups_.back() : groups_.front();
    g.keys.emplace(LowerAscii(key), std::string(value));
  }
}

bool PrefReader::SelectGroup(std::string_view name) {
  // Cleared first, so that after a failed selection reads give defaults instead of values from the
  // previous group.
  current_ = nullptr;
  if (groups_.empty()) return false;
  if (name.empty()) {
    current_ = &groups_.front();
    return true;
  }
  std::string lower = LowerAscii(name);
  for (size_t i = 1; i < groups_.size(); ++i) {
    if (groups_[i].lower_name == lower) {
      current_ = &groups_[i];
      return true;
    }
  }
  return false;
}

const std::string* PrefReader::Find(std::string_view key) const {
  if (!current_) return nullptr;
  auto it = current_->keys.find(LowerAscii(key));
  return it == current_->keys.end() ? nullptr : &it->second;
}

// Values outside 32 bits are clamped, not wrapped: "3000000000" gives 2147483647.
int32_t PrefReader::ReadLong(std::string_view key, int32_t def) const {
  const std::string* v = Find(key);
  if (!v) return def;
  return static_cast<int32_t>(
      ParsePrefix(*v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

int64_t PrefReader::ReadQuad(std::string_view key, int64_t def) const {
  const std::string* v = Find(key);
  if (!v) return def;
  return ParsePrefix(*v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

std::string PrefReader::ReadString(std::string_view key, const std::string& def) const {
  const std::string* v = Find(key);
  if (!v) return def;
  // Parse strips only the blanks before a value; those behind it go here.
  return std::string(TrimRight(*v));
}

PrefWriter::Group& PrefWriter::Current() { return groups_[static_cast<size_t>(current_)]; }

// Selecting a new name creates the group at once, so its header is written even if no key follows.
// Selecting a known name again appends to its earlier lines.
void PrefWriter::SelectGroup(std::string_view name) {
  if (name.empty()) {
    current_ = -1;
    return;
  }
  std::string lower = LowerAscii(name);
  for (size_t i = 0; i < groups_.size(); ++i) {
    if (LowerAscii(groups_[i].name) == lower) {
      current_ = static_cast<int>(i);
      return;
    }
  }
  groups_.push_back(Group{std::string(name), {}});
  current_ = static_cast<int>(groups_.size() - 1);
}

void PrefWriter::WriteLong(std::string_view key, int64_t value) { WriteString(key, std::to_string(value)); }

void PrefWriter::WriteString(std::string_view key, std::string_view value) {
  std::string& out = current_ < 0 ? top_ : Current().lines;
  out.append(key);
  out += " = ";
  out.append(value);
  out += "\r\n";
}

std::string PrefWriter::Bytes() const {
  std::string out = "\xEF\xBB\xBF\r\n";
  // Lines without a group must come before the first header, or the reader would count them to a
  // named group.
  out += top_;
  for (const Group& g : groups_) {
    out += '[';
    out += g.name;
    out += "]\r\n";
    out += g.lines;
  }
  return out;
}

std::string PrefFile_TempPath(const std::string& path) { return path + ".tmp"; }

bool PrefWriter::Save(const std::string& path) const {
  const std::string temp = PrefFile_TempPath(path);
  bool ok;
  {
    // The inner scope closes the file before it is renamed over the target. A failed write or
    // flush skips the replacement, so the file at path is left as it was.
    plat::File f;
    ok = f.open(temp, plat::OpenMode::Write);
    if (!ok) return false;
    ok = f.write(Bytes()) && f.flush();
  }
  if (ok) ok = plat::File_Replace(temp, path);
  if (!ok) plat::File_Delete(temp);
  return ok;
}

}  // namespace vk
