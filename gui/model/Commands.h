// The parts of the main window's commands that need no window: which of the
// chosen .torrent files are added, the text of a saved log, the requester
// patterns and the messages.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace vk {

inline constexpr const char* kTorrentFilePattern = "Торрент-файлы (*.torrent)|*.torrent|Все файлы|*.*";
inline constexpr const char* kLogFilePattern = "txt|*.txt|Все файлы|*.*";

inline constexpr const char* kMsgFolderNotFound = "Папка не найдена!\n";
inline constexpr const char* kMsgNotWhileAdding = "Это действие неприменимо во время добавления торрента.";
inline constexpr const char* kAddPeerTitle = "Добавление пира";
inline constexpr const char* kMsgAddPeerRefused = "Добавить пира можно только в активный торрент.";
inline constexpr const char* kMsgLogFileFailed = "Ошибка при создании лог-файла!";
inline constexpr const char* kTrackerPrompt = "Введите адрес трекера и порт в формате site:port";
inline constexpr const char* kFileMenuLoad = "Загрузить файл";
inline constexpr const char* kFileMenuSkip = "Не загружать";

// The chosen files in order up to the first one that is missing or empty
// (or has no name): that one ends the walk.
std::vector<std::string> Commands_FilesToAdd(const std::vector<std::string>& chosen);

// Leading and trailing blanks (spaces and tabs) removed.
std::string Commands_TrimBlanks(std::string_view text);
// The saved log: the UTF-8 byte-order mark, then each row trimmed and
// followed by CR LF.
std::string Commands_LogFileText(const std::vector<std::string>& rows);

}  // namespace vk
