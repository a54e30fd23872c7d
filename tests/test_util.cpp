/*
 * Gives the tests scratch folders, path conversion and whole-file reads and writes. Paths use
 * backslashes throughout, and Join relies on that when it decides whether to add a separator.
 */
#include "tests/test_util.h"

#include <cstdlib>
#include <functional>
#include <vector>

#include "platform/file.h"

namespace vktest {

std::string HostPath(const std::string& posix_path) {
  std::string p = posix_path;
  for (char& c : p)
    if (c == '/') c = '\\';
#ifdef _WIN32
  // A path from the root gets a drive: /tmp/x becomes Z:\tmp\x.
  if (!p.empty() && p[0] == '\\') p = "Z:" + p;
#endif
  while (p.size() > 1 && p.back() == '\\') p.pop_back();
  return p;
}

std::string SourcePath(const std::string& relative) { return Join(HostPath(VORLIK_SOURCE_DIR), HostPath(relative)); }

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '\\' ? dir + name : dir + "\\" + name;
}

namespace {
// Empties a folder but leaves the folder itself. Subfolders are emptied before they are removed; a
// path that cannot be listed is skipped.
void RemoveTree(const std::string& path) {
  std::vector<plat::DirEntry> entries;
  if (!plat::Dir_List(path, entries)) return;
  for (const auto& e : entries) {
    std::string p = Join(path, e.name);
    if (e.is_dir) RemoveTree(p), plat::Dir_Remove(p);
    else plat::File_Delete(p);
  }
}
// Creates missing parents first, by cutting the path at its last separator and recursing until a
// folder exists.
void CreateTree(const std::string& path) {
  if (path.empty() || plat::Path_IsDir(path)) return;
  size_t cut = path.find_last_of('\\');
  if (cut != std::string::npos && cut > 0) CreateTree(path.substr(0, cut));
  plat::Dir_Create(path);
}
}  // namespace

std::string ScratchDir(const std::string& name) {
  const char* work = std::getenv("VORLIK_WORK");
  std::string base = HostPath(work && *work ? work : VORLIK_BINARY_DIR "/testwork");
  std::string dir = Join(base, name);
  CreateTree(dir);
  // Clears what an earlier run left behind.
  RemoveTree(dir);
  return dir;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  plat::File f;
  return f.open(path, plat::OpenMode::Write) && f.write(bytes);
}

bool ReadFile(const std::string& path, std::string& bytes) {
  plat::File f;
  if (!f.open(path, plat::OpenMode::Read)) return false;
  int64_t n = f.size();
  if (n < 0) return false;
  bytes.assign(static_cast<size_t>(n), '\0');
  // A short read counts as failure, although bytes has already been resized.
  return f.read(bytes.data(), n) == n;
}

}  // namespace vktest
