// The torrent list: records, adding a torrent, states and the queue, and
// the file table with its size and hash checks.
#pragma once
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "core/Neighbours.h"
#include "core/Structures.h"

namespace vk {

// All torrents in the row order of the torrent list control, with the
// cursor that every holder of TorrentListMutex shares. A walk nested in
// another saves and restores Cursor.
class TorrentList {
 public:
  TorrentList() = default;
  TorrentList(const TorrentList&) = delete;
  TorrentList& operator=(const TorrentList&) = delete;

  std::list<TorrentRec> Items;
  std::list<TorrentRec>::iterator Cursor = Items.end();

  TorrentRec* Current() { return Cursor == Items.end() ? nullptr : &*Cursor; }
  // Moves the cursor to the record whose info-hash text equals key (lower
  // case); its row index goes to row. Null (cursor unchanged) when none.
  TorrentRec* Find(const std::string& key, int64_t* row = nullptr);
  // Moves the cursor to row n; null (cursor unchanged) outside the list.
  TorrentRec* SelectRow(int64_t n);
  // Deletes the record with key; the cursor moves off it first.
  bool Remove(const std::string& key);
  void Clear() {
    Items.clear();
    Cursor = Items.end();
  }
};

extern TorrentList Torrents;
extern std::list<ProgressRec> ProgressList;
extern Mutex TorrentListMutex;    // Torrents, its cursor, every TorrentRec
extern Mutex ProgressListMutex;   // ProgressList
extern Mutex TorrentGadgetMutex;  // the rows of the torrent list control

inline constexpr const char* kNewTorrentName = "Новый торрент";
inline constexpr const char* kRowTextAdding = "Добавление";
// Row icons of the torrent list.
enum : int {
  kIconDownloading = 19,
  kIconSeeding = 21,
  kIconPaused = 23,
  kIconStopped = 24,
  kIconError = 25,
  kIconAdding = 26,
};
inline constexpr int kTorrentListControl = 3;

// --- the torrent list ------------------------------------------------------

// Lists a parsed and confirmed torrent: builds its file table, takes what the
// disk holds, checks it unless skip_check, stores the copy of the .torrent
// file, adds the row, sets the first state and saves the list. 1 = listed.
int Torrent_Add(const std::string& save_path, const std::string& label, uint8_t skip_check, uint8_t start,
                int64_t wanted_bytes, const TorrentMetaRec& meta, const std::string& title, const uint8_t* raw,
                int32_t raw_length, uint8_t& lock_failed);
// Creates (or replaces) the file with the block. 1 = created and written.
int Torrent_WriteMemoryToFile(const std::string& path, const uint8_t* data, int32_t length);
// Stores the raw .torrent bytes in SysFiles under "<name>.torrent" or the
// first free "<name>_N.torrent" (N = 0..10000); the name is made safe first.
// Returns the file name, "" when nothing was stored.
std::string Torrent_StoreTorrentCopy(const std::string& name, const std::string& key, const uint8_t* raw,
                                     int32_t raw_length);
// Deletes a stored copy: only a plain file name of a regular file directly
// in SysFiles. 1 = deleted.
int Torrent_DeleteStoredCopy(const std::string& file_name);
void Torrent_AddActiveSeconds(int64_t elapsed);
uint8_t Torrent_GetPieceBit(const std::vector<uint8_t>& bits, int64_t n);
uint8_t Torrent_SetPieceBit(std::vector<uint8_t>& bits, int64_t n, uint8_t value);

// --- states and the queue ----------------------------------------------------

enum : uint8_t { kCommandStart = 6, kCommandPause = 3, kCommandStop = 4 };
void Torrent_ChangeSelectedState(uint8_t command, uint8_t force);
inline uint8_t Torrent_IsActive(uint8_t flags) {
  return (flags & kFlagQueued) == 0 || (flags & kFlagForced) != 0 ? 1 : 0;
}
// Both take no lock: the caller holds TorrentListMutex.
void Torrent_ApplyQueue();
void Torrent_ApplyQueueCollectChanges(std::list<QueueChangeRec>& changes);

// --- file table, size checks, hash check ------------------------------------

uint8_t Torrent_BuildFileTable(const std::string& folder, PieceMapRec& map, const TorrentMetaRec& meta,
                               const std::string& file_name_override);
uint8_t Torrent_ResumeFromFiles(const std::string& folder, PieceMapRec& map, const TorrentMetaRec& meta,
                                int64_t& present_bytes, const std::list<PieceFileEntryRec>& entries);
uint8_t Torrent_CheckPieces(const std::string& folder, int64_t last_piece, int64_t total, PieceMapRec& map,
                            const TorrentMetaRec& meta, int64_t& present_bytes, std::list<PieceFileEntryRec>& entries,
                            PieceFileRec& piece_file);
uint8_t Torrent_ReportJobProgress(const std::string& key, uint16_t& last_value, int32_t& next_time, int64_t total,
                                  int64_t done);
uint8_t Torrent_VerifyFileSizes(PieceMapRec& map, int64_t piece_length, const std::string& torrent_name,
                                const std::list<PieceFileEntryRec>& entries);
int64_t Torrent_CountPiecesHave(const std::vector<uint8_t>& bits, int64_t last);
int64_t Torrent_CountPiecesMissingFrom(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int64_t last);
int64_t Torrent_CountWantedPieces(const std::vector<FileRec>& files);
int64_t Torrent_CountWantedPiecesHave(const PieceMapRec& map);

// The path of a file below the save folder: the safe components of its
// metainfo path ("\" between them), without the torrent's own folder name.
std::string Torrent_SafeFilePath(const TorrentMetaRec& meta, const MetaFileRec& file);
// True for a non-empty text that is already a safe single file name.
bool Torrent_IsValidFileName(const std::string& name);

}  // namespace vk
