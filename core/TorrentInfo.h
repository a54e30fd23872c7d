// "TorrentInfo.dat": the torrent list between runs, with its backup
// "TorrentInfo.datbk". Binary, little-endian, a CRC-32 over every record
// and one over the whole file.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "core/Structures.h"

namespace vk {

// Global speed limits (bytes/s, 0 = none) and the all-time payload totals,
// kept in the header of the file.
extern std::atomic<int32_t> GlobalDownLimit;
extern std::atomic<int32_t> GlobalUpLimit;
extern std::atomic<int64_t> AllTimeDownTotal;
extern std::atomic<int64_t> AllTimeUpTotal;
// Keeps two saves from overlapping; taken before TorrentListMutex.
extern Mutex TorrentInfoSaveMutex;

inline constexpr const char* kTorrentInfoFile = "TorrentInfo.dat";
inline constexpr const char* kTorrentInfoBackup = "TorrentInfo.datbk";
inline constexpr const char* kPortablePrefix = "?Portable\\";
inline constexpr uint16_t kTorrentInfoVersion = 1440;
inline constexpr int32_t kTorrentInfoHeaderSize = 52;
inline constexpr int64_t kTorrentInfoMaxRecord = 4194304;
inline constexpr int64_t kTorrentInfoMaxFile = 39999999;    // larger files are not read
inline constexpr int64_t kTorrentInfoMaxBackup = 9999999;   // larger files are not backed up
inline constexpr int32_t kTorrentInfoMaxTorrents = 9999;

// Test seam: called with the finished temporary file before it is checked
// and renamed over the real one.
extern std::function<void(const std::string& temp_path)> TorrentInfo_BeforeReplaceHook;

// Writes the torrent list. 1 = the new file is in place; 0 = nothing
// changed on disk (a lock was not had, or the new file could not be
// written whole).
int TorrentInfo_Save();
// What a load found, for the callers that must know whether the list on
// disk was read whole (the load itself always returns 0).
enum class TorrentListRead : uint8_t {
  NoList,  // neither file intact: nothing changed
  Whole,   // every record taken, or dropped because its stored copy is gone
  Part,    // an intact file with records that could not be taken
};

// Replaces Torrents and ProgressList with the first intact file of
// "TorrentInfo.dat" and "TorrentInfo.datbk"; without one nothing changes.
// how, when given, says what was found.
int TorrentInfo_Load(TorrentListRead* how = nullptr);

// The bytes of the whole file for a list (header, records, trailer CRC).
// progress_of gives a torrent's stored progress by its info-hash text.
std::string TorrentInfo_BuildFile(const std::list<TorrentRec>& torrents,
                                  const std::function<uint16_t(const std::string& key)>& progress_of);
// For the start-up loader, once the stored copy has been read again: drops
// the saved pieces that are no piece of this torrent (index, size, mask).
// 0 when the have bits or the piece count do not match the metainfo.
int TorrentInfo_FitToMeta(TorrentRec& t);
// True when the bytes hold the header and trailer and the trailer matches.
bool TorrentInfo_IsIntact(const std::string& bytes);

// Writes bytes to path through a temporary file in the same folder that is
// read back and renamed over path only when it is whole. true = in place;
// false leaves path as it was.
bool TorrentInfo_ReplaceFile(const std::string& path, const std::string& bytes);

}  // namespace vk
