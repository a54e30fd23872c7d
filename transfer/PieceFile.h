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
// Byte 12 of a record header: 1 marks a partial record, the received bytes
// of a piece that was not complete yet (kept when a torrent stops). Only the
// restore of such pieces reads them; every other lookup wants verified data
// and treats them as absent.
inline constexpr int kRecordPartialFlag = 12;

// Looks the key up from the first record on. 0 found, 5, 6 or 7. Found: the
// data (when asked for) and the 36-byte header (when asked for) are handed
// out, and the file is positioned at the record's header. A partial record
// counts as absent (6) unless accept_partial is 1.
uint8_t PieceFile_FindRecord(plat::File& file, const PieceFileEntryRec& key, std::vector<uint8_t>* data,
                             std::array<uint8_t, kPieceRecordHeaderSize>* header, uint8_t accept_partial = 0);
// The record's data, or false; sets rec.State. Readers never change the
// file: a torn record at its end is met as a corrupt one (5) or, when it is
// the record looked for, as absent (6); the next writer cuts it off.
bool PieceFile_ReadRecord(PieceFileRec& rec, const PieceFileEntryRec& key, uint8_t mutex_held,
                          std::vector<uint8_t>& data, uint8_t accept_partial = 0);
// Creates (truncates) the file with its 34-byte header; 1 = done. Closed again.
uint8_t PieceFile_Create(PieceFileRec& rec);
// 1 when the file holds a record with this key and this data afterwards
// (partial 1: as a partial record; a verified record with the same data
// serves as well). Takes the mutex; sets rec.State on failure.
//
// The writers (this and PieceFile_DeleteRecord) first check every record
// header. From the first one that cannot be a record (wrong header CRC-32,
// End <= Begin, data past the end of the file, a key met before: what a
// torn append or an interrupted cut leaves) the file is cut off at the end
// of the last good record, and the entries of map whose records went with
// it have their pieces dropped as PieceFile_DropStoredPieces does. Then the
// operation goes on.
uint8_t PieceFile_WriteRecord(const uint8_t* data, int32_t length, PieceFileRec& rec, const PieceFileEntryRec& key,
                              uint8_t partial = 0, PieceMapRec* map = nullptr);
// 1 when the record (partial or not) was cut out. Takes the mutex.
uint8_t PieceFile_DeleteRecord(PieceFileRec& rec, const PieceFileEntryRec& key, PieceMapRec* map = nullptr);
// Removes n bytes at position; 1 = done.
uint8_t PieceFile_CutBytes(plat::File& file, int64_t position, int64_t n);
// Fills list with the key of every verified record (a partial record holds
// no stored piece); 0, 5 at a corrupt record, or 8. The walk ends quietly at
// a record cut short or at a key met before.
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
// puts the copy into state 4 or 5 with the balloon and log line. The
// copy's counters follow every dropped piece.
uint8_t PieceFile_ReportNetTorrentError(PieceFileRec& rec, const PieceFileEntryRec& key, NetContextRec& ctx);
// After a writer of the current copy cut a torn end off its file: the
// pieces dropped from its map since bits_before update the counters and are
// reported with code 5. The torrent keeps its state: the file is sound
// again and the pieces are simply fetched again. 1 when a piece was dropped.
uint8_t PieceFile_ReportNetRepair(PieceFileRec& rec, NetContextRec& ctx, const std::vector<uint8_t>& bits_before);
// The text of that report.
std::string PieceFile_ErrorText(const std::string& torrent_name, const std::string& path, uint8_t state);

}  // namespace vk
