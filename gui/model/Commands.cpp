/*
 * Filters chosen paths by file size and assembles the log text in memory, returning it to the
 * caller.
 */
#include "gui/model/Commands.h"

#include "platform/file.h"

namespace vk {

std::vector<std::string> Commands_FilesToAdd(const std::vector<std::string>& chosen) {
  std::vector<std::string> out;
  for (const std::string& path : chosen) {
    // The break also drops good files after a bad one: sizes 10, 0, 20 give one path.
    if (path.empty() || plat::File_GetSize(path) < 1) break;
    out.push_back(path);
  }
  return out;
}

std::string Commands_TrimBlanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string Commands_LogFileText(const std::vector<std::string>& rows) {
  std::string out = "\xEF\xBB\xBF";
  // A blank row still yields a bare CR LF.
  for (const std::string& row : rows) out += Commands_TrimBlanks(row) + "\r\n";
  return out;
}

}  // namespace vk
