/*
 * Turns row numbers of the torrent list into torrents, then reads or changes them. Operations on
 * the selection go through ReadSelection, which copies the row numbers, and then ForRows, which
 * finds their torrents in one walk; operations on a single row use Torrents.SelectRow. A row
 * number is only a position, so a list that changes between the two steps shifts what it points
 * at, and rows past the end are dropped. Labels are set by info-hash key instead. Writing the rows
 * and saving the list wait until TorrentListMutex is released.
 */
#include "gui/model/TorrentSelected.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "core/Neighbours.h"
#include "core/Torrent.h"
#include "core/TorrentTrackers.h"

namespace vk {

Mutex FilesTabMutex;
TorrentSelectedEnvRec TorrentSelectedEnv;

namespace {

// The selected rows of the torrent list in ascending order; false when the
// list's rows stayed busy.
bool ReadSelection(std::vector<int64_t>& rows) {
  rows.clear();
  if (!Sync_TryLockMutexTimeout(TorrentGadgetMutex, kSelectedLockMs)) return false;
  // With no callback set the selection is empty but still counts as read, so callers test
  // rows.empty() as well as the result.
  if (TorrentEnv.Window_GetSelectedTorrentRows) TorrentEnv.Window_GetSelectedTorrentRows(rows);
  TorrentGadgetMutex.unlock();
  // ForRows needs strictly ascending rows: {5, 2, 5} becomes {2, 5}. A second 5 could not match
  // once index has moved on, and would block every row after it.
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return true;
}

// Calls fn(torrent) for the torrent of every row, in one walk of the list;
// rows must be ascending. The caller holds TorrentListMutex.
template <typename Fn>
void ForRows(const std::vector<int64_t>& rows, Fn fn) {
  // Negative rows sort to the front and can never equal index, so they are passed over first;
  // otherwise no later row would match.
  auto row = rows.begin();
  while (row != rows.end() && *row < 0) ++row;
  int64_t index = 0;
  for (auto it = Torrents.Items.begin(); it != Torrents.Items.end() && row != rows.end(); ++it, ++index) {
    // With rows {1, 3}, index 0 is passed over, 1 calls fn and moves row on to 3, 2 is passed
    // over, and 3 calls fn and ends the walk.
    if (*row != index) continue;
    fn(*it);
    ++row;
  }
}

void SaveTorrentList() {
  if (TorrentEnv.TorrentInfo_Save) TorrentEnv.TorrentInfo_Save();
}

}  // namespace

// --- the selected rows ------------------------------------------------------

void OutGui_CollectSelectedHashesAndLabels(std::list<LabelTargetRec>& list) {
  list.clear();
  std::vector<int64_t> rows;
  if (!ReadSelection(rows) || rows.empty()) return;
  if (!Sync_TryLockMutexTimeout(TorrentListMutex, kSelectedLockMs)) return;
  std::lock_guard<Mutex> lock(TorrentListMutex, std::adopt_lock);
  ForRows(rows, [&](const TorrentRec& t) { list.push_back({t.Meta.InfoHashHex, t.Label}); });
}

int OutGui_CollectSelectedHashesAndLimits(std::list<std::string>& keys, SpeedLimitsRec& limits) {
  keys.clear();
  limits = SpeedLimitsRec{};
  std::vector<int64_t> rows;
  if (!ReadSelection(rows) || rows.empty()) return 0;
  if (!Sync_TryLockMutexTimeout(TorrentListMutex, kSelectedLockMs)) return 0;
  std::lock_guard<Mutex> lock(TorrentListMutex, std::adopt_lock);
  ForRows(rows, [&](const TorrentRec& t) {
    if (keys.empty()) {  // the first selected row gives the limits
      // A negative limit counts as 0; 102400 bytes per second gives 100.
      limits.DownKb = std::max<int32_t>(t.Stats.DownLimit, 0) / 1024;
      limits.UpKb = std::max<int32_t>(t.Stats.UpLimit, 0) / 1024;
    }
    keys.push_back(t.Meta.InfoHashHex);
  });
  return keys.empty() ? 0 : 1;
}

void OutGui_SetLabelForTorrents(const std::list<LabelTargetRec>& list, const std::string& label) {
  if (list.empty()) return;
  if (!Sync_TryLockMutexTimeout(TorrentListMutex, kSelectedLockMs)) return;
  std::list<TorrentRowRec> rows;
  {
    std::lock_guard<Mutex> lock(TorrentListMutex, std::adopt_lock);
    for (const LabelTargetRec& e : list)
      if (TorrentRec* t = Torrents.Find(e.TorrentKey)) t->Label = label;
    // Copied under the same lock as the change, so the rows already carry the new label. This runs
    // even when no key was found.
    OutGui_SnapshotTorrentRows(rows);
  }
  // The rows are written only after the lock is gone.
  if (TorrentSelectedEnv.ApplyRowSnapshots) TorrentSelectedEnv.ApplyRowSnapshots(rows);
}

void OutGui_ReannounceSelectedTorrents() {
  std::vector<int64_t> rows;
  if (!ReadSelection(rows) || rows.empty()) return;
  if (!Sync_TryLockMutexTimeout(TorrentListMutex, kSelectedLockMs)) return;
  std::lock_guard<Mutex> lock(TorrentListMutex, std::adopt_lock);
  // The countdown is only lowered: 1800 becomes 2, while a tier at 1 keeps its earlier announce.
  ForRows(rows, [](TorrentRec& t) {
    if ((t.State != kStateDownloading && t.State != kStateSeeding) || !Torrent_IsActive(t.Flags)) return;
    for (TierRec& tier : t.Swarm.Tiers)
      if (tier.Countdown > 2) tier.Countdown = 2;
  });
}

// --- the torrent of one row ------------------------------------------------------

std::string Torrent_SaveFolderOfRow(int64_t row) {
  if (row < 0 || !Sync_TryLockMutexTimeout(TorrentListMutex, 800)) return "";
  std::lock_guard<Mutex> lock(TorrentListMutex, std::adopt_lock);
  // The cursor is not put back here, unlike in Torrent_FilePriorityItem. The returned string is
  // built before the guard releases the lock.
  const TorrentRec* t = Torrents.SelectRow(row);
  return t ? t->FilesInfo.SavePath : "";
}

uint8_t Torrent_RunTrackerCommand(int command, int64_t torrent_row, int64_t list_row, const std::string& answer) {
  if (command != kCmdUpdateTracker && command != kCmdAddTracker && command != kCmdDeleteTracker)
    return kTrackerCmdDone;
  if (!Sync_TryLockMutexTimeout(TorrentListMutex, 1000)) return kTrackerCmdNoLock;
  bool save = false;
  {
    std::lock_guard<Mutex> lock(TorrentListMutex, std::adopt_lock);
    // Torrent_EditTracker is given no torrent, so this selection has to come first and under the
    // same lock.
    TorrentRec* t = torrent_row >= 0 ? Torrents.SelectRow(torrent_row) : nullptr;
    if (!t) return kTrackerCmdDone;
    if (t->State == kStateAdding) return kTrackerCmdAdding;
    if (command == kCmdAddTracker) {
      if (!answer.empty()) Torrent_EditTracker(answer, kTrackerAdd);
      save = true;
    } else {
      // Row 2 gives tier 0; rows 0 and 1 give -2 and -1, which the range test turns away, so the
      // fixed rows are left alone.
      const int64_t tier_index = list_row - kTrackerListFirstTier;
      auto& tiers = t->Swarm.Tiers;
      if (tier_index >= 0 && tier_index < static_cast<int64_t>(tiers.size())) {
        auto tier = tiers.begin();
        std::advance(tier, tier_index);
        if (command == kCmdUpdateTracker) {
          if ((t->State == kStateDownloading || t->State == kStateSeeding) && Torrent_IsActive(t->Flags))
            tier->Countdown = 2;
        } else if (!tier->Urls.empty()) {
          // A copy: the removal erases the tier that holds the text.
          const std::string url = tier->Urls.front();
          Torrent_EditTracker(url, kTrackerRemove);
          save = true;
        }
      }
    }
  }
  if (save) SaveTorrentList();
  return kTrackerCmdDone;
}

uint8_t Torrent_AddPeerTarget(int64_t torrent_row, std::string& key) {
  key.clear();
  if (torrent_row < 0 || !Sync_TryLockMutexTimeout(TorrentListMutex, 800)) return kAddPeerNothing;
  std::lock_guard<Mutex> lock(TorrentListMutex, std::adopt_lock);
  const TorrentRec* t = Torrents.SelectRow(torrent_row);
  if (!t) return kAddPeerNothing;
  const bool running =
      t->State == kStateDownloading || t->State == kStateSeeding || t->State == kStatePaused;
  // key was cleared on entry and is filled only past this test, so a refusal hands back an empty
  // key.
  if (!running || !Torrent_IsActive(t->Flags)) return kAddPeerRefused;
  key = t->Meta.InfoHashHex;
  return kAddPeerTarget;
}

int Torrent_FilePriorityItem(int64_t torrent_row, int64_t file_row) {
  if (torrent_row < 0 || file_row < 0 || !Sync_TryLockMutexTimeout(TorrentListMutex, 400)) return -1;
  std::lock_guard<Mutex> lock(TorrentListMutex, std::adopt_lock);
  // Saved before SelectRow and put back on the way out, whether or not the torrent was found.
  const auto saved = Torrents.Cursor;
  int item = -1;
  if (const TorrentRec* t = Torrents.SelectRow(torrent_row)) {
    // The file table carries one spare element behind the files.
    const auto& files = t->FilesInfo.Map.Files;
    // Three elements mean two files, so file rows 0 and 1 are accepted and row 2 gives -1.
    const int64_t count = files.empty() ? 0 : static_cast<int64_t>(files.size()) - 1;
    if (file_row < count) item = 99 + files[static_cast<size_t>(file_row)].Priority;
  }
  Torrents.Cursor = saved;
  return item;
}

}  // namespace vk
