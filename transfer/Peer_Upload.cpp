// Upload slots: the interested peers we unchoke, and for a seeding torrent
// the leechers we go looking for.
#include "transfer/Peer_Upload.h"

#include <algorithm>
#include <iterator>

#include "peer/Peer.h"
#include "peer/Peer_IO.h"

namespace vk {


namespace {

// Sorted runs in a row before a shuffled one gives every peer a turn.
constexpr uint8_t kMaxSortedRuns = 2;
constexpr int kLeecherTries = 10;
constexpr int32_t kMaxFailedConnects = 7;

// Counts on the interest flag alone, so peers without a connection and peers we still choke are
// included.
int32_t InterestedCount(NetTorrentRec& t) {
  return static_cast<int32_t>(
      std::count_if(t.Peers.begin(), t.Peers.end(), [](const PeerRec& p) { return p.PeerInterested == 1; }));
}

// Takes a random entry out and puts it back elsewhere, a random number of times. The size check
// keeps the bound n - 2 from going negative.
void Shuffle(std::vector<ChokeEntryRec>& list) {
  if (list.size() < 2) return;
  const int32_t n = static_cast<int32_t>(list.size());
  const int32_t rounds = Peer_Random(0, 100) + 1;
  for (int32_t i = 0; i < rounds; ++i) {
    const int32_t from = Peer_Random(0, n - 1);
    const ChokeEntryRec e = list[static_cast<size_t>(from)];
    list.erase(list.begin() + from);
    const int32_t to = Peer_Random(0, n - 2);
    list.insert(list.begin() + to, e);
  }
}

}  // namespace

// Gives a free slot at once instead of waiting for the choker. With SlotTorrent 4 and four peers
// already interested, nothing is sent and PeerUpload_RunChoker decides.
void PeerUpload_OnPeerInterested(NetContextRec& ctx) {
  NetTorrentRec* t = ctx.Torrent();
  PeerRec* p = ctx.Peer();
  if (!t || !p) return;
  if (InterestedCount(*t) >= ctx.Settings.SlotTorrent) return;
  if (Peer_SendSimpleMessage(ctx, kMsgUnchoke) == 1) p->AmChoking = 0;
}

void PeerUpload_RunChoker(NetContextRec& ctx) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t) return;
  std::vector<ChokeEntryRec> list;
  int32_t index = 0;
  for (const PeerRec& p : t->Peers) {
    if (p.Conn != 0 && p.PeerInterested == 1) list.push_back(ChokeEntryRec{p.TotalDown, p.Conn, index});
    // Counts skipped peers too, because PeerIndex is a position in the whole peer list.
    ++index;
  }
  if (list.empty()) return;
  const int32_t slots = ctx.Settings.SlotTorrent;
  if (static_cast<int64_t>(list.size()) <= slots) {
    PeerUpload_ApplyChokes(ctx, list, slots);
    return;
  }
  if (t->State == kStateDownloading) {
    // Counts 0, 1 and 2 sort; a count of 3 is reset to 0 and that run shuffles.
    if (t->ChokeSortCount <= kMaxSortedRuns) {
      // Slots to the peers that gave us the most.
      std::stable_sort(list.begin(), list.end(),
                       [](const ChokeEntryRec& a, const ChokeEntryRec& b) { return a.TotalDown > b.TotalDown; });
      // When even the best peer gave nothing, ranking says nothing, so the run shuffles and the
      // count stays as it was.
      if (list.front().TotalDown > 0) {
        PeerUpload_ApplyChokes(ctx, list, slots);
        ++t->ChokeSortCount;
        return;
      }
    } else {
      t->ChokeSortCount = 0;
    }
  }
  Shuffle(list);
  PeerUpload_ApplyChokes(ctx, list, slots);
}

// The first slots entries of list are unchoked and the rest choked, so the caller's order decides.
// Leaves the peer cursor on the last entry handled.
void PeerUpload_ApplyChokes(NetContextRec& ctx, const std::vector<ChokeEntryRec>& list, int32_t slots) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t) return;
  std::vector<CursorList<PeerRec>::iterator> by_index;
  by_index.reserve(t->Peers.size());
  for (auto it = t->Peers.begin(); it != t->Peers.end(); ++it) by_index.push_back(it);

  int64_t position = 0;
  for (const ChokeEntryRec& e : list) {
    // Counted before the checks below, so a skipped entry still uses up its slot.
    const bool unchoke = position++ < slots;
    if (e.PeerIndex < 0 || static_cast<size_t>(e.PeerIndex) >= by_index.size()) continue;
    const auto peer = by_index[static_cast<size_t>(e.PeerIndex)];
    t->Peers.Cursor = peer;
    // A differing Conn means the entry no longer describes this peer's connection.
    if (peer->Conn == 0 || peer->Conn != e.Conn || peer->PeerInterested != 1) continue;
    if (unchoke) {
      // Sent only on a change, and the flag flips only after a successful send, so a failed one is
      // tried again in a later run.
      if (peer->AmChoking == 1 && Peer_SendSimpleMessage(ctx, kMsgUnchoke) == 1) peer->AmChoking = 0;
    } else {
      if (peer->AmChoking == 0 && Peer_SendSimpleMessage(ctx, kMsgChoke) == 1) peer->AmChoking = 1;
    }
  }
}

// Queues at most one connection per call, from random picks that may repeat.
void PeerUpload_ConnectLeechers(NetContextRec& ctx) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t || t->State != kStateSeeding || t->Peers.empty()) return;
  const SettingsRec& s = ctx.Settings;
  if (t->ConnectedPeers >= s.MaxConnect / 2 || t->ConnectedPeers >= s.MaxPeer / 2 ||
      InterestedCount(*t) >= s.SlotTorrent)
    return;

  const auto saved = t->Peers.Cursor;
  const int32_t count = static_cast<int32_t>(std::min<size_t>(t->Peers.size(), INT32_MAX));
  for (int i = 0; i < kLeecherTries; ++i) {
    auto peer = std::next(t->Peers.begin(), Peer_Random(0, count - 1));
    // Peer_CheckConnectDue and Peer_QueueConnect get only ctx, so the cursor must select the
    // candidate first.
    t->Peers.Cursor = peer;
    if (peer->Conn != 0 || peer->FailedConnects > kMaxFailedConnects) continue;
    if (!Peer_CheckConnectDue(ctx)) continue;
    // A known seed has nothing to take from us.
    if (peer->HandshakeDone && peer->PeerHaveCount >= t->FilesInfo.PieceCount) continue;
    if (peer->RetryNotBefore > ctx.Now) continue;
    Peer_QueueConnect(ctx);
    break;
  }
  t->Peers.Cursor = saved;
}

}  // namespace vk
