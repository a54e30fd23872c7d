// The system's file and folder requesters as the dialogs use them. Each
// returns "" when the user cancels.
#pragma once
#include <windows.h>

#include <string>

namespace vk {

// pattern: "text|pattern|text|pattern"; start: a folder or "".
std::string Gui_OpenFileRequester(HWND owner, const std::string& pattern, const std::string& start_folder);
// pattern_index gets the pattern chosen (1 = the first).
std::string Gui_SaveFileRequester(HWND owner, const std::string& pattern, const std::string& start_folder,
                                  int& pattern_index);
std::string Gui_FolderRequester(HWND owner, const std::string& title, const std::string& start_folder);

}  // namespace vk
