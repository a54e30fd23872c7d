// The per-second figures of one network copy, published into its list
// record for the views: peer rows, piece rows, totals, rates and counts.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/Core.h"
#include "core/Torrent.h"
#include "peer/ClientName.h"
#include "transfer/Peer_Torrent.h"

namespace vk {

namespace {

// The views keep these two texts in fixed 20-character cells.
constexpr size_t kRowTextMax = 20;

// Case carries the choke state: an interested peer shows U when we serve it and u while we choke
// it, and D or d says the same of our own interest in the peer. At most seven letters come out, so
// this text needs no cut to fit its cell.
std::string FlagLetters(const PeerRec& p) {
  std::string s;
  if (p.PeerInterested) s += p.AmChoking ? 'u' : 'U';
  if (p.AmInterested) s += p.PeerChoking ? 'd' : 'D';
  if (p.IdleSeconds > 59) s += 'S';
  if (p.Flags & kPeerFromPex) s += 'X';
  if (p.Flags & kPeerLocal) s += 'L';
  if (p.Flags & kPeerIncoming) s += 'I';
  if (p.Penalty > 3 || (p.Flags & kPeerSuspect))
    s += 'B';
  else if (p.Penalty > 0)
    s += 'b';
  return s;
}

// The two sent and received counts cover one step only, because Peer_PublishStats zeroes them
// after each row. While downloading, the open requests lead, as in "(5) 12 | 3"; a longer text is
// cut at the cell width.
std::string RequestCounts(const PeerRec& p, bool downloading) {
  std::string s;
  if (downloading) s = "(" + std::to_string(p.Outstanding) + ") ";
  s += std::to_string(p.RequestsSent) + " | " + std::to_string(p.RequestsReceived);
  if (s.size() > kRowTextMax) s.resize(kRowTextMax);
  return s;
}

// With 200 pieces of which a peer has 50, the quotient is 4 and the result 250. A count below 1,
// or a torrent without pieces, gives 0 and so never reaches a division by zero.
uint16_t Permille(int32_t piece_count, int32_t have) {
  if (have < 1) return 0;
  const float quotient = static_cast<float>(piece_count) / static_cast<float>(have);
  if (!(quotient > 0.0f)) return 0;
  const float v = std::nearbyint(1000.0f / quotient);
  // A peer cannot have more than every piece; a bad count must not overflow.
  return v >= 1000.0f ? uint16_t{1000} : static_cast<uint16_t>(v);
}

// Rows are reused from step to step, so the fields are emptied first; otherwise an address missing
// from the cache would show the host and flag of the row's previous peer. 0xFFFF stays when
// nothing matches.
void FillHostFields(PeerRowRec& row, int32_t ip) {
  row.HostName.clear();
  row.CountryName.clear();
  row.FlagSlot = 0xFFFF;
  for (const HostCacheRec& h : CoreState.HostCache) {
    if (h.Ip != ip) continue;
    row.FlagSlot = static_cast<uint16_t>(h.FlagSlot);
    row.HostName = h.HostName;
    row.CountryName = h.CountryName;
    return;
  }
}

// The row list is first brought to the same length as the pieces in progress, which is what lets
// the loop advance its row iterator without an end test.
void FillPieceRows(NetTorrentRec& t, TorrentRec& record) {
  auto& rows = record.PieceRows;
  while (rows.size() < t.PiecesInProgress.size()) rows.emplace_back();
  while (rows.size() > t.PiecesInProgress.size()) rows.pop_back();
  auto row = rows.begin();
  for (const PieceInProgressRec& piece : t.PiecesInProgress) {
    PieceRowRec& r = *row++;
    r.PieceIndex = piece.PieceIndex;
    r.PieceSize = piece.PieceSize;
    r.BlockCount = static_cast<int32_t>(piece.Blocks.size());
    if (r.BlockStates.size() != piece.Blocks.size()) r.BlockStates.resize(piece.Blocks.size());
    for (size_t k = 0; k < piece.Blocks.size(); ++k) {
      const BlockRec& b = piece.Blocks[k];
      // Received is tested first, so a block that still names its requester shows as 2 once its
      // data is in; 1 means requested and 0 neither.
      r.BlockStates[k] = b.Received ? 2 : b.Requester ? 1 : 0;
    }
    int32_t holders = 0;
    for (const PeerRec& p : t.Peers.Items)
      if (p.Status == 1 && Torrent_GetPieceBit(p.Bitfield, piece.PieceIndex)) ++holders;
    r.Availability = holders;
  }
}

}  // namespace

// Works on the current copy and uses up the per-second counters of its peers. It must run once per
// step: a second call in the same second would find zeros and pull the averages down.
void Peer_PublishStats(NetContextRec& ctx, TorrentRec& record) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t) return;
  const int32_t piece_count = t->FilesInfo.PieceCount;
  const int64_t piece_length = t->PieceLength;
  TorrentStatsRec& stats = record.Stats;

  stats.Wasted += t->WastedBytes;
  t->WastedBytes = 0;
  // Last second's session bytes are overwritten here, so the caller must have added them to the
  // announce counters before the call.
  t->SessionDown = 0;
  t->SessionUp = 0;

  int32_t seeds = 0, peers = 0, seeds_active = 0, peers_active = 0, pex_seeds = 0, pex_peers = 0;
  size_t row_count = 0;
  int64_t down_sum = 0, up_sum = 0;
  auto& rows = record.Swarm.PeerRows;
  auto next_row = rows.begin();
  const bool downloading = record.State == kStateDownloading;

  for (PeerRec& p : t->Peers.Items) {
    const bool seed = p.PeerHaveCount >= piece_count;
    const bool active = p.Status == 1;
    (seed ? seeds : peers) += 1;
    if (active) (seed ? seeds_active : peers_active) += 1;
    if (p.Flags & kPeerFromPex) (seed ? pex_seeds : pex_peers) += 1;

    if (active) {
      ++row_count;
      PeerRowRec* row = nullptr;
      // Existing rows are refilled in order and new ones added only when they run out. Setting the
      // iterator back to the end keeps the following peers on the append path.
      if (next_row == rows.end()) {
        row = &rows.emplace_back();
        next_row = rows.end();
      } else {
        row = &*next_row++;
      }
      FillHostFields(*row, p.Ip);
      // The name is decoded from the peer id once and kept with the peer.
      if (p.ClientText.empty()) p.ClientText = ClientName_DecodePeerId(p.PeerIdText);
      row->Ip = p.Ip;
      row->IpText = p.IpText;
      row->Port = p.Port;
      row->ClientText = p.ClientText;
      down_sum += p.DownBytesSec;
      up_sum += p.UpBytesSec;
      row->FlagsText = FlagLetters(p);
      row->RequestsText = RequestCounts(p, downloading);
      row->ProgressPermille = Permille(piece_count, p.PeerHaveCount);
      p.DownRate = Stat_RollingAvgLong(p.DownSamples, p.DownBytesSec, 10);
      row->DownRate = p.DownRate;
      p.UpRate = Stat_RollingAvgLong(p.UpSamples, p.UpBytesSec, 10);
      row->UpRate = p.UpRate;
      p.PeakDownRate = Stat_RollingMaxLong(p.PeakSamples, p.DownBytesSec, 10);
      p.TotalDown += p.DownBytesSec;
      p.TotalUp += p.UpBytesSec;
      row->TotalDown = p.TotalDown;
      row->TotalUp = p.TotalUp;
      // Each piece a peer announces stands for one piece it downloaded, so three announcements of
      // 1 MiB pieces suggest 3145728 bytes a second. The product is 64-bit because 600 pieces of 4
      // MiB already exceed the 32-bit range.
      const int64_t have_rate = p.HavesReceived < 1 ? 0 : int64_t{p.HavesReceived} * piece_length;
      row->PeerDownRate = Stat_RollingAvgLong(p.HaveRateSamples, ClampToInt32(have_rate), 20);
    }
    // Bytes of a peer that is not active enter no rate or total.
    p.RequestsReceived = 0;
    // The counters restart for inactive peers too, so bytes from before a peer became active are
    // not added later.
    p.RequestsSent = 0;
    p.DownBytesSec = 0;
    p.UpBytesSec = 0;
    p.HavesReceived = 0;
  }
  while (rows.size() > row_count) rows.pop_back();

  // These hold exactly this second until the next step, or a stop, moves them into the announce
  // counters.
  t->SessionDown += down_sum;
  t->SessionUp += up_sum;
  // Called before the new rate is stored below, so the send slice is chosen from the previous
  // step's download rate.
  Peer_UpdateTorrentLimits(ctx);
  const int32_t down = ClampToInt32(down_sum);
  const int32_t up = ClampToInt32(up_sum);
  t->DownRate = Stat_RollingAvgLong(t->DownSamples, down, 10);
  t->UpRate = Stat_RollingAvgLong(t->UpSamples, up, 10);
  t->PeakDownRate = Stat_RollingMaxLong(t->PeakSamples, down, 10);
  // Adds this copy to the sum over all copies, which Peer_SyncTorrents zeroes before its walk and
  // publishes after it.
  ctx.DownBytesSec = ClampToInt32(int64_t{ctx.DownBytesSec} + down_sum);
  ctx.UpBytesSec = ClampToInt32(int64_t{ctx.UpBytesSec} + up_sum);

  record.DownRate = t->DownRate;
  stats.DownSpeed = t->DownRate;
  record.UpRate = t->UpRate;
  stats.UpSpeed = t->UpRate;
  stats.SeedsActive = seeds_active;
  stats.PeersTotal = peers;
  stats.SeedsTotal = seeds;
  stats.PeersActive = peers_active;
  stats.Downloaded += down_sum;
  stats.Uploaded += up_sum;
  stats.PexSeeds = pex_seeds;
  stats.PexPeers = pex_peers;

  // A torrent that downloaded nothing, such as one seeded from existing files, is measured against
  // its full length: 500 bytes sent of a 1000-byte torrent give 0.5.
  if (stats.Downloaded >= 1)
    stats.Ratio = static_cast<float>(stats.Uploaded) / static_cast<float>(stats.Downloaded);
  else if (record.Meta.TotalLength > 0)
    stats.Ratio = static_cast<float>(stats.Uploaded) / static_cast<float>(record.Meta.TotalLength);
  else
    stats.Ratio = 0;

  if (record.State == kStateDownloading || record.State == kStatePaused) {
    const int64_t left = record.FilesInfo.WantedBytes - record.FilesInfo.HaveBytes;
    // With 10000000 bytes left at 500000 a second this gives 20 seconds; -1 stands for no
    // estimate.
    stats.Eta = record.DownRate > 0 ? ClampToInt32(left / record.DownRate) : -1;
    FillPieceRows(*t, record);
  } else if (!record.PieceRows.empty()) {
    record.PieceRows.clear();
  }
}

