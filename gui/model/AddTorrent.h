// Adding one .torrent file, the part that needs no window: the file tree
// with its three-state checks, the names and titles of the dialog, the save
// path, the checks of its OK button, the duplicate checks against the other
// add threads and the torrent list, and the hand-over to Torrent_Add. The
// dialog itself is gui/AddTorrent.cpp.
#pragma once
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "core/Structures.h"
#include "core/misc.h"

namespace vk {

// --- texts ------------------------------------------------------------------

inline constexpr const char* kAddTitleSuffix = "добавление торрента.";
inline constexpr const char* kMsgAddNoRawCopy = "Ошибка при доступе к торрент-файлу!\n";
inline constexpr const char* kMsgAddBusy = "Выбранный торрент-файл уже обрабатывается программой!";
inline constexpr const char* kMsgAddListed = "Торрент уже зарегистрирован в программе.\nДобавить список трекеров?";
inline constexpr const char* kMsgAddWindowFailed = "Ошибка при создании окна";
inline constexpr const char* kMsgAddNoFolder = "Не выбрана директория сохранения файлов торрента!";
inline constexpr const char* kMsgAddBadFolder = "Некорректный путь к папке!\nВыберите другую папку.";
inline constexpr const char* kMsgAddBadName = "В пути к файлам присутствуют запрещенные символы!";
inline constexpr const char* kMsgAddCdDrive = "На CD/DVD нельзя сохранять файлы!";
inline constexpr const char* kMsgAddNoDrive = "Не найден диск!";
inline constexpr const char* kMsgAddFreeSpaceError = "Ошибка при определении свободного места на диске!";
inline constexpr const char* kMsgAddNothingWanted = "  Размер скачиваемых файлов должен быть больше нуля!";
inline constexpr const char* kMsgAddTreeError = "Произошла ошибка при обработке дерева файлов торрента!";
inline constexpr const char* kMsgAddFailed = "Произошла ошибка при добавлении торрента!";
inline constexpr const char* kBalloonAddTitle = "Добавление торрента.";
inline constexpr const char* kBalloonAddLockFailed = "Произошла ошибка при захвате мьютекса.";
// Below the program folder: the default download folder.
inline constexpr const char* kDefaultDownloadFolder = "Vorlik\\TorrentFiles\\";

// Torrents with more files than this ask before their tree is built.
inline constexpr size_t kAddManyFiles = 400;
// Deeper trees are refused on OK (levels 0 to 100).
inline constexpr int32_t kAddMaxTreeLevel = 100;

std::string AddTorrent_ManyFilesQuestion(size_t files);
std::string AddTorrent_ProgressText(const std::string& name);
std::string AddTorrent_CancelQuestion(const std::string& name);
std::string AddTorrent_NoSpaceText(int64_t wanted, int64_t free_bytes);

// --- the file tree ------------------------------------------------------------

enum : uint8_t { kTreeUnchecked = 0, kTreeChecked = 1, kTreePartial = 2 };

// One node of the tree: a folder, or the last component of a file's path.
struct FileTreeNodeRec {
  int32_t Level = 0;  // 0 top level, one more for each folder above
  uint8_t IsFile = 0;
  std::string Name;
  int32_t Parent = -1;            // -1 for a top-level node
  std::vector<int32_t> Children;  // in the order they first occur in the file list
  std::vector<int32_t> Files;     // the metainfo files whose path ends here
  int64_t OwnBytes = 0;           // their lengths
  uint8_t Check = kTreeChecked;
};

// Nodes in pre-order (every node is followed by its whole subtree), and the
// node of every metainfo file in list order (-1: a file with no path).
struct FileTreeRec {
  std::vector<FileTreeNodeRec> Nodes;
  std::vector<int32_t> FileNode;
};

// Builds the tree of a multi-file torrent from its file list: components
// are placed from the top down, merged by exact name under the same parent;
// a match that is the last node of the whole list so far does not count, so
// a file repeating the path just before it gets a leaf of its own. A
// single-file torrent gets one node. 0 when memory ran out.
uint8_t AddTorrent_BuildFileTree(const TorrentMetaRec& meta, FileTreeRec& tree);
// The text after the last "." behind the last "\" or "/"; "" when none.
std::string AddTorrent_FileExtension(const std::string& name);

// The user's toggle of one node: unchecked becomes checked, checked and
// in-between become unchecked; the subtree follows it and every ancestor is
// set from its children (all checked: checked; none checked or in-between:
// unchecked; else in-between). Returns the selected size moved by the bytes
// of every file whose check changed. changed (optional) gets every node
// whose state changed. A node outside the tree changes nothing.
int64_t AddTorrent_ToggleTreeCheck(FileTreeRec& tree, int32_t node, int64_t selected_size,
                                   std::vector<int32_t>* changed = nullptr);
// Every node checked or every node unchecked; returns the new selected size
// (the torrent's total length, or 0).
int64_t AddTorrent_SetAllTreeChecks(FileTreeRec& tree, uint8_t checked, int64_t total_length);
// Gives every file with a node the choice of its node: Want 1 and its
// length counted when checked, Want 3 otherwise (a file sharing its leaf
// with a repeated path takes that leaf's choice too). Returns the wanted
// size; -1 (nothing changed) for a tree deeper than kAddMaxTreeLevel.
int64_t AddTorrent_ApplyFileTreeChecks(const FileTreeRec& tree, TorrentMetaRec& meta);

// --- one add job -------------------------------------------------------------

// What one add thread holds from the file to the hand-over. The destructor
// gives back the AddingHashes entry the job claimed.
struct AddTorrentJobRec {
  AddTorrentJobRec() = default;
  AddTorrentJobRec(const AddTorrentJobRec&) = delete;
  AddTorrentJobRec& operator=(const AddTorrentJobRec&) = delete;
  ~AddTorrentJobRec();

