// The piece-state file "<name>_piece.vkpm": the parts of pieces that belong
// to files the user chose not to download. Every operation that touches
// the file runs under PieceFileMutex.
#pragma once
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "core/Structures.h"

namespace vk {

extern Mutex PieceFileMutex;

inline constexpr int64_t kPieceFileHeaderSize = 34;
inline constexpr int64_t kPieceRecordHeaderSize = 36;
inline constexpr const char* kPieceFileSuffix = "_piece.vkpm";

// PieceFileRec.State codes.
enum : uint8_t {
  kPieceFileOk = 0,
  kPieceFileMissing = 2,
  kPieceFileCannotOpen = 3,
  kPieceFileBadHeader = 4,
  kPieceFileCorrupt = 5,
  kPieceFileNoRecord = 6,
  kPieceFileReadFailed = 7,
  kPieceFileBusy = 8,
};

// Returns the open file (kept in rec.File) or null; sets rec.State. The
// caller holds PieceFileMutex.
plat::File* PieceFile_Open(PieceFileRec& rec);
// Looks the key up from the first record on. 0 found, 5, 6 or 7. Found: the
// data (when asked for) and the 36-byte header (when asked for) are handed
// out, and the file is positioned at the record's header.
uint8_t PieceFile_FindRecord(plat::File& file, const PieceFileEntryRec& key, std::vector<uint8_t>* data,
                             std::array<uint8_t, kPieceRecordHeaderSize>* header);
// The record's data, or false; sets rec.State.
bool PieceFile_ReadRecord(PieceFileRec& rec, const PieceFileEntryRec& key, uint8_t mutex_held,
                          std::vector<uint8_t>& data);
// Creates (truncates) the file with its 34-byte header; 1 = done. Closed again.
uint8_t PieceFile_Create(PieceFileRec& rec);
// 1 when the file holds a record with this key and this data afterwards.
// Takes the mutex; sets rec.State on failure.
uint8_t PieceFile_WriteRecord(const uint8_t* data, int32_t length, PieceFileRec& rec, const PieceFileEntryRec& key);
// 1 when the record was cut out. Takes the mutex.
uint8_t PieceFile_DeleteRecord(PieceFileRec& rec, const PieceFileEntryRec& key);
// Removes n bytes at position; 1 = done.
uint8_t PieceFile_CutBytes(plat::File& file, int64_t position, int64_t n);
// Fills list with the key of every record; 0, 5 at a corrupt record, or 8.
uint8_t PieceFile_ListRecords(PieceFileRec& rec, std::list<PieceFileEntryRec>& list);
// Acts on rec.State after a failed operation; 1 when a piece was dropped.
uint8_t PieceFile_HandleError(PieceFileRec& rec, PieceMapRec& map, const PieceFileEntryRec& key);
// Clears the have bits of the stored pieces of piece p (every one for -1)
// and removes their entries. 1 when an entry was removed.
uint8_t PieceFile_DropStoredPieces(int64_t p, PieceMapRec& map);
// Reports a failed operation of the torrent with torrent_key: drops what the
// error makes unusable from map (the map the caller works on), and, when
// something was dropped, puts the listed torrent into the error (or, for an
// unopenable file, the stopped) state and queues the balloon and log line.
uint8_t PieceFile_ReportTorrentError(PieceFileRec& rec, const PieceFileEntryRec& key, PieceMapRec& map,
                                     const std::string& torrent_key);
// The same for the network thread's current copy: drops from its map and
// puts the copy into state 4 or 5 with the balloon and log line.
uint8_t PieceFile_ReportNetTorrentError(PieceFileRec& rec, const PieceFileEntryRec& key, NetContextRec& ctx);
// The text of that report.
std::string PieceFile_ErrorText(const std::string& torrent_name, const std::string& path, uint8_t state);

}  // namespace vk
