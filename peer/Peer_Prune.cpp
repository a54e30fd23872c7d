// Which connections of a torrent to drop: silent peers, the most silent ones
// when the torrent is full, and, while the LanOptimization rules hold back
// the download, peers that do not feed us.
#include <algorithm>
#include <vector>

#include "peer/Peer.h"

namespace vk {

namespace {

constexpr int32_t kSeedRetryDelay = 600;
// With the reconnect delay of the disconnect, the back-off lets the next
// connect happen 140 s after a silence drop.
constexpr int32_t kSilenceFailedConnects = 4;
constexpr int32_t kSlowRate = 1024;
constexpr int32_t kFastRate = 2048;

using PeerIt = CursorList<PeerRec>::iterator;

void Drop(NetContextRec& ctx, NetTorrentRec& t, PeerIt it) {
  t.Peers.Cursor = it;
  Peer_Disconnect(ctx);
}

bool IsFeeder(const PeerRec& p) {
  return p.Status == 1 && p.PeerInterested != 1 && p.AmInterested == 1 && p.PeerChoking == 0;
}

int CountFeeders(NetTorrentRec& t, int stop_at) {
  int n = 0;
  for (const PeerRec& p : t.Peers.Items)
    if (IsFeeder(p) && ++n >= stop_at) break;
  return n;
}

int64_t Age(const NetContextRec& ctx, const PeerRec& p) {
  return static_cast<int64_t>(ctx.Now) - p.LastConnectTime;
}

}  // namespace

void Peer_PruneConnections(NetContextRec& ctx, int force) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t) return;
  const auto saved = t->Peers.Cursor;
  const int64_t limit = ctx.Settings.peer_TimeDisconnect;
  const int64_t max_peer = ctx.Settings.MaxPeer;
  bool dropped = false;

  // 1. Silence.
  for (PeerIt it = t->Peers.begin(); it != t->Peers.end(); ++it) {
    if (it->Conn == 0 || it->SilentSeconds <= limit || Age(ctx, *it) <= limit) continue;
    if (t->State == kStateSeeding && it->ConnKind == kConnOutgoing) it->RetryNotBefore = ctx.Now + kSeedRetryDelay;
    Drop(ctx, *t, it);
    it->FailedConnects = kSilenceFailedConnects;
    dropped = true;
  }

  // 2. Too many connections: the most silent go, leaving MaxPeer - 1.
  std::vector<PeerIt> connected;
  for (PeerIt it = t->Peers.begin(); it != t->Peers.end(); ++it)
    if (it->Conn != 0) connected.push_back(it);
  const int64_t c = static_cast<int64_t>(connected.size());
  if (c >= 1 && c >= max_peer) {
    std::stable_sort(connected.begin(), connected.end(),
                     [](PeerIt a, PeerIt b) { return a->SilentSeconds > b->SilentSeconds; });
    const int64_t n = std::min(c, c - max_peer + 1);
    for (int64_t k = 0; k < n; ++k) Drop(ctx, *t, connected[static_cast<size_t>(k)]);
    if (n > 0) dropped = true;
  }

  bool gate_mode = false;
  if (!dropped) {
    // 3. The speed gate.
    const SettingsRec& s = ctx.Settings;
    const bool fast_in = s.Check_InPeers == 1 && t->DownRate / 1024 > s.Spin_InPeers;
    const bool at_limit = s.LimitPeer == 1 && t->DownLimit >= 1 && t->DownRate >= t->DownLimit - t->DownLimit / 10;
    const bool gate = s.LanOptimization == 1 && t->State != kStateSeeding && (fast_in || at_limit);
    if (gate && CountFeeders(*t, 4) > 3) {
      gate_mode = true;
      for (PeerIt it = t->Peers.begin(); it != t->Peers.end(); ++it)
        if (it->Status == 1 && it->PeerInterested != 1 && it->PeerChoking != 0) Drop(ctx, *t, it);
      force = 1;
    }

    // 4. The weakest peer.
    if (force == 1) {
      PeerIt weakest = t->Peers.end();
      int fast = 0;
      for (PeerIt it = t->Peers.begin(); it != t->Peers.end(); ++it) {
        if (it->Status != 1) continue;
        if (it->DownRate > kFastRate) ++fast;
        if (it->PeerInterested == 1 || Age(ctx, *it) <= limit) continue;
        if (gate_mode ? (s.LocPeer == 1 && (it->Flags & kPeerLocal) != 0) : it->DownRate >= kSlowRate) continue;
        if (weakest == t->Peers.end() || it->TotalDown < weakest->TotalDown) weakest = it;
      }
      if (weakest != t->Peers.end() && (fast > 3 || gate_mode)) Drop(ctx, *t, weakest);
    }
  }

  // 5. Penalties, once the torrent is fed well enough.
  if (CountFeeders(*t, 5) >= 5) {
    for (PeerIt it = t->Peers.begin(); it != t->Peers.end(); ++it)
      if (it->Conn != 0 && it->Penalty > 7) Drop(ctx, *t, it);
  }

  t->Peers.Cursor = saved;
}

}  // namespace vk
