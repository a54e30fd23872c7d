// The network thread's torrent table and its per-second driver, the
// statistics it publishes, stopping and completing a torrent, and writing
// and reading piece data.
//
// Network thread only. Every operation acts on the current torrent of
// NetContextRec::Torrents (and, where a peer is concerned, its current peer);
// the functions here position those cursors.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Neighbours.h"
#include "core/Structures.h"

namespace vk {

// Tray balloon icon types: kBalloonInfo (1) and kBalloonError (3).
inline constexpr int kBalloonInfo = 1;
inline constexpr int kLogImageTorrentError = 25;
inline constexpr int kLogImageWarning = 40;
inline constexpr int32_t kBlockSize = 16384;
inline constexpr int32_t kMaxPieceSize = 268435456;

// Successful synchronisations modulo 11; the choker runs when it is 0.
extern uint8_t ChokeRound;
// Index of the last copy the I/O pass served; -1 = start at the first.
extern int64_t IoRoundPos;

// --- 3.101 table and driver (Peer_Torrent.cpp) ---------------------------------

// The per-second synchronisation of the table with the torrent list.
void Peer_SyncTorrents(NetContextRec& ctx, int64_t busiest);
// Appends a copy of Torrents' current record (TorrentListMutex held) and
// makes it current.
void Peer_AddNetTorrent(NetContextRec& ctx);
void Peer_RemoveNetTorrent(const std::string& key, NetContextRec& ctx);
// One I/O pass; 1 when it did work.
uint8_t Peer_RunIoRound(NetContextRec& ctx, uint8_t* buffer);
void Peer_AdvanceTimers(int64_t elapsed, NetContextRec& ctx);
// The current record's limits into the current copy, and its SendChunk.
void Peer_UpdateTorrentLimits(NetContextRec& ctx);
// Cache size and cap on pieces in progress for a piece length.
void Peer_CacheLimitsFor(int32_t piece_length, int32_t& cache_max, int32_t& max_in_progress);
// At the network thread's end, TorrentListMutex held: for every copy whose
// record is still listed, its best peers are saved and it is stopped with
// its files closed, list side kept.
void Net_SaveAndStopTorrents(NetContextRec& ctx);
// Selects the copy with key (cursor moves); null when none.
NetTorrentRec* Net_FindTorrent(NetContextRec& ctx, const std::string& key);
// Tests only: when set, hears every call the table and its driver make into
// the other transfer modules and the tracker client, just before it is made:
// the function's name (with its flag arguments, e.g. "Peer_StopTorrent 1 0")
// and the current copy's key.
extern std::function<void(const std::string& call, const std::string& key)> NetTorrentTrace;

// --- 3.102 statistics (Peer_Stats.cpp) ----------------------------------------
// Both need TorrentListMutex held, Torrents' cursor on the record and the
// table's cursor on its copy.
void Peer_PublishStats(NetContextRec& ctx, TorrentRec& record);
void Peer_ComputeAvailability(NetContextRec& ctx, TorrentRec& record);

// --- 3.103 stop, restart, completion (Peer_Stop.cpp) ---------------------------
// record: the torrent's own list record, null when the list no longer holds
// it (nothing list-side is then reset or read).
void Peer_StopTorrent(NetContextRec& ctx, uint8_t close_files, uint8_t keep_list_side, TorrentRec* record);
void Peer_RestartTorrentSession(NetContextRec& ctx, TorrentRec& record);
void Peer_OnTorrentCompleted(NetContextRec& ctx, TorrentRec& record);
// Hands an open file to FilesToClose (closed at once when that fails).
void Net_HandOverFile(NetContextRec& ctx, FileSlot& slot);

// --- 3.108 verification and writing (Peer_Write.cpp) ---------------------------

// Codes of Peer_WritePiece.
enum : uint8_t { kWriteOk = 0, kWriteFileError = 1, kWritePieceFileError = 2, kWriteOverrun = 3 };

// After a block of piece was stored; does nothing until every block arrived.
// Removes the record (and frees its buffer) once the piece was checked.
void Peer_VerifyCompletedPiece(NetContextRec& ctx, PieceInProgressRec& piece);
// data holds the piece bytes, length of them (the size of the piece).
// partial 1: a partly downloaded piece, data only: just the blocks whose bit
// is set in block_mask (bit k % 8 of byte k / 8; no mask = every block) are
// written, and the bits of blocks that could not be kept are cleared on
// return. A write that stores fewer bytes than asked fails with code 1.
uint8_t Peer_WritePiece(NetContextRec& ctx, int32_t index, const uint8_t* data, int32_t length, uint8_t partial,
                        std::vector<uint8_t>* block_mask = nullptr);
// 1 when the file exists at that size afterwards.
uint8_t Disk_PreallocateFile(const std::string& path, int64_t size);
uint8_t Disk_FillFileZeros(const std::string& path, int64_t size);
// The zero-fill chunk for a file of size bytes (10 MiB, 1 MiB or the size).
int64_t Disk_ZeroFillChunk(int64_t size);

// The part of piece p that lies in a file: bytes Begin to Begin + Length of
// the piece, at FilePos in the file. Inside: the piece lies strictly inside
// the file. False when the file does not touch p.
struct FilePartRec {
  int64_t Begin = 0;
  int64_t Length = 0;
  int64_t FilePos = 0;
  bool Inside = false;
};
bool Piece_FilePart(const FileRec& file, int64_t p, int64_t piece_length, FilePartRec& part);
// 1 when every folder of the path exists (also for "").
uint8_t Disk_CreateParentFolders(const std::string& path);

// --- 3.109 reading and the piece cache (Peer_Read.cpp) --------------------------

// whole 0: length bytes from begin of a present piece, verified; whole 1: the
// piece as on disk, PieceLength bytes, unchecked, partial records of the
// piece-state file included and a skipped file's part without a record left
// zero. Null on failure. Buffers carry 2 spare bytes.
std::unique_ptr<uint8_t[]> Peer_ReadPiece(NetContextRec& ctx, int32_t index, int32_t begin, int32_t length,
                                          uint8_t whole);
void Peer_CachePiece(NetContextRec& ctx, int32_t index, const uint8_t* data);
// Result of Peer_ReadCachedBlock.
enum class CacheRead { Hit, NotCached, Refused };
std::unique_ptr<uint8_t[]> Peer_ReadCachedBlock(NetContextRec& ctx, int32_t index, int32_t begin, int32_t length,
                                                CacheRead& result);

// --- window side and the rest, as the transfer engine calls it -------------------
// Empty hooks do nothing.
struct TransferEnvRec {
  std::function<void(const std::string& title, const std::string& text, int icon)> OutGui_QueueTrayBalloon;
  std::function<void(const std::string& text, int image)> LogList_Append;
  std::function<void(int64_t row, uint8_t state)> Window_UpdateToolbarButtons;
  std::function<int32_t()> SelectedTorrentRow;  // empty: -1
  std::function<int8_t()> PauseAll;             // empty: 0
  std::function<int32_t()> LocalNow;            // empty: plat::Time_LocalNow
  // The free bytes of the drive of path, -1 when unknown. Empty: the platform.
  std::function<int64_t(const std::string& path)> FreeBytes;
};
extern TransferEnvRec TransferEnv;

}  // namespace vk
