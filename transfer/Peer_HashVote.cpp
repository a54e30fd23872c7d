// The hash vote: after a piece failed its check, each peer that sent a block
// of it is asked for one block again; whoever disagrees with the majority is
// banned for good.
#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "core/Settings.h"
#include "core/misc.h"
#include "peer/BlockPeer.h"
#include "peer/Peer.h"
#include "peer/Peer_IO.h"
#include "platform/digest.h"
#include "platform/net.h"
#include "transfer/Peer_Download.h"
#include "transfer/Peer_Torrent.h"

namespace vk {

namespace {

constexpr int32_t kVoteSeconds = 60;
constexpr uint16_t kBanLockMs = 400;

SettingsBlock& Block() { return BlockPeerEnv.Settings ? *BlockPeerEnv.Settings : Settings; }

// Disconnects and bans can delete votes behind our back: a vote is only
// touched again after it was found in the list.
bool StillListed(NetTorrentRec& t, const HashVoteRec* vote) {
  return std::any_of(t.HashVotes.begin(), t.HashVotes.end(), [vote](const HashVoteRec& v) { return &v == vote; });
}

void EraseVote(NetTorrentRec& t, const HashVoteRec* vote) {
  for (auto it = t.HashVotes.begin(); it != t.HashVotes.end(); ++it)
    if (&*it == vote) {
      t.HashVotes.erase(it);
      return;
    }
}

bool IsVoterElsewhere(const NetTorrentRec& t, const HashVoteRec* except, uint64_t conn) {
  for (const HashVoteRec& v : t.HashVotes) {
    if (&v == except) continue;
    for (const HashVoterRec& r : v.Voters)
      if (r.Conn == conn) return true;
  }
  return false;
}

struct GroupRec {
  int64_t Votes = 0;  // answers with this digest beyond the first
  std::string BlockSha1;
};

// Puts the test request on the voter's queue after dropping what it had
// asked for. The failed piece's blocks were all delivered, so its requesters
// are hidden meanwhile: releasing them would count those requests as
// outstanding a second time and cancel blocks that already came.
void AskVoter(NetContextRec& ctx, NetTorrentRec& t, PieceInProgressRec& failed, HashVoteRec* vote, uint64_t conn) {
  auto peer = t.PeerOf(conn);
  if (peer == t.Peers.end()) return;
  peer->Flags |= kPeerSuspect;
  t.Peers.Cursor = peer;

  std::vector<uint64_t> requesters(failed.Blocks.size());
  for (size_t k = 0; k < failed.Blocks.size(); ++k) requesters[k] = std::exchange(failed.Blocks[k].Requester, 0);
  Peer_ReleaseBlockRequests(ctx, conn, 0);
  int queued = 0;
  if (peer->Conn == conn) {
    WireBlock request = Peer_BuildRequest(vote->PieceIndex, vote->TestBegin, vote->TestLength);
    if (request) queued = Peer_QueueMessage(ctx, std::move(request), 17);
  }
  for (size_t k = 0; k < failed.Blocks.size() && k < requesters.size(); ++k) failed.Blocks[k].Requester = requesters[k];

  if (!queued || !StillListed(t, vote)) return;
  for (HashVoterRec& r : vote->Voters)
    if (r.Conn == conn) r.Asked = 1;
}

}  // namespace

void PeerDownload_StartHashVote(NetContextRec& ctx, PieceInProgressRec& piece) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t || ctx.Settings.piece_ErrSha1DetectPeer != 1) return;
  if (PeerDownload_IsPieceUnderHashVote(ctx, piece.PieceIndex)) return;

  // The connection whose copy of each block was kept; restored blocks have
  // none and say nothing about anybody.
  std::vector<uint64_t> senders;
  for (const BlockRec& b : piece.Blocks)
    if (b.Sender != 0 && std::find(senders.begin(), senders.end(), b.Sender) == senders.end())
      senders.push_back(b.Sender);
  if (senders.empty()) return;
  if (senders.size() == 1) {
    PeerDownload_BanPeer(ctx, senders.front());
    return;
  }
  // Two senders cannot outvote each other.
  if (senders.size() < 3 || piece.Blocks.empty()) return;

  const auto saved_peer = t->Peers.Cursor;
  HashVoteRec& vote = t->HashVotes.emplace_back();
  vote.PieceIndex = piece.PieceIndex;
  const BlockRec& test = piece.Blocks[static_cast<size_t>(
      Peer_Random(0, static_cast<int32_t>(std::min<size_t>(piece.Blocks.size(), INT32_MAX) - 1)))];
  vote.TestBegin = test.Begin;
  vote.TestLength = test.Length;
  vote.Started = ctx.Now;
  for (uint64_t conn : senders) vote.Voters.push_back(HashVoterRec{conn, std::string(), 0});

  HashVoteRec* const held = &vote;
  for (uint64_t conn : senders) {
    if (!StillListed(*t, held)) break;
    AskVoter(ctx, *t, piece, held, conn);
  }
  t->Peers.Cursor = saved_peer;
}

