// The per-second statistics of a network copy: peer rows, piece rows,
// counts, totals, ratio, time to completion and availability.
#include <gtest/gtest.h>

#include "PeerFixture.h"
#include "core/Core.h"
#include "peer/ClientName.h"
#include "transfer/Peer_Download.h"
#include "transfer/Peer_Torrent.h"

namespace {

using namespace vktest;

// t is the copy the network side works on, record the entry of the torrent list. One call of
// Publish stands for one elapsed second: it carries what the peers counted into both and zeroes
// the peers' counters for the next.
struct PeerStats : PeerFixture {
  vk::TorrentRec record;

  void SetUp() override {
    PeerFixture::SetUp();
    // The host cache belongs to the whole program, so entries of an earlier test could give these
    // peers a host name.
    vk::CoreState.HostCache.clear();
    record.Meta.InfoHashHex = t->Key;
    record.Meta.TotalLength = kTotal;
    record.State = vk::kStateDownloading;
    record.FilesInfo.PieceCount = kPieces;
    record.FilesInfo.WantedBytes = kTotal;
    record.FilesInfo.Map.HaveBits = t->FilesInfo.Map.HaveBits;
    p->Status = 1;
  }
  void TearDown() override {
    vk::CoreState.HostCache.clear();
    PeerFixture::TearDown();
  }
  // An extra peer: connected and active unless told otherwise.
  vk::PeerRec& AddPeer(const std::string& ip, uint8_t status = 1, bool connected = true) {
    // Inserting straight into Items leaves the cursor alone. The size after the insert goes into
    // the handle below, so the second peer gets kFakeConn + 2 and handles stay distinct as long as
    // no peer is removed.
    vk::PeerRec& q = *t->Peers.Items.emplace(t->Peers.Items.end());
    q.IpText = ip;
    q.Ip = vk::Net_IpToLong(ip);
    q.Port = 7000;
    q.Bitfield.assign(t->FilesInfo.Map.HaveBits.size(), 0);
    q.Status = status;
    if (connected) Connect(q, kFakeConn + t->Peers.size(), vk::kConnOutgoing);
    return q;
  }
  void Publish() { vk::Peer_PublishStats(ctx, record); }
};

TEST_F(PeerStats, SeedsAndPeersAreCountedByPiecesHeldStatusAndSource) {
  p->PeerHaveCount = kPieces;  // a seed, active
  AddPeer("10.0.0.3", 0, false).PeerHaveCount = kPieces;  // a seed, idle
  vk::PeerRec& pex = AddPeer("10.0.0.4");
  pex.PeerHaveCount = 3;
  pex.Flags |= vk::kPeerFromPex;
  AddPeer("10.0.0.5", 255, false).Flags |= vk::kPeerFromPex;  // given up, from peer exchange
  Publish();
  const vk::TorrentStatsRec& s = record.Stats;
  EXPECT_EQ(s.SeedsTotal, 2);
  EXPECT_EQ(s.SeedsActive, 1);
  EXPECT_EQ(s.PeersTotal, 2);
  EXPECT_EQ(s.PeersActive, 1);
  EXPECT_EQ(s.PexSeeds, 0);
  EXPECT_EQ(s.PexPeers, 2);
  ASSERT_EQ(record.Swarm.PeerRows.size(), 2u);  // active peers only
  EXPECT_EQ(record.Swarm.PeerRows.front().ProgressPermille, 1000);
  EXPECT_EQ(record.Swarm.PeerRows.back().ProgressPermille, 300);
}

// Counts outside the range are clamped: -3 gives 0, and 25 of 10 pieces gives 1000, not 2500.
TEST_F(PeerStats, ProgressIsTheNearestPermilleAndZeroForNothing) {
  struct Case {
    int32_t have;
    uint16_t permille;
  } cases[] = {{0, 0}, {1, 100}, {7, 700}, {10, 1000}, {-3, 0}, {25, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.have);
    p->PeerHaveCount = c.have;
    Publish();
    EXPECT_EQ(record.Swarm.PeerRows.front().ProgressPermille, c.permille);
  }
  // 1 piece of 3: 333.33 rounds to 333; 2 of 3 to 667.
  t->FilesInfo.PieceCount = 3;
  p->PeerHaveCount = 2;
  Publish();
  EXPECT_EQ(record.Swarm.PeerRows.front().ProgressPermille, 667);
}

// The context's counter is added to, 10 + 1000 = 1010, while the session figures are this
// torrent's second alone. The idle peer's bytes are thrown away, not saved until it becomes
// active.
TEST_F(PeerStats, BytesOfPeersThatAreNotActiveEnterNoRateOrTotal) {
  p->DownBytesSec = 1000;
  p->UpBytesSec = 300;
  vk::PeerRec& idle = AddPeer("10.0.0.3", 0);
  idle.DownBytesSec = 5000;
  idle.UpBytesSec = 7000;
  idle.RequestsSent = 4;
  idle.HavesReceived = 2;
  ctx.DownBytesSec = 10;
  Publish();
  EXPECT_EQ(record.Stats.Downloaded, 1000);
  EXPECT_EQ(record.Stats.Uploaded, 300);
  EXPECT_EQ(t->SessionDown, 1000);
  EXPECT_EQ(t->SessionUp, 300);
  EXPECT_EQ(ctx.DownBytesSec, 1010);
  EXPECT_EQ(ctx.UpBytesSec, 300);
  EXPECT_EQ(idle.TotalDown, 0);
  EXPECT_EQ(idle.DownRate, 0);
  EXPECT_EQ(p->TotalDown, 1000);
  EXPECT_EQ(p->TotalUp, 300);
  // Every peer's second starts again from zero.
  for (const vk::PeerRec& q : t->Peers.Items) {
    EXPECT_EQ(q.DownBytesSec, 0);
    EXPECT_EQ(q.UpBytesSec, 0);
    EXPECT_EQ(q.RequestsSent, 0);
    EXPECT_EQ(q.HavesReceived, 0);
  }
}

// The averages after each second are 1000, 2000 and 1333. The peak is 3000, so it is taken from
// the single seconds and not from the average.
TEST_F(PeerStats, RatesAreRollingAveragesAndTheSessionIsTheLastSecond) {
  t->WastedBytes = 77;
  const int32_t seconds[] = {1000, 3000, 0};
  for (int32_t b : seconds) {
    p->DownBytesSec = b;
    Publish();
  }
  // The first publish moved the wasted bytes to the record and zeroed them here; otherwise three
  // publishes would have added 231.
  EXPECT_EQ(t->WastedBytes, 0);
  EXPECT_EQ(record.Stats.Wasted, 77);
  EXPECT_EQ(p->DownRate, 4000 / 3);
  EXPECT_EQ(p->PeakDownRate, 3000);
  EXPECT_EQ(t->DownRate, 4000 / 3);
  EXPECT_EQ(t->PeakDownRate, 3000);
  EXPECT_EQ(record.DownRate, 4000 / 3);
  EXPECT_EQ(record.Stats.DownSpeed, 4000 / 3);
  EXPECT_EQ(record.Swarm.PeerRows.front().DownRate, 4000 / 3);
  EXPECT_EQ(record.Swarm.PeerRows.front().TotalDown, 4000);
  EXPECT_EQ(record.Stats.Downloaded, 4000);
  EXPECT_EQ(t->SessionDown, 0);  // only the last second
}

// The peer counters are zero here, so a publish adds nothing and the ratio comes from the totals
// set by hand: 2500 / 1000 = 2.5, or half the length over the whole length = 0.5.
TEST_F(PeerStats, RatioFallsBackToTheTotalLengthWhileNothingWasDownloaded) {
  record.Stats.Uploaded = kTotal / 2;
  Publish();
  EXPECT_FLOAT_EQ(record.Stats.Ratio, 0.5f);
  record.Stats.Downloaded = 1000;
  record.Stats.Uploaded = 2500;
  Publish();
  EXPECT_FLOAT_EQ(record.Stats.Ratio, 2.5f);
  // No length known either: no ratio rather than a division by zero.
  record.Stats.Downloaded = 0;
  record.Meta.TotalLength = 0;
  Publish();
  EXPECT_FLOAT_EQ(record.Stats.Ratio, 0.0f);
}

// 60000 bytes are left. The average rates are 0, then 10000 for 6 seconds, then 20000 for 3. A
// paused torrent is still computed, while a seeding one keeps the old figure although its rate has
// changed.
TEST_F(PeerStats, EtaIsLeftOverRateWhileDownloadingAndKeptWhileSeeding) {
  record.FilesInfo.WantedBytes = 100000;
  record.FilesInfo.HaveBytes = 40000;
  p->DownBytesSec = 0;
  Publish();
  EXPECT_EQ(record.Stats.Eta, -1);  // no rate
  p->DownBytesSec = 20000;
  Publish();  // average of 0 and 20000
  EXPECT_EQ(record.DownRate, 10000);
  EXPECT_EQ(record.Stats.Eta, 6);
  record.State = vk::kStatePaused;
  p->DownBytesSec = 40000;
  Publish();  // (0 + 20000 + 40000) / 3
  EXPECT_EQ(record.Stats.Eta, 3);
  record.State = vk::kStateSeeding;
  p->DownBytesSec = 0;
  Publish();
  EXPECT_EQ(record.Stats.Eta, 3);
}

// A publish overwrites the rows from the front and adds or drops them at the end. Comparing
// addresses proves this, and it is why a reference to a row outlives a publish as long as enough
// peers stay active.
TEST_F(PeerStats, RowsFollowTheActivePeersAndAreReusedInPlace) {
  std::vector<vk::PeerRec*> peers = {p};
  for (int i = 3; i <= 6; ++i) peers.push_back(&AddPeer("10.0.0." + std::to_string(i)));
  Publish();
  ASSERT_EQ(record.Swarm.PeerRows.size(), 5u);
  std::vector<const vk::PeerRowRec*> before;
  for (const auto& r : record.Swarm.PeerRows) before.push_back(&r);
  // The first and the fourth peer go idle: 5 rows become 3, the survivors
  // in list order, written into the first three rows.
  peers[0]->Status = 0;
  peers[3]->Status = 0;
  Publish();
  ASSERT_EQ(record.Swarm.PeerRows.size(), 3u);
  const char* want[] = {"10.0.0.3", "10.0.0.4", "10.0.0.6"};
  size_t k = 0;
  for (const auto& r : record.Swarm.PeerRows) {
    EXPECT_EQ(&r, before[k]);
    EXPECT_EQ(r.IpText, want[k]);
    ++k;
  }
}

TEST_F(PeerStats, ARowTakesHostClientFlagsAndRequestCounts) {
  // A first entry for another address shows that the row looks its host up by Ip and does not take
  // the front one.
  vk::CoreState.HostCache.push_back({vk::Net_IpToLong("10.9.9.9"), 12, "other", "Nowhere"});
  vk::CoreState.HostCache.push_back({p->Ip, 42, "peer.example", "Страна"});
  p->PeerIdText = "-UT3550-abcdefghijkl";
  p->PeerInterested = 1;
  p->AmChoking = 0;
  p->AmInterested = 1;
  p->PeerChoking = 1;
  p->IdleSeconds = 60;
  p->Flags |= vk::kPeerFromPex | vk::kPeerLocal | vk::kPeerIncoming;
  p->Penalty = 2;
  p->Outstanding = 3;
  p->RequestsSent = 12;
  p->RequestsReceived = 5;
  p->HavesReceived = 2;
  Publish();
  // This reference is used again after the second publish, which works because the row is
  // rewritten in place.
  const vk::PeerRowRec& row = record.Swarm.PeerRows.front();
  EXPECT_EQ(row.HostName, "peer.example");
  EXPECT_EQ(row.CountryName, "Страна");
  EXPECT_EQ(row.FlagSlot, 42);
  EXPECT_EQ(p->ClientText, vk::ClientName_DecodePeerId("-UT3550-abcdefghijkl"));
  EXPECT_EQ(row.ClientText, p->ClientText);
  EXPECT_EQ(row.Port, 6881);
  EXPECT_EQ(row.Ip, p->Ip);
  // The letters combine interest and choking on both sides with idle time, origin and penalty. In
  // the second half we choke the peer and the other conditions are gone, so U becomes u and the
  // rest disappears.
  EXPECT_EQ(row.FlagsText, "UdSXLIb");
  // Outstanding requests stand in brackets, then those sent and those received during the second.
  EXPECT_EQ(row.RequestsText, "(3) 12 | 5");
  // The peer's own download speed is estimated from its have messages: two pieces finished in the
  // second, times the piece length.
  EXPECT_EQ(row.PeerDownRate, 2 * kPieceLength);

  // Not in the cache any more: the host fields go back to empty. A seeding
  // torrent shows no outstanding count; a suspect is marked "B".
  vk::CoreState.HostCache.clear();
  record.State = vk::kStateSeeding;
  // A name already present is kept: PeerIdText is unchanged, but it is not decoded over this text.
  p->ClientText = "Named by handshake";
  p->PeerInterested = 1;
  p->AmChoking = 1;
  p->AmInterested = 0;
  p->IdleSeconds = 0;
  p->Flags = vk::kPeerSuspect;
  p->Penalty = 1;
  Publish();
  EXPECT_EQ(row.HostName, "");
  EXPECT_EQ(row.CountryName, "");
  EXPECT_EQ(row.FlagSlot, 0xFFFF);
  EXPECT_EQ(row.ClientText, "Named by handshake");
  EXPECT_EQ(row.FlagsText, "uB");
  // The publish before zeroed both request counters, so the row shows this second and no running
  // total.
  EXPECT_EQ(row.RequestsText, "0 | 0");
}

// Block states are 0 for free, 1 for asked and 2 for received. Piece 2 has its first block asked
// and its second received, which gives {1, 2}; the untouched last piece gives {0}.
TEST_F(PeerStats, PieceRowsMirrorThePiecesInProgressWhileDownloadingOrPaused) {
  vk::PieceInProgressRec& a = StartPiece(2);
  Ask(a.Blocks[0], p->Conn);
  a.Blocks[1].Received = 1;
  StartPiece(kPieces - 1);  // the short last piece: one block
  vk::Torrent_SetPieceBit(p->Bitfield, 2, 1);
  vk::PeerRec& idle = AddPeer("10.0.0.3", 0);
  vk::Torrent_SetPieceBit(idle.Bitfield, 2, 1);
  vk::PeerRec& other = AddPeer("10.0.0.4");
  vk::Torrent_SetPieceBit(other.Bitfield, kPieces - 1, 1);

  // The cases run on the same record, so the second downloading case proves that rows come back
  // after seeding had removed them.
  struct Case {
    uint8_t state;
    size_t rows;
  } cases[] = {{vk::kStateDownloading, 2}, {vk::kStatePaused, 2}, {vk::kStateSeeding, 0},
               {vk::kStateDownloading, 2}, {vk::kStateStopped, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.state));
    record.State = c.state;
    Publish();
    ASSERT_EQ(record.PieceRows.size(), c.rows);
    if (c.rows == 0) continue;
    const vk::PieceRowRec& r0 = record.PieceRows.front();
    EXPECT_EQ(r0.PieceIndex, 2);
    EXPECT_EQ(r0.PieceSize, kPieceLength);
    EXPECT_EQ(r0.BlockCount, 2);
    EXPECT_EQ(r0.BlockStates, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(r0.Availability, 1);  // the idle peer does not count
    const vk::PieceRowRec& r1 = record.PieceRows.back();
    EXPECT_EQ(r1.PieceIndex, kPieces - 1);
    EXPECT_EQ(r1.PieceSize, 1000);
    EXPECT_EQ(r1.BlockStates, (std::vector<uint8_t>{0}));
    EXPECT_EQ(r1.Availability, 1);
  }
  // A finished piece leaves: the rows shrink from the end.
  record.State = vk::kStateDownloading;
  // Piece 2 stood in the first row, so the row that remains must be filled anew with the last
  // piece.
  vk::PeerDownload_RemovePiece(*t, t->PiecesInProgress.front());
  Publish();
  ASSERT_EQ(record.PieceRows.size(), 1u);
  EXPECT_EQ(record.PieceRows.front().PieceIndex, kPieces - 1);
}

// AvailBits is the union of our pieces with those of peers that are both active and connected; the
// idle and the unconnected peer add nothing. Availability adds shares instead: 5/10 + 3/10 + 10/10
// = 1.8. Bitfields and piece counts are set in step, as both enter the result.
TEST_F(PeerStats, AvailabilityAddsTheActiveConnectedPeersBitfields) {
  record.FilesInfo.PiecesHave = 5;
  record.FilesInfo.Map.HaveBits.assign(3, 0);
  record.FilesInfo.Map.HaveBits[0] = 0x1F;  // pieces 0..4
  record.FilesInfo.Map.HaveBits[2] = 0xEE;  // spare byte
  p->Bitfield = {0x20, 0x03, 0xFF};  // pieces 5, 8, 9
  p->PeerHaveCount = 3;
  vk::PeerRec& idle = AddPeer("10.0.0.3", 0);
  idle.Bitfield = {0xC0, 0x00, 0x00};
  idle.PeerHaveCount = 2;
  vk::PeerRec& gone = AddPeer("10.0.0.4", 1, false);
  gone.Bitfield = {0x40, 0x00, 0x00};
  gone.PeerHaveCount = 1;
  vk::PeerRec& whole = AddPeer("10.0.0.5");
  whole.Bitfield = {0xFF, 0x03, 0x00};
  whole.PeerHaveCount = kPieces;
  vk::Peer_ComputeAvailability(ctx, record);
  // Ten pieces fill two bytes, the first piece in the lowest bit. The third byte keeps our 0xEE
  // although p has 0xFF there, so the peers' bits are merged only where there are pieces.
  EXPECT_EQ(record.Swarm.AvailBits, (std::vector<uint8_t>{0xFF, 0x03, 0xEE}));
  EXPECT_FLOAT_EQ(record.Stats.Availability, 0.5f + 0.3f + 1.0f);

  record.FilesInfo.PieceCount = 0;
  // Without pieces there is nothing to divide by, and the figure is 0.
  vk::Peer_ComputeAvailability(ctx, record);
  EXPECT_FLOAT_EQ(record.Stats.Availability, 0.0f);
}

}  // namespace