// Adds up the copies within reach: with 50 of 100 pieces here, one peer holding 100 and another
// 25, the result is 1.75. AvailBits becomes the union of all their bitfields.
void Peer_ComputeAvailability(NetContextRec& ctx, TorrentRec& record) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t) return;
  std::vector<uint8_t>& avail = record.Swarm.AvailBits;
  avail = record.FilesInfo.Map.HaveBits;
  const int32_t piece_count = record.FilesInfo.PieceCount;
  float copies = piece_count < 1 ? 0.0f
                                 : static_cast<float>(record.FilesInfo.PiecesHave) / static_cast<float>(piece_count);
  // Rounded up to whole bytes, so 10 pieces take 2. The minimum below keeps the loop inside
  // whichever bitfield is shortest.
  const size_t piece_bytes = piece_count < 1 ? 0 : (static_cast<size_t>(piece_count) + 7) / 8;
  for (const PeerRec& p : t->Peers.Items) {
    if (p.Conn == 0 || p.Status != 1) continue;
    const size_t n = std::min({piece_bytes, avail.size(), p.Bitfield.size()});
    for (size_t i = 0; i < n; ++i) avail[i] |= p.Bitfield[i];
    if (piece_count > 0) copies += static_cast<float>(p.PeerHaveCount) / static_cast<float>(piece_count);
  }
  record.Stats.Availability = copies;
}

}  // namespace vk
