// Preference files ("Setting.dat", "MainWin.dat"): UTF-8 text whose
// byte-order mark stands alone on the first line, keys before any group,
// then "[Group]" lines each opening a group, entries "Key = Value", CR LF
// line ends. Group and key names compare without regard to ASCII case.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vk {

class PrefReader {
 public:
  // Reads a whole file; false (and nothing to read) when it cannot be read.
  bool Open(const std::string& path);
  // Takes the file's bytes directly. A file without the byte-order mark is
  // read as Latin-1, one character per byte.
  void Parse(std::string_view bytes);

  // "" selects the keys before any group. Returns whether the group exists;
  // a missing group makes every read give its default.
  bool SelectGroup(std::string_view name);

  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  // Decimal prefix: an optional sign, then digits up to the first other
  // character; no digits gives 0, a missing key the default. Values beyond
  // the range saturate.
  int32_t ReadLong(std::string_view key, int32_t def) const;
  int64_t ReadQuad(std::string_view key, int64_t def) const;
  // Trailing blanks and tabs are cut.
  std::string ReadString(std::string_view key, const std::string& def) const;

 private:
  struct Group {
    std::string lower_name;
    std::unordered_map<std::string, std::string> keys;  // lower-case key -> value; first one kept
  };
  const std::string* Find(std::string_view key) const;

  std::vector<Group> groups_;  // [0] holds the keys before any group
  const Group* current_ = nullptr;
};

class PrefWriter {
 public:
  // "" selects the keys before any group. Groups are written in the order
  // in which they were first selected, their keys in the order written.
  void SelectGroup(std::string_view name);
  void WriteLong(std::string_view key, int64_t value);
  void WriteString(std::string_view key, std::string_view value);

  std::string Bytes() const;
  // Writes the file through a temporary file in the same folder, renamed
  // over the old one; on any failure the old file stays as it was.
  bool Save(const std::string& path) const;

 private:
  struct Group {
    std::string name;
    std::string lines;
  };
  Group& Current();

  std::string top_;  // keys before any group
  std::vector<Group> groups_;
  int current_ = -1;  // -1: before any group
};

// Name of the temporary file Save writes before the rename.
std::string PrefFile_TempPath(const std::string& path);

}  // namespace vk
