// What the main window's commands do to the torrents of the selected rows
// (labels, speed limits, announces) and to the torrent of the current row
// (its folder, its trackers, the add-peer target, a file's priority mark).
// The selected rows are read under TorrentGadgetMutex and the torrents
// reached under TorrentListMutex afterwards; the two are never held
// together. A timed lock that is not had makes the operation do nothing.
#pragma once
#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include "gui/model/TorrentRows.h"
#include "core/misc.h"

namespace vk {

// Guards the item data of files list 9.
extern Mutex FilesTabMutex;

// One torrent of a label command: its info-hash text and its label when
// collected.
struct LabelTargetRec {
  std::string TorrentKey;
  std::string Label;
};

// Download and upload limits in KB per second.
struct SpeedLimitsRec {
  int64_t DownKb = 0;
  int64_t UpKb = 0;
};

struct TorrentSelectedEnvRec {
  // Writes the rows of the torrent list from their copies; called with no
  // lock held. Empty: the rows show the change with the next refresh.
  std::function<void(std::list<TorrentRowRec>& rows)> ApplyRowSnapshots;
};
extern TorrentSelectedEnvRec TorrentSelectedEnv;

inline constexpr uint16_t kSelectedLockMs = 400;

// --- the selected rows ------------------------------------------------------

// {info hash, label} of every selected torrent, in row order.
void OutGui_CollectSelectedHashesAndLabels(std::list<LabelTargetRec>& list);
// The info hashes of the selected torrents, and the limits of the first
// selected one in whole KB/s (no limit: 0). 1 when a torrent was collected.
int OutGui_CollectSelectedHashesAndLimits(std::list<std::string>& keys, SpeedLimitsRec& limits);
// Gives the torrents of the list the label ("" removes it); keys whose
// torrent is gone are skipped. The rows are written again afterwards, so the
// label column shows the change at once.
void OutGui_SetLabelForTorrents(const std::list<LabelTargetRec>& list, const std::string& label);
// Every tier of each selected downloading or seeding torrent that the queue
// lets run announces within two seconds.
void OutGui_ReannounceSelectedTorrents();

// --- the torrent of one row ------------------------------------------------------

// The save folder of the torrent of the row (lock 800 ms); "" when there is
// none or the lock was not had.
std::string Torrent_SaveFolderOfRow(int64_t row);

enum : uint8_t {
  kTrackerCmdDone = 0,    // done, or nothing to do
  kTrackerCmdNoLock = 1,  // the torrent list stayed busy
  kTrackerCmdAdding = 2,  // the torrent is still being added: nothing changed
};
inline constexpr int kCmdUpdateTracker = 84;
inline constexpr int kCmdAddTracker = 85;
inline constexpr int kCmdDeleteTracker = 86;
// The trackers list shows "DHT" and "Обмен пирами" above the tiers.
inline constexpr int64_t kTrackerListFirstTier = 2;
// Commands 84 (update the tier of trackers-list row list_row), 85 (add the
// answer as a tier of its own) and 86 (remove that tier) on the torrent of
// torrent_row (lock 1000 ms). 85 saves the torrent list also for an empty
// answer, 86 after a removal.
uint8_t Torrent_RunTrackerCommand(int command, int64_t torrent_row, int64_t list_row, const std::string& answer);

enum : uint8_t { kAddPeerNothing = 0, kAddPeerTarget = 1, kAddPeerRefused = 2 };
// Whether peers may be added to the torrent of the row (lock 800 ms): it
// must be downloading, seeding or paused and not held back by the queue.
// kAddPeerTarget sets key to its info hash.
uint8_t Torrent_AddPeerTarget(int64_t torrent_row, std::string& key);

// The item of the files menu that carries the mark for file file_row of the
// torrent of torrent_row: 99 + its priority (102 = not downloaded); -1 when
// there is no such file or the lock (400 ms) was not had. The list cursor is
// kept.
int Torrent_FilePriorityItem(int64_t torrent_row, int64_t file_row);

}  // namespace vk
