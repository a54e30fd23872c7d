/*
 * Builds the trackers page in two steps. OutGui_SnapshotTrackers copies what the page needs out of
 * the torrent, including State and Flags, and TrackersTab_Update later turns that copy alone into
 * list cells, so it needs no torrent and no lock. Row order is fixed: DHT, peer exchange, then the
 * tiers that have a URL.
 */
#include "gui/model/TrackersTab.h"

#include <iterator>

#include "core/Torrent.h"
#include "gui/model/TorrentRows.h"

namespace vk {

void OutGui_SnapshotTrackers(TrackersSnapshotRec* s, TorrentRec& t, uint8_t pex) {
  if (!s) return;
  const bool running = (t.State == kStateDownloading || t.State == kStateSeeding || t.State == kStatePaused) &&
                       pex == 1 && Torrent_IsActive(t.Flags) == 1;
  // Tested before the plain running case, so a private torrent shows both sources as forbidden
  // rather than peer exchange as working.
  if (running && t.Meta.Private == 1) {
    s->DhtStatus = 2;
    s->PexStatus = 2;
  } else if (running) {
    s->DhtStatus = 1;
    s->PexStatus = 0;
  } else {
    s->DhtStatus = 1;
    s->PexStatus = 1;
  }
  s->DhtSeeds = 0;
  s->DhtPeers = 0;
  s->PexSeeds = t.Stats.PexSeeds;
  s->PexPeers = t.Stats.PexPeers;
  s->Rows.clear();
  for (TierRec& tier : t.Swarm.Tiers) {
    if (tier.Urls.empty()) continue;
    // Keeps std::next inside the list: with three URLs, index 3 or -1 becomes 0. Empty tiers were
    // skipped above, so index 0 exists.
    if (tier.UrlIndex < 0 || static_cast<size_t>(tier.UrlIndex) >= tier.Urls.size()) tier.UrlIndex = 0;
    TrackerRowRec row;
    row.Url = *std::next(tier.Urls.begin(), tier.UrlIndex);
    row.Status = tier.Status;
    row.Countdown = tier.Countdown;
    row.Seeders = tier.Seeders;
    row.Leechers = tier.Leechers;
    s->Rows.push_back(std::move(row));
  }
  s->State = t.State;
  s->Flags = t.Flags;
}

namespace {

ListRowUpdate SourceRow(int64_t row, const char* name, uint8_t status, int32_t seeds, int32_t peers) {
  ListRowUpdate r;
  r.Row = row;
  r.Cells.resize(kTrackerColumns);
  r.Cells[0] = {true, name};
  if (status == 0) {
    r.Cells[1] = {true, "Работает"};
    r.Cells[3] = {true, std::to_string(seeds)};
    r.Cells[4] = {true, std::to_string(peers)};
  } else {
    r.Cells[1] = {true, status == 2 ? "Запрещено" : "Отключено"};
    r.Cells[3] = {true, ""};
    r.Cells[4] = {true, ""};
  }
  return r;
}

}  // namespace

ListUpdate TrackersTab_Update(const TrackersSnapshotRec* s, int64_t selected_row, uint8_t data) {
  ListUpdate u;
  u.EraseHeader = true;
  if (!s || selected_row < 0 || !data) return u;
  // The 2 stands for the DHT and peer exchange rows; it has to agree with the first tier row
  // below.
  u.RowCount = static_cast<int64_t>(s->Rows.size()) + 2;
  const bool announces = s->State != kStateStopped && s->State != kStateError && Torrent_IsActive(s->Flags) == 1;
  u.Rows.push_back(SourceRow(0, "DHT", s->DhtStatus, s->DhtSeeds, s->DhtPeers));
  u.Rows.push_back(SourceRow(1, "Обмен пирами", s->PexStatus, s->PexSeeds, s->PexPeers));
  int64_t row = 2;
  for (const TrackerRowRec& t : s->Rows) {
    std::string status = t.Status.empty() ? std::string("Работает") : t.Status;
    std::string time;
    // A torrent that does not announce keeps its tier URLs on show, but status, time and both
    // counts are blank.
    if (!announces) {
      status.clear();
    } else if (t.Countdown != 0) {
      time = OutGui_FormatDuration(t.Countdown);
    } else {
      // At countdown 0 a paused torrent gets no time text, and with the status cleared its counts
      // disappear too.
      if (s->State == kStateDownloading || s->State == kStateSeeding) time = kTrackerUpdating;
      status.clear();
    }
    ListRowUpdate r;
    r.Row = row++;
    const bool counts = !status.empty() || !time.empty();
    r.Cells = ListCells_All({t.Url, status, time, counts ? std::to_string(t.Seeders) : std::string(),
                             counts ? std::to_string(t.Leechers) : std::string()});
    u.Rows.push_back(std::move(r));
  }
  return u;
}

}  // namespace vk
