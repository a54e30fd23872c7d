// Reading, validating and creating .torrent files.
#pragma once
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "core/Structures.h"

namespace vk {

// --- reading and validation ----------------------------------------------

// Loads and validates a .torrent file into meta (cleared first). Returns 1 on
// success; on 0, meta.Error (1..7) and meta.ErrorFile say why. When raw_copy
// is given it receives the file's bytes (also when the parse then fails).
uint8_t TorrentFiles_LoadTorrentFile(const std::string& path, TorrentMetaRec& meta,
                                     std::vector<uint8_t>* raw_copy = nullptr);
// The same walk over bytes already in memory (the stored copy, fuzzing).
uint8_t TorrentFiles_LoadTorrentBytes(const uint8_t* data, int64_t size, TorrentMetaRec& meta);
// The message text of a load error code ("" for 0).
std::string TorrentFiles_LoadErrorText(uint8_t code);
// Shows a load error as a warning box; code 0 shows nothing. Returns 0.
int TorrentFiles_ShowLoadError(uint8_t code, const std::string& path, const std::string& title_prefix);
uint8_t TorrentFiles_ValidateMeta(TorrentMetaRec& meta);

// One value handed to the store step: an integer or a decoded text.
struct MetaValueRec {
  uint8_t IsInt = 0;
  int64_t Int = 0;
  std::string Text;
};

// The recursive metainfo walker. `container` is 'd', 'l' or 0 at depth 0;
// key and section are this level's copies of the caller's. Never looks
// above end + 1 (the byte after the last one reads as zero).
void TorrentFiles_ParseBencode(int32_t depth, char container, int64_t end, std::string key, std::string section,
                               const uint8_t* buf, TorrentMetaRec& meta, int64_t& pos, uint8_t& err);
// Stores one value by its key; 0 for a structure error. A value of the other
// kind than the key expects is dropped and counts as stored.
uint8_t TorrentFiles_StoreMetaValue(const std::string& key, const MetaValueRec& value, TorrentMetaRec& meta,
                                    uint8_t& file_entry);
uint8_t TorrentFiles_ReadPieceHashes(TorrentMetaRec& meta, const uint8_t* buf, int64_t& pos, int64_t end);
// Inserts ":" into "scheme//host" written without it.
std::string TorrentFiles_RepairColon(const std::string& url);

// --- names used on disk ----------------------------------------------------

// One path component from a .torrent file made safe as a Windows file name:
// characters Windows forbids (<>:"/\|?* and codes below 32) become "_", a
// reserved device name (CON, NUL, COM1...) gets a "_" prefix, and trailing
// dots and blanks are dropped. Never returns "", "." or "..". The info hash
// is computed from the raw bytes, never from these names.
std::string TorrentFiles_SafeName(const std::string& component);
// The relative path of file k on disk: the safe components joined with "\"
// (a multi-file torrent's safe Name first).
std::string TorrentFiles_SafeRelativePath(const TorrentMetaRec& meta, const MetaFileRec& file);

// --- creation ---------------------------------------------------------------

// The worker of the create-torrent window; runs on a thread of its own.
uint8_t TorrentFiles_CreateTorrentThread(CreateTorrentJobRec& job);
std::string TorrentFiles_CreateErrorText(int code);
int TorrentFiles_ShowCreateError(int code, const std::string& detail, const std::string& title_prefix);
void TorrentFiles_ScanFolder(const std::string& folder, const std::string& prefix, int64_t depth,
                             std::list<ScanFileRec>& files, const std::atomic<uint8_t>& cancel);
void TorrentFiles_MoveSubfolderFilesFirst(std::list<ScanFileRec>& files);
int64_t TorrentFiles_SumFileSizes(const std::list<ScanFileRec>& files);
int32_t TorrentFiles_ChoosePieceLength(int64_t total);
uint8_t TorrentFiles_HashPieces(int32_t piece_length, const std::string& base_folder,
                                const std::list<ScanFileRec>& files, std::vector<std::string>& digests,
                                CreateProgressCallback callback, void* arg, const std::atomic<uint8_t>& cancel,
                                uint8_t* read_error = nullptr);

}  // namespace vk
