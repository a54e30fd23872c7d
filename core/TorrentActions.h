// User operations on the selected torrents: file priorities, deleting
// torrents (with or without their data) and opening a file or its folder.
// All run on the main window's thread; the network thread's copies are
// written only while that thread is held at its hold point.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/Structures.h"

namespace vk {

// Files-menu priorities; kPriorityNotLoaded is "do not download".
inline constexpr uint8_t kPriorityNotLoaded = 3;
// Deleting mode of the "torrent and files" menu item; anything else deletes
// from the list only.
inline constexpr int kDeleteWithFiles = 22;
inline constexpr int kDeleteFromList = 18;
// What Torrent_OpenFileOrFolder opens.
inline constexpr uint8_t kOpenFolder = 0;
inline constexpr uint8_t kOpenFile = 1;
// The message box makes its second button (No) the default.
inline constexpr unsigned kMsgBoxDefaultSecond = 0x100;

inline constexpr const char* kPriorityBalloonTitle = "Управление торрентом.";
inline constexpr const char* kDeleteBalloonTitle = "Удаление торрента.";
inline constexpr const char* kMsgListSaveFailed = "Произошла ошибка при сохранении конфигурации торрентов.";
inline constexpr const char* kMsgPriorityLockFailed = "Ошибка захвата мьютекса.\nПовторите операцию.";
inline constexpr const char* kMsgDeleteFailed = "Произошла ошибка при удалении торрента!";
inline constexpr const char* kMsgFileNotLoaded = "Файл ещё не загружен!\nВы действительно хотите его открыть?";

// --- file priorities ------------------------------------------------------------

// Gives the files indexes of the torrent at SelectedTorrentRow the priority
// (0 low, 1 normal, 2 high, 3 do not download; 3 on a file already skipped
// takes the files back with priority 1), in the list record and in the
// network thread's copy; recounts, moves seeding back to downloading when
// pieces are wanted again, updates the progress cell and saves the list.
// Takes the locks itself; the caller holds none.
void Torrent_SetFilePriority(const std::vector<int32_t>& indexes, const SelectedRowRec& selection, uint8_t priority);
// Each index of a file of the table gets the priority; others are ignored.
void Torrent_SetPriorityInFileTable(uint8_t priority, const std::vector<int32_t>& indexes, std::vector<FileRec>& files);
// Writes out, from the piece-state file, the listed skipped files of the
// context's current copy that lie inside one piece and are not on disk at
// their full size; creates the skipped empty ones. The network thread must
// be held still (or not run).
void Torrent_MaterializeSkippedFiles(const std::vector<int32_t>& indexes, NetContextRec& ctx);
// Skipped files over several pieces that are taken back: the parts of their
// first and last piece that the piece-state file kept while they were
// skipped are written into the data file (created when every piece of the
// file is present and it is missing). A boundary piece whose part could not
// be written loses its bit, so that it is fetched again. The network
// thread is held; the context's current copy is worked on.
void Torrent_WriteBackStoredParts(const std::vector<int32_t>& indexes, NetContextRec& ctx);
// Bytes of the files that are wanted (priority other than 3).
int64_t Torrent_SumWantedBytes(const std::vector<FileRec>& files);
// DoneBytes of each listed file = its size on disk below folder, 0 when missing.
void Torrent_RefreshFileSizes(const std::string& folder, const std::vector<int32_t>& indexes,
                              std::vector<FileRec>& files);

// --- deleting and opening ----------------------------------------------------------

// Deletes the torrents of the selected rows of the torrent list after asking;
// mode kDeleteWithFiles also deletes their files.
void Torrent_DeleteSelected(int mode);
// The files of one torrent (TorrentListMutex held): with kDeleteWithFiles
// the torrent's own data files and piece-state file, then the folders they
// leave empty up to the torrent's own folder; in every mode the stored
// .torrent copy.
void Torrent_DeleteStoredFiles(int mode, TorrentRec& torrent);
// Closes the files of the network copy with key and stops it. The network
// thread must be held still; ctx may be null (nothing happens).
void Torrent_CloseNetTorrentFiles(const std::string& key, NetContextRec* ctx);
// Opens file selection.Row of the torrent at SelectedTorrentRow (kOpenFile),
// asking first when it is not complete, or its folder (kOpenFolder).
void Torrent_OpenFileOrFolder(const SelectedRowRec& selection, uint8_t what);

// The full path of a file of the table below the save folder; "" when the
// file's path would leave the folder.
std::string Torrent_FilePathInSaveFolder(const std::string& save_path, const std::string& relative);

}  // namespace vk