void PeerDownload_BanPeer(NetContextRec& ctx, uint64_t conn) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t) return;
  auto peer = t->PeerOf(conn);
  if (peer == t->Peers.end()) return;
  const int32_t ip = peer->Ip;

  bool appended = false;
  SettingsBlock& s = Block();
  if (Sync_TryLockMutexTimeout(s.SettingsMutex, kBanLockMs)) {
    std::lock_guard<Mutex> hold(s.SettingsMutex, std::adopt_lock);
    bool found = false;
    for (BanRec& b : s.BanList)
      if (b.Ip == ip) {
        b.Added = ctx.Now;
        b.Until = -1;
        found = true;
      }
    if (!found) {
      s.BanList.push_back(BanRec{ip, ctx.Now, -1});
      ctx.BannedIps.clear();
      ctx.BannedIps.reserve(s.BanList.size());
      for (const BanRec& b : s.BanList) ctx.BannedIps.push_back(b.Ip);
      appended = true;
    }
  }
  if (appended && TransferEnv.LogList_Append)
    TransferEnv.LogList_Append(
        Log_FormatTimeStamp() + "Заблокирован пир с IP: " + plat::Net_AddrText(static_cast<uint32_t>(ip)),
        kLogImageWarning);

  const auto saved = t->Peers.Cursor;
  t->Peers.Cursor = peer;
  Peer_Disconnect(ctx);
  t->Peers.Cursor = saved;
}

void PeerDownload_RemovePeerFromHashVotes(NetContextRec& ctx) {
  NetTorrentRec* t = ctx.Torrent();
  PeerRec* p = ctx.Peer();
  if (!t || t->HashVotes.empty()) return;
  const uint64_t gone = p ? p->Conn : 0;
  // The disconnect clears the connection before it calls us, so a voter is
  // also dropped when its connection no longer belongs to any peer.
  auto drop = [&](const HashVoterRec& r) {
    if (r.Conn == 0) return true;
    if (r.Conn == gone) return true;
    return t->PeerOf(r.Conn) == t->Peers.end();
  };
  for (auto v = t->HashVotes.begin(); v != t->HashVotes.end();) {
    v->Voters.remove_if(drop);
    if (v->Voters.empty()) v = t->HashVotes.erase(v);
    else ++v;
  }
}

void PeerDownload_DecideHashVote(NetContextRec& ctx, HashVoteRec& vote) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t || !StillListed(*t, &vote)) return;
  HashVoteRec* const held = &vote;

  std::vector<uint64_t> banned;
  if (vote.Voters.size() > 2) {
    std::vector<GroupRec> groups;
    for (const HashVoterRec& r : vote.Voters) {
      if (r.Conn == 0 || r.Asked != 1 || r.BlockSha1.empty()) continue;
      auto g = std::find_if(groups.begin(), groups.end(), [&](const GroupRec& x) { return x.BlockSha1 == r.BlockSha1; });
      if (g != groups.end()) ++g->Votes;
      else groups.push_back(GroupRec{0, r.BlockSha1});
    }
    if (groups.size() >= 2) {
      std::stable_sort(groups.begin(), groups.end(),
                       [](const GroupRec& a, const GroupRec& b) { return a.Votes > b.Votes; });
      // Only a strict majority names the right data; a tie bans nobody.
      if (groups[0].Votes > groups[1].Votes)
        for (const HashVoterRec& r : vote.Voters)
          if (r.Conn != 0 && r.Asked == 1 && !r.BlockSha1.empty() && r.BlockSha1 != groups[0].BlockSha1)
            banned.push_back(r.Conn);
    }
  }
  for (uint64_t conn : banned) PeerDownload_BanPeer(ctx, conn);

  if (!StillListed(*t, held)) return;
  for (const HashVoterRec& r : held->Voters) {
    // A peer still under another vote stays suspect.
    if (IsVoterElsewhere(*t, held, r.Conn)) continue;
    auto peer = t->PeerOf(r.Conn);
    if (peer != t->Peers.end()) peer->Flags &= ~static_cast<uint32_t>(kPeerSuspect);
  }
  EraseVote(*t, held);
}

uint8_t PeerDownload_IsPieceUnderHashVote(NetContextRec& ctx, int32_t index) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t) return 0;
  for (const HashVoteRec& v : t->HashVotes)
    if (v.PieceIndex == index) return 1;
  return 0;
}

uint8_t PeerDownload_OnHashVoteBlock(NetContextRec& ctx, int32_t index, int32_t begin, int32_t length, uint64_t conn,
                                     const uint8_t* data) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t || conn == 0 || length <= 0 || !data) return 0;
  auto vote = std::find_if(t->HashVotes.begin(), t->HashVotes.end(), [&](const HashVoteRec& v) {
    return v.PieceIndex == index && v.TestBegin == begin && v.TestLength == length;
  });
  if (vote == t->HashVotes.end()) return 0;
  uint8_t result = 0;
  for (HashVoterRec& r : vote->Voters)
    if (r.Conn == conn && r.Asked == 1 && r.BlockSha1.empty()) {
      r.BlockSha1 = plat::Sha1Hex(data, static_cast<size_t>(length));
      result = 1;
      break;
    }
  if (result == 1 &&
      std::none_of(vote->Voters.begin(), vote->Voters.end(),
                   [](const HashVoterRec& r) { return r.Asked == 1 && r.BlockSha1.empty(); }))
    PeerDownload_DecideHashVote(ctx, *vote);
  return result;
}

void PeerDownload_ExpireHashVotes(NetContextRec& ctx) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t || t->HashVotes.empty()) return;
  std::vector<HashVoteRec*> due;
  for (HashVoteRec& v : t->HashVotes)
    if (static_cast<int64_t>(ctx.Now) - v.Started > kVoteSeconds) due.push_back(&v);
  for (HashVoteRec* v : due)
    if (StillListed(*t, v)) PeerDownload_DecideHashVote(ctx, *v);
}

}  // namespace vk
