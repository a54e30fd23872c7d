/*
 * Turns a torrent's peer rows into writes for the list control. OutGui_SnapshotPeers copies the
 * rows while the caller holds the lock and collects look-ups for rows without a host name;
 * PeersTab_QueueRequests merges those into a queue. PeersTab_Update works from the copy alone, so
 * it reads nothing of the torrent.
 */
#include "gui/model/PeersTab.h"

#include "core/misc.h"
#include "gui/model/PieceBars.h"

namespace vk {

std::string Text_Head(const std::string& s, size_t n) {
  size_t i = 0, chars = 0;
  while (i < s.size() && chars < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xD0 has 110 on top, so two bytes. An invalid lead
    // counts as one byte, which keeps the loop moving.
    size_t len = c < 0x80 ? 1 : c >> 5 == 6 ? 2 : c >> 4 == 14 ? 3 : c >> 3 == 30 ? 4 : 1;
    i += len;
    ++chars;
  }
  return s.substr(0, i < s.size() ? i : s.size());
}

void OutGui_SnapshotPeers(std::vector<PeerSnapshotRowRec>& out, const TorrentRec& t, uint8_t domains_on,
                          std::vector<PeerInfoRequestRec>& requests) {
  out.clear();
  out.reserve(t.Swarm.PeerRows.size());
  for (const PeerRowRec& p : t.Swarm.PeerRows) {
    PeerSnapshotRowRec r;
    if (domains_on && !p.HostName.empty()) {
      r.DisplayName = p.HostName;
      r.FlagSlot = static_cast<int16_t>(p.FlagSlot);
    } else {
      r.DisplayName = p.IpText;
      r.FlagSlot = -1;
      // Unlike out, requests is not cleared here. A row still without a host name asks again on
      // the next snapshot, and PeersTab_QueueRequests drops the repeats.
      if (domains_on) requests.push_back({t.Meta.InfoHashHex, p.IpText, p.Ip, 0});
    }
    r.CountryName = p.CountryName;
    r.ClientText = p.ClientText;
    r.RequestsText = Text_Head(p.RequestsText, 16);
    r.FlagsText = Text_Head(p.FlagsText, 10);
    r.ProgressPermille = static_cast<int16_t>(p.ProgressPermille);
    r.Port = p.Port;
    r.PeerDownRate = p.PeerDownRate;
    r.Ip = p.Ip;
    r.DownRate = p.DownRate;
    r.UpRate = p.UpRate;
    r.TotalUp = p.TotalUp;
    r.TotalDown = p.TotalDown;
    out.push_back(std::move(r));
  }
}

size_t PeersTab_QueueRequests(std::list<PeerInfoRequestRec>& queue, const std::vector<PeerInfoRequestRec>& requests) {
  size_t added = 0;
  for (const PeerInfoRequestRec& r : requests) {
    bool held = false;
    // The search covers entries appended by this same call, so duplicates inside requests are
    // dropped too.
    for (const PeerInfoRequestRec& q : queue)
      if (q.TorrentKey == r.TorrentKey && q.IpText == r.IpText) {
        held = true;
        break;
      }
    if (held) continue;
    queue.push_back(r);
    ++added;
  }
  return added;
}

namespace {

std::string Rate(int64_t v) { return Format_Size(v, 2) + "/с"; }

}  // namespace

std::vector<ListCell> PeersTab_Cells(const PeerSnapshotRowRec& p) {
  return ListCells_All({p.DisplayName, p.CountryName, p.ClientText, p.FlagsText, p.RequestsText,
                        Tenths_Text(p.ProgressPermille), Rate(p.DownRate), Rate(p.UpRate), Format_Size(p.TotalUp, 2),
                        Format_Size(p.TotalDown, 2), p.PeerDownRate < 1 ? std::string() : Rate(p.PeerDownRate),
                        p.Port == 0 ? std::string("—") : std::to_string(p.Port)});
}

ListUpdate PeersTab_Update(const std::vector<PeerSnapshotRowRec>* s, int64_t selected_row, uint8_t data) {
  ListUpdate u;
  u.EraseHeader = true;
  u.OnlyWhileTab = 2;
  // RowCount is still 0 here, which asks for an empty list.
  if (!s || selected_row < 0 || !data) return u;
  u.RowCount = static_cast<int64_t>(s->size());
  u.Rows.reserve(s->size());
  int64_t row = 0;
  for (const PeerSnapshotRowRec& p : *s) {
    ListRowUpdate r;
    r.Row = row++;
    r.SetItemData = true;
    r.ItemData = p.Ip;
    // A slot of -2 would equal kKeepImage and leave the row's previous image standing, so anything
    // below -1 becomes -1.
    r.Image = p.FlagSlot < -1 ? -1 : p.FlagSlot;
    r.Cells = PeersTab_Cells(p);
    u.Rows.push_back(std::move(r));
  }
  return u;
}

}  // namespace vk
