// The trackers page: the two fixed rows of the peer sources that are not
// trackers ("DHT", "Обмен пирами") and one row per tracker tier.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/Structures.h"
#include "gui/model/ListUpdate.h"

namespace vk {

struct TrackerRowRec {
  std::string Url;
  std::string Status;  // empty while the tier works
  int32_t Countdown = 0;
  int32_t Seeders = 0;
  int32_t Leechers = 0;
};

// Source statuses: 0 working, 1 off, 2 forbidden.
struct TrackersSnapshotRec {
  uint8_t State = 0;
  uint8_t Flags = 0;
  int32_t DhtSeeds = 0;
  int32_t DhtPeers = 0;
  uint8_t DhtStatus = 1;
  int32_t PexSeeds = 0;
  int32_t PexPeers = 0;
  uint8_t PexStatus = 1;
  std::vector<TrackerRowRec> Rows;
};

// The caller holds TorrentListMutex; a tier whose URL index lies beyond its
// URLs gets index 0 again (in the torrent). pex is the "Pex" setting.
void OutGui_SnapshotTrackers(TrackersSnapshotRec* s, TorrentRec& t, uint8_t pex);

inline constexpr int kTrackerColumns = 5;
inline constexpr const char* kTrackerUpdating = "Обновление....";
// What list 7 shows; no rows without a snapshot or data. Column 2 of the two
// fixed rows is never written.
ListUpdate TrackersTab_Update(const TrackersSnapshotRec* s, int64_t selected_row, uint8_t data);

}  // namespace vk