  std::string Path;  // the .torrent file
  TorrentMetaRec Meta;
  std::vector<uint8_t> Raw;  // the file's bytes, stored by Torrent_Add
  std::string Name;          // the torrent's name, or its only file's
  std::string ShortTitle;    // "<name> - добавление торрента."
  std::string FullTitle;     // "Vorlik 1.4.4 x64  " + ShortTitle
  std::string ClaimedHash;   // the AddingHashes entry, "" none
  uint8_t LockFailed = 0;    // set by Torrent_Add
};

// The name and the titles of a parsed torrent.
void AddTorrent_SetNames(AddTorrentJobRec& job);

// The info-hash texts of the torrents whose add threads have passed the
// duplicate check. A plain blocking lock, held only to search or change it.
extern std::list<std::string> AddingHashes;
extern Mutex AddingHashesMutex;
// Appends the hash unless an equal one (without regard to case) is there:
// false then.
bool AddTorrent_ClaimHash(const std::string& info_hash);
// Deletes the first equal entry.
void AddTorrent_ReleaseHash(const std::string& info_hash);
// Whether the torrent list holds the hash (blocking lock, search only).
bool AddTorrent_IsListed(const std::string& info_hash);

enum : uint8_t { kAddEnd = 0, kAddGo = 1 };
// The road up to the dialog: the file must exist with a size above 0 (else
// the end, silently); reads and validates it (the load error shown), takes
// the name and titles, claims the hash (refused while another thread adds
// it), refuses a listed torrent (asking whether to merge its trackers), and
// asks before a tree of more than kAddManyFiles files. kAddGo: show the dialog.
uint8_t AddTorrent_Prepare(const std::string& path, AddTorrentJobRec& job);


// "%dd.%mm.%yyyy  %hh:%ii" of the creation date in local time (whole hours
// of the zone, one more in daylight saving time); "" for a date of 0 or less.
std::string AddTorrent_CreationDateText(int32_t creation_date, int32_t bias_minutes, bool daylight);

// --- the save path ------------------------------------------------------------

// The remembered download folder, MainWinState.TorrentSavePath. Several add
// threads read and write it; these go through one lock.
std::string AddTorrent_GetSavePath(const MainWinState& mw);
void AddTorrent_SetSavePath(MainWinState& mw, const std::string& folder);

// The save path the dialog starts with. The remembered folder is replaced by
// the default download folder, or the program folder, when it is missing,
// and stored back with a trailing "\". Multi-file: the folder plus the
// torrent's name (unless it already ends in it) and "\"; single-file: the
// full path of the data file.
std::string AddTorrent_InitialSavePath(MainWinState& mw, const std::string& program_folder,
                                       const AddTorrentJobRec& job);
// A folder from the folder requester (multi-file): remembered when it
// exists; the field then gets it with the name and a trailing "\".
std::string AddTorrent_FolderChosen(MainWinState& mw, const std::string& folder, const AddTorrentJobRec& job);
// A file from the save requester (single-file) goes into the field as it is;
// its folder is remembered when it exists.
void AddTorrent_FileChosen(MainWinState& mw, const std::string& file);
// Where the save requester opens: the default download folder with the
// field's file name, or the field's text itself.
std::string AddTorrent_SaveRequesterStart(bool default_folder, const std::string& field,
                                          const std::string& program_folder);

// --- the OK button -----------------------------------------------------------

enum : uint8_t { kDriveUsable = 0, kDriveCdRom = 1, kDriveMissing = 2 };

// The drive queries of the OK checks, by drive root ("C:\").
struct AddDiskRec {
  std::function<uint8_t(const std::string& root)> DriveKind;  // empty: usable
  // 1 with the bytes free for the user; 0 with the system's description of
  // the error ("" when it gave no code). Empty: 0 with no description.
  std::function<int(const std::string& root, int64_t& free_bytes, std::string& error_text)> FreeBytes;
};

// Message of a failed check: the text, whether the full title goes above
// it (else the short one), and the icon (plat::MB_Icon...).
struct AddRefusalRec {
  std::string Text;
  uint8_t FullTitle = 1;
  unsigned Icon = 0;
};

// Save-path checks 1 to 3: empty, a malformed folder (multi-file: a "\" is
// added; a drive root and a network path are refused), forbidden characters
// in the folder names (and in the file name of a single-file torrent).
// true when the path passes.
bool AddTorrent_CheckSavePath(std::string& path, bool multi_file, AddRefusalRec& refusal);
// Every check of OK in order, the tree's checks applied to the torrent's
// files on the way. true with the wanted size; false with the refusal.
bool AddTorrent_CheckOk(AddTorrentJobRec& job, const FileTreeRec& tree, const AddDiskRec& disk,
                        std::string& save_path, int64_t& wanted, AddRefusalRec& refusal);

// What the dialog hands over besides the path.
struct AddChoiceRec {
  std::string Label;  // as typed, unchanged
  uint8_t SkipHash = 0;
  uint8_t Start = 1;
};
// Torrent_Add with the checked path, the choices and the wanted size, then
// its failure message and the lock-failure balloon. 1 when it was listed.
int AddTorrent_HandOver(AddTorrentJobRec& job, const std::string& save_path, const AddChoiceRec& choice,
                        int64_t wanted);

// Shows one message of the add road (plat::Ui_MessageBox); returns its answer.
int AddTorrent_Message(const AddTorrentJobRec& job, const AddRefusalRec& message);

}  // namespace vk
