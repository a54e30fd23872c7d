/*
 * Copies torrents into row records and derives the cell texts and icon codes from those copies, so
 * that display needs no access to the live records. Progress is not part of a snapshot:
 * TorrentRow_FillProgress joins it in afterwards by info hash. A global pause is passed in as a
 * flag and changes text and icon without altering the row's state.
 */
#include "gui/model/TorrentRows.h"

#include <cstdio>
#include <unordered_map>

#include "core/Neighbours.h"
#include "core/misc.h"

namespace vk {

// --- copies ----------------------------------------------------------------------

TorrentRowRec TorrentRow_Snapshot(const TorrentRec& t) {
  TorrentRowRec r;
  r.Name = t.Name;
  r.State = t.State;
  r.Flags = t.Flags;
  r.TotalLength = t.Meta.TotalLength;
  r.SeedsActive = t.Stats.SeedsActive;
  r.SeedsTotal = t.Stats.SeedsTotal;
  r.PeersActive = t.Stats.PeersActive;
  r.PeersTotal = t.Stats.PeersTotal;
  r.DownRate = t.DownRate;
  r.UpRate = t.UpRate;
  r.Eta = t.Stats.Eta;
  r.Uploaded = t.Stats.Uploaded;
  r.Label = t.Label;
  r.Availability = t.Stats.Availability;
  r.Ratio = t.Stats.Ratio;
  r.AddedDate = t.AddedDate;
  // Stays 0 until TorrentRow_FillProgress finds an entry for this row's hash.
  r.ProgressPerMille = 0;
  r.InfoHashHex = t.Meta.InfoHashHex;
  r.IconState = t.State;
  r.TrackersFailed = t.Swarm.TrackersFailed;
  return r;
}

TorrentRowRec TorrentRow_SnapshotOne(const TorrentRec& t) {
  // Differs from the list snapshot in taking the speeds from Stats and in clearing the hash, so
  // the row no longer carries the key that TorrentRow_FillProgress matches on.
  TorrentRowRec r = TorrentRow_Snapshot(t);
  r.DownRate = t.Stats.DownSpeed;
  r.UpRate = t.Stats.UpSpeed;
  r.InfoHashHex.clear();
  return r;
}

void OutGui_SnapshotTorrentRows(std::list<TorrentRowRec>& list) {
  // No lock is taken here; the caller has to hold TorrentListMutex, under which the menu code
  // reads the same list.
  list.clear();
  for (const TorrentRec& t : Torrents.Items) list.push_back(TorrentRow_Snapshot(t));
}

void TorrentRow_FillProgress(std::list<TorrentRowRec>& rows, const std::list<ProgressRec>& progress) {
  std::unordered_map<std::string, uint16_t> by_key;
  by_key.reserve(progress.size());
  // Keys are lowered on both sides, so the case of the hex digits does not matter. If a key comes
  // twice, the later entry wins.
  for (const ProgressRec& p : progress) by_key[Text_Lower(p.TorrentKey)] = p.ProgressPerMille;
  for (TorrentRowRec& r : rows) {
    auto it = by_key.find(Text_Lower(r.InfoHashHex));
    // A row without an entry keeps the value it had.
    if (it != by_key.end()) r.ProgressPerMille = it->second;
  }
}

// --- texts -------------------------------------------------------------------------

uint8_t TorrentRow_PauseAllOn() { return TorrentEnv.PauseAll && TorrentEnv.PauseAll() == 1 ? 1 : 0; }

std::string TorrentRow_StateText(uint8_t state, uint8_t flags, uint8_t pause_all) {
  // Tested first, so the global pause replaces the text of downloading and seeding torrents; the
  // other states keep their own.
  if (pause_all == 1 && (state == kStateDownloading || state == kStateSeeding)) return "Пауза (All)";
  const bool active = Torrent_IsActive(flags) != 0;
  const char* forced = (flags & kFlagForced) != 0 ? " (принудительно)" : "";
  switch (state) {
    case kStateAdding: return "Добавление";
    // The forced suffix appears only on an active torrent; an inactive one is shown as queued.
    case kStateDownloading: return active ? std::string("Загружается") + forced : "В очереди загрузок";
    case kStateSeeding: return active ? std::string("Раздаётся") + forced : "В очереди раздач";
    case kStatePaused: return "Пауза";
    case kStateStopped: return "Остановлен";
    case kStateError: return "Ошибка.";
    default: return std::string();
  }
}

std::string OutGui_GetTorrentStateText(uint8_t state, uint8_t flags) {
  return TorrentRow_StateText(state, flags, TorrentRow_PauseAllOn());
}

std::string OutGui_FormatDuration(int32_t seconds) {
  if (seconds < 0) return kNoEtaText;
  struct Unit {
    int32_t Length;
    const char* Text;
  };
  static const Unit kUnits[] = {
      {31556926, " Год "}, {604800, " нед. "}, {86400, " дн. "}, {3600, " ч. "}, {60, " мин. "},
  };
  std::string out;
  int32_t rest = seconds;
  int shown = 0;
  // Writes the largest unit that fits and the one below it. 90061 seconds give 1 day and 1 hour,
  // with the rest dropped; 3605 give 1 hour and 0 minutes.
  for (const Unit& u : kUnits) {
    if (shown == 2) break;
    const int32_t count = rest / u.Length;
    // Once one unit is out, the next smaller one follows even at 0.
    if (count > 0 || shown == 1) {
      out += std::to_string(count) + u.Text;
      rest %= u.Length;
      ++shown;
    }
  }
  // Seconds appear only when fewer than two units came out: 65 gives 1 minute and 5 seconds, 45
  // just the seconds.
  if (shown < 2) out += std::to_string(rest) + " сек.";
  return out;
}

namespace {

// A rate of zero or less leaves the cell empty.
std::string RateText(int32_t rate) { return rate < 1 ? std::string() : Format_Size(rate, 2) + kRateSuffix; }

std::string ThreeDecimals(float v) {
  // Large enough for the greatest float, which takes 39 digits before the point.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(v));
  return buf;
}

std::string CountPair(int32_t active, int32_t total) {
  return std::to_string(active) + " (" + std::to_string(total) + ")";
}

}  // namespace

std::string TorrentRow_CellText(const TorrentRowRec& r, int column, uint8_t pause_all) {
  // Column 3 has no case, so it gives an empty text like an unknown column.
  switch (column) {
    case 0: return r.Name;
    case 1: return TorrentRow_StateText(r.State, r.Flags, pause_all);
    case 2: return Format_Size(r.TotalLength, 2);
    case 4: return CountPair(r.SeedsActive, r.SeedsTotal);
    case 5: return CountPair(r.PeersActive, r.PeersTotal);
    case 6: return RateText(r.DownRate);
    case 7: return RateText(r.UpRate);
    case 8:
      if (r.State == kStateSeeding) return kSeedingEtaText;
      // An Eta of -1 reaches OutGui_FormatDuration and comes back as kNoEtaText; anything lower
      // leaves the cell empty.
      return r.Eta >= -1 ? OutGui_FormatDuration(r.Eta) : std::string();
    case 9: return Format_Size(r.Uploaded, 2);
    case 10: return r.Label;
    case 11: return ThreeDecimals(r.Availability);
    case 12: return ThreeDecimals(r.Ratio);
    case 13: return Date_Format(kAddedDatePattern, r.AddedDate);
    default: return std::string();
  }
}

// --- icons -------------------------------------------------------------------------

int TorrentRow_IconCode(uint8_t state, uint8_t trackers_failed, uint8_t pause_all) {
  // These three are settled before the global pause is looked at, so it cannot hide an adding,
  // stopped or failed torrent.
  switch (state) {
    case kStateAdding: return kIconAdding;
    case kStateStopped: return kIconStopped;
    case kStateError: return kIconError;
    default: break;
  }
  // Under the global pause even an unlisted state gets the paused icon; without it such a state
  // ends at -1.
  if (state == kStatePaused || pause_all == 1) return kIconPaused;
  if (state == kStateDownloading) return trackers_failed != 0 ? kIconDownloadingNoTracker : kIconDownloading;
  if (state == kStateSeeding) return trackers_failed != 0 ? kIconSeedingNoTracker : kIconSeeding;
  return -1;
}

// Goes back from an image index to an icon code by searching the slots; a match in slot 2 gives
// kRowIconFirst + 2, and the first match wins.
int TorrentRow_IconOfImage(int32_t image, const int32_t* slots, int slot_count) {
  if (image < 0 || image >= kRowIconSlotsRead) return -1;
  // The smaller of the two counts, so the loop reads neither past the caller's array nor past the
  // slots in use.
  const int n = slot_count < kRowIconSlotsRead ? slot_count : kRowIconSlotsRead;
  for (int s = 0; s < n; ++s)
    if (slots[s] == image) return kRowIconFirst + s;
  return -1;
}

}  // namespace vk
