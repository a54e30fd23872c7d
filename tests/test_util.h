// Helpers for tests: scratch folders and file contents.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vktest {

// A fresh, empty folder for one test, in the program's path form ("\"
// separators; under Wine a Z: path). Ends with no separator.
std::string ScratchDir(const std::string& name);
// Converts a host path (forward slashes) to the program's path form.
std::string HostPath(const std::string& posix_path);
// Path of a file under the source tree.
std::string SourcePath(const std::string& relative);
bool WriteFile(const std::string& path, const std::string& bytes);
bool ReadFile(const std::string& path, std::string& bytes);
std::string Join(const std::string& dir, const std::string& name);

}  // namespace vktest
