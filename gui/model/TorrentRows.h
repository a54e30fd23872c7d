// Rows of the torrent list: the per-row copy taken under TorrentListMutex,
// and every text and state icon a row shows, built from that copy alone so
// that the list is written with no lock of the torrent model held.
#pragma once
#include <cstdint>
#include <list>
#include <string>

#include "core/Structures.h"
#include "core/Torrent.h"

namespace vk {

// What one row of the torrent list shows, copied from one TorrentRec.
struct TorrentRowRec {
  std::string Name;
  uint8_t State = 0;
  uint8_t Flags = 0;  // bit 0 queued, bit 1 forced
  int64_t TotalLength = 0;
  int32_t SeedsActive = 0;
  int32_t SeedsTotal = 0;
  int32_t PeersActive = 0;
  int32_t PeersTotal = 0;
  int32_t DownRate = 0;  // bytes per second
  int32_t UpRate = 0;
  int32_t Eta = 0;  // seconds, -1 = no estimate
  int64_t Uploaded = 0;
  std::string Label;
  float Availability = 0;
  float Ratio = 0;
  int32_t AddedDate = 0;
  uint16_t ProgressPerMille = 0;  // filled from ProgressList when the rows are applied
  std::string InfoHashHex;        // the key of the progress match
  uint8_t IconState = 0;          // with TrackersFailed: the key of the row icon
  uint8_t TrackersFailed = 0;
};

// --- columns and icons of the torrent list -----------------------------------

inline constexpr int kTorrentColumnCount = 14;
// The progress cell is drawn from ProgressList, never written as text.
inline constexpr int kTorrentColumnProgress = 3;
inline constexpr int kTorrentColumnLabel = 10;  // "Метка"

// State icon codes beside the ones in Torrent.h; code c shows the image of
// icon slot c - 19.
inline constexpr int kIconDownloadingNoTracker = 20;
inline constexpr int kIconSeedingNoTracker = 22;
inline constexpr int kRowIconFirst = 19;
inline constexpr int kRowIconLast = 26;
// Icon slots looked at when an image index is turned back into a code.
inline constexpr int kRowIconSlotsRead = 10;

inline constexpr const char* kRateSuffix = "/с";  // Cyrillic letter
inline constexpr const char* kNoEtaText = "∞";
inline constexpr const char* kSeedingEtaText = "—";
inline constexpr const char* kAddedDatePattern = "%dd.%mm.%yyyy  %hh:%ii";

// --- copies (the caller holds TorrentListMutex) ---------------------------------

// The row of one torrent as the per-second refresh copies it.
TorrentRowRec TorrentRow_Snapshot(const TorrentRec& t);
// The row as a single-row refresh copies it: the rates from the torrent's
// counters, no progress and no key.
TorrentRowRec TorrentRow_SnapshotOne(const TorrentRec& t);
// Empties the list and appends one row per torrent in Torrents order. The
// shared cursor is left where it was.
void OutGui_SnapshotTorrentRows(std::list<TorrentRowRec>& list);
// Copies ProgressPerMille of every progress record into the rows with the
// same key (the caller holds ProgressListMutex).
void TorrentRow_FillProgress(std::list<TorrentRowRec>& rows, const std::list<ProgressRec>& progress);

// --- texts ---------------------------------------------------------------------

// 1 when "Пауза для всех торрентов" is on (TorrentEnv.PauseAll).
uint8_t TorrentRow_PauseAllOn();
std::string TorrentRow_StateText(uint8_t state, uint8_t flags, uint8_t pause_all);
std::string OutGui_GetTorrentStateText(uint8_t state, uint8_t flags);
// At most two units, from the largest non-zero one; "∞" when negative.
std::string OutGui_FormatDuration(int32_t seconds);
// The text of one column; "" for the progress column, which is not written.
std::string TorrentRow_CellText(const TorrentRowRec& row, int column, uint8_t pause_all);

// --- icons ---------------------------------------------------------------------

// The icon code for a row's key, -1 for an unknown state.
int TorrentRow_IconCode(uint8_t state, uint8_t trackers_failed, uint8_t pause_all);
// The icon code of an image index: kRowIconFirst + the first of the first
// ten slots holding it; -1 when the index is no state icon.
int TorrentRow_IconOfImage(int32_t image, const int32_t* slots, int slot_count);

}  // namespace vk
