// Piece selection and block requests: which piece to fetch next, which peer
// to ask for which block, how many requests may be in flight, when a request
// or a whole piece is given up, and when more connections are asked for.
#include "transfer/Peer_Download.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <new>
#include <string>
#include <utility>

#include "core/Constant.h"
#include "core/Torrent.h"
#include "core/misc.h"
#include "peer/Peer.h"
#include "peer/Peer_IO.h"
#include "transfer/EndgameMode.h"
#include "transfer/PieceBuffer.h"
#include "transfer/Peer_Torrent.h"

namespace vk {

// The second in which a connect pass was last granted. It is shared by all torrents, so one pass
// at most is granted per second among them.
int32_t ConnectPassSecond = 0;
// Key of the torrent that had the last pass; the next round starts behind it.
std::string ConnectPassTorrent;
// Counts picks of the quickest peer in PeerDownload_SelectPeerForPiece since the last forced
// random one, across torrents.
uint8_t BestPeerPicks = 0;

namespace {

constexpr int32_t kRequestLength = 17;
// Highest block index allowed in a piece, so a piece has at most 1,000,000 blocks.
constexpr int64_t kMaxLastBlock = 999999;
constexpr int64_t kIdlePieceSeconds = 240;
constexpr int64_t kUnsentRequestSeconds = 600;
constexpr int64_t kInterestedRepeatSeconds = 30;
constexpr int32_t kLastPenaltyPass = 10;
// Starting value for the lowest request age. It lies above kBestAgeLimit, so a search that found
// no best peer falls through to the random choice.
constexpr int32_t kNoAge = 10000;
constexpr int32_t kBestAgeLimit = 30;
constexpr uint8_t kBestPicksInARow = 20;
constexpr int kConnectPassCalls = 10;
constexpr int kRandomPieceTries = 21;
constexpr int kFileDraws = 11;
constexpr uint8_t kMaxPenalty = 100;

using PeerIt = CursorList<PeerRec>::iterator;

bool IsFree(const BlockRec& b) { return b.Requester == 0 && !b.Received; }

bool HasFreeBlock(const PieceInProgressRec& piece) {
  return std::any_of(piece.Blocks.begin(), piece.Blocks.end(), IsFree);
}

template <class T>
int32_t RandomIndex(const std::vector<T>& v) {
  // v must not be empty, or the upper bound would be -1; the callers check this first.
  return Peer_Random(0, static_cast<int32_t>(v.size()) - 1);
}

bool InProgress(const NetTorrentRec& t, int64_t index) {
  return std::any_of(t.PiecesInProgress.begin(), t.PiecesInProgress.end(),
                     [index](const PieceInProgressRec& p) { return p.PieceIndex == index; });
}

// A piece can be started when its index is valid, it is not yet present, no hash vote is open on
// it, and it is not already being fetched.
bool Startable(NetContextRec& ctx, NetTorrentRec& t, int64_t index) {
  return index >= 0 && index < t.FilesInfo.PieceCount && !Torrent_GetPieceBit(t.FilesInfo.Map.HaveBits, index) &&
         !PeerDownload_IsPieceUnderHashVote(ctx, static_cast<int32_t>(index)) && !InProgress(t, index);
}

// True when a piece of the file is not present yet.
bool FileHasMissingPiece(const NetTorrentRec& t, const FileRec& f) {
  const int64_t first = std::max<int64_t>(f.FirstPiece, 0);
  const int64_t last = std::min<int64_t>(f.LastPiece, static_cast<int64_t>(t.FilesInfo.PieceCount) - 1);
  for (int64_t p = first; p <= last; ++p)
    if (!Torrent_GetPieceBit(t.FilesInfo.Map.HaveBits, p)) return true;
  return false;
}

// Leaves the peer cursor on this peer; the caller puts it back or moves it on.
void SendInterested(NetContextRec& ctx, NetTorrentRec& t, PeerIt it) {
  t.Peers.Cursor = it;
  // A refused message may have dropped the peer.
  if (Peer_SendSimpleMessage(ctx, kMsgInterested) == 1 && it->Conn) it->AmInterested = 1;
}

// Whether the download step of copy n reaches a connect pass when it runs.
bool StepReachesConnectPass(const NetContextRec& ctx, const NetTorrentRec& n) {
  // Mirrors the conditions in PeerDownload_Step and must change together with them. If it said yes
  // for a torrent whose step never gets to a pass, the other torrents would keep giving way to it.
  if (n.State != kStateDownloading || !Torrent_IsActive(n.Flags)) return false;
  if (n.ConnectedPeers < 1) return true;
  const SettingsRec& s = ctx.Settings;
  return n.OutstandingRequests < n.MaxInFlight && n.OutstandingRequests <= s.peer_AllMaxRequest &&
         n.ConnectedPeers < s.MaxPeer;
}

// Whether the copy at it could use a connect pass now: it has a peer to
// connect to (found once a second at most when it has none), and with
// step_checked false, its step would reach a pass at all.
bool WantsConnectPass(NetContextRec& ctx, CursorList<NetTorrentRec>::iterator it, bool step_checked) {
  NetTorrentRec& n = *it;
  // A failed search is remembered for the current second, which spares walking the same peer list
  // again for each torrent that asks.
  if (n.NoConnectCandidateSecond == ctx.Now) return false;
  if (!step_checked && !StepReachesConnectPass(ctx, n)) return false;
  // Peer_HasConnectCandidate works on the torrent under the cursor, so the cursor is moved there
  // for the call and then restored.
  const auto saved = ctx.Torrents.Cursor;
  ctx.Torrents.Cursor = it;
  const bool wants = Peer_HasConnectCandidate(ctx) == 1;
  ctx.Torrents.Cursor = saved;
  if (!wants) n.NoConnectCandidateSecond = ctx.Now;
  return wants;
}

}  // namespace

// Returns 1 when the current torrent may connect now. With torrents A, B, C, D and B served last,
// a call for A first looks at C and D; if either wants the pass, A gets 0 and the pass stays open
// for that torrent's own step.
uint8_t PeerDownload_TakeConnectPass(NetContextRec& ctx) {
  auto& table = ctx.Torrents;
  const auto self = table.Cursor;
  if (ConnectPassSecond == ctx.Now || self == table.end() || !WantsConnectPass(ctx, self, true)) return 0;
  // The pass goes round: the torrents after the one that had it last, in
  // table order, come before this one.
  auto it = table.begin();
  // If the last holder is no longer in the table, the round starts at the first torrent.
  for (auto h = table.begin(); h != table.end(); ++h)
    if (h->Key == ConnectPassTorrent) {
      it = std::next(h);
      break;
    }
  // When this torrent was itself the last holder, the walk passes all the others before it gets
  // back here.
  for (size_t k = 0; k < table.size(); ++k, ++it) {
    if (it == table.end()) it = table.begin();
    if (it == self) break;
    if (WantsConnectPass(ctx, it, false)) return 0;
  }
  ConnectPassSecond = ctx.Now;
  ConnectPassTorrent = self->Key;
  if (NetTorrentTrace) NetTorrentTrace("PeerDownload_ConnectPass", self->Key);
  return 1;
}

// Blocks of pieces already begun come first, and a new piece is opened only when none of those has
// a free block. This keeps the number of half-finished pieces, and the memory they hold, low.
uint8_t PeerDownload_Step(NetContextRec& ctx) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t) return 0;
  const SettingsRec& s = ctx.Settings;
  if (t->ConnectedPeers < 1) {
    if (PeerDownload_TakeConnectPass(ctx)) {
      // The loop makes n + 1 calls: with MaxPeer 50 and 10 known peers n is 10, giving 11 calls,
      // and with no known peers there is still one.
      const int64_t n = std::min<int64_t>(s.MaxPeer / 2, static_cast<int64_t>(t->Peers.size()));
      for (int64_t i = 0; i <= n; ++i) PeerDownload_ConnectMorePeers(ctx);
    }
    return 0;
  }
  // The total may reach peer_AllMaxRequest + 1.
  if (t->OutstandingRequests >= t->MaxInFlight || t->OutstandingRequests > s.peer_AllMaxRequest) return 0;

  uint8_t result = 0;
  const uint8_t r = PeerDownload_RequestNextBlock(ctx);
  if (r == 1) {
    // 255 means no piece in progress has a free block. A result of 0 means a free block exists but
    // could not be requested now, so opening another piece would not help.
    result = 1;
  } else if (r == 255 && static_cast<int64_t>(t->PiecesInProgress.size()) < t->MaxPiecesInProgress) {
    const int32_t piece = PeerDownload_PickNextPiece(ctx);
    if (piece >= 0) {
      // A willing peer is looked for before the piece buffer is allocated. After the start, the
      // new piece is the only one with free blocks, so the request below finds it whichever piece
      // it draws first.
      if (PeerDownload_SelectPeerForPiece(ctx, piece) >= 0) {
        result = 1;
        if (PeerDownload_StartPiece(ctx, piece) == 1) PeerDownload_RequestNextBlock(ctx);
      }
    } else if (piece == -1) {
      // Reached only for -1, wanted pieces remaining but none startable; -2 means nothing is left
      // to pick.
      Endgame_CheckStart(ctx);
    }
  }
  if (t->ConnectedPeers < s.MaxPeer && PeerDownload_TakeConnectPass(ctx))
    for (int i = 0; i < kConnectPassCalls; ++i) PeerDownload_ConnectMorePeers(ctx);
  return result;
}

// Queues a request for one block. Returns 1 when queued, 0 when a free block exists but no request
// went out, and 255 when no piece has a free block.
uint8_t PeerDownload_RequestNextBlock(NetContextRec& ctx) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t || t->PiecesInProgress.empty()) return 255;
  const int64_t count = static_cast<int64_t>(t->PiecesInProgress.size());
  // A random starting piece spreads the requests; the search from the front runs only when that
  // piece has no free block.
  auto it = std::next(t->PiecesInProgress.begin(),
                      Peer_Random(0, static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX)) - 1));
  if (!HasFreeBlock(*it)) {
    it = std::find_if(t->PiecesInProgress.begin(), t->PiecesInProgress.end(), HasFreeBlock);
    if (it == t->PiecesInProgress.end()) return 255;
  }
  PieceInProgressRec& piece = *it;
  // On success the peer cursor is left on the chosen peer, which the lines below read back.
  if (PeerDownload_SelectPeerForPiece(ctx, piece.PieceIndex) < 0) return 0;
  PeerRec* p = ctx.Peer();
  if (!p || !p->Conn) return 0;
  auto block = std::find_if(piece.Blocks.begin(), piece.Blocks.end(), IsFree);
  if (block == piece.Blocks.end()) return 0;
  WireBlock msg = Peer_BuildRequest(piece.PieceIndex, block->Begin, block->Length);
  if (!msg) return 0;
  const uint64_t conn = p->Conn;
  // The block is taken only once the request is queued: a refusal can drop
  // the peer, and its release must not count a request that never was.
  if (Peer_QueueMessage(ctx, std::move(msg), kRequestLength) != 1 || p->Conn != conn) return 0;
  // The requester and the two in-flight counters belong together: PeerDownload_CancelBlockRequest
  // relies on them when it takes the request back.
  block->Requester = conn;
  block->QueuedTime = ctx.Now;
  // Zero means not sent yet; until it is set, the time-out check goes by QueuedTime alone.
  block->SentTime = 0;
  ++t->OutstandingRequests;
  ++p->RequestsSent;
  ++p->Outstanding;
  p->Status = 1;
  // From here the peer is skipped by the selection until its RequestState leaves 1, so a new peer
  // gets a single request at first.
  if (p->RequestState == 0) p->RequestState = 1;
  return 1;
}

// Derives the limits from peak rates as twice the whole blocks per second. A peer that peaked at
// 10 blocks a second may have 20 requests out, and one below a full block a second gets the
// minimum of 2.
void PeerDownload_UpdateRequestLimits(NetContextRec& ctx) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t) return;
  for (PeerRec& p : t->Peers.Items)
    p.RequestQuota = static_cast<uint16_t>(std::clamp<int64_t>(2 * (p.PeakDownRate / kBlockSize), 2, 150));
  int64_t c = std::clamp<int64_t>(2 * (t->PeakDownRate / kBlockSize), 8, 400);
  auto slow = [](int32_t limit) { return limit >= 1 && limit <= 10239; };
  // Only the lowest results, 8 and 10, can be cut to 4, and only under a download limit of 1 to
  // 10239. A limit of 0 does not count as slow.
  if (c <= 10 && (slow(ctx.DownLimit) || slow(t->DownLimit))) c = 4;
  // Doubled after the clamp, so the real ceiling is 800 rather than 400.
  if (t->PeakDownRate > 524288) c *= 2;
  t->MaxInFlight = static_cast<int32_t>(c);
}

// Returns the peer's position in the list and leaves the cursor on it, or returns -1 with the
// cursor restored. Pass r admits penalties up to r, so a peer with penalty 3 is considered only
// when nobody with 0 to 2 qualifies, and one above 10 is not chosen at all.
int32_t PeerDownload_SelectPeerForPiece(NetContextRec& ctx, int32_t index) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t) return -1;
  const auto saved = t->Peers.Cursor;
  std::vector<std::pair<int32_t, PeerIt>> candidates;
  int32_t lowest = kNoAge;
  int64_t best = -1;  // into candidates
  // A peer's penalty decides in which pass it becomes eligible. A later pass
  // can only find someone when a peer was held back by its penalty alone or
  // was just sent interested; otherwise it would see the same peers again.
  bool again = true;
  for (int32_t r = 0; r <= kLastPenaltyPass && candidates.empty() && again; ++r) {
    again = false;
    lowest = kNoAge;
    best = -1;
    int32_t j = 0;
    for (PeerIt it = t->Peers.begin(); it != t->Peers.end(); ++it, ++j) {
      PeerRec& q = *it;
      if (!q.Conn || !q.HandshakeDone || (q.Flags & kPeerSuspect)) continue;
      if (q.RequestState == 1) continue;  // its first request is still out
      if (!Torrent_GetPieceBit(q.Bitfield, index)) continue;
      if (q.AmInterested == 0) {
        // The next pass sees this peer as interested and can then weigh its choke state and quota.
        SendInterested(ctx, *t, it);
        again = true;
        continue;
      }
      if (q.PeerChoking) {
        // The first sighting of a choking peer only starts the clock; interested is repeated once
        // more than 30 seconds have gone by.
        if (q.InterestedSentTime <= 0) {
          q.InterestedSentTime = ctx.Now;
        } else if (static_cast<int64_t>(ctx.Now) - q.InterestedSentTime > kInterestedRepeatSeconds) {
          t->Peers.Cursor = it;
          Peer_SendSimpleMessage(ctx, kMsgInterested);
          q.InterestedSentTime = ctx.Now;
        }
        continue;
      }
      // A full quota does not ask for another pass, since raising the penalty limit would not free
      // a slot.
      if (q.Outstanding >= q.RequestQuota) continue;
      if (q.Penalty > r) {
        again = true;
        continue;
      }
      candidates.emplace_back(j, it);
      // The strict comparison keeps the first of several peers with equal ages.
      if (q.AvgRequestAge < lowest) {
        lowest = q.AvgRequestAge;
        best = static_cast<int64_t>(candidates.size()) - 1;
      }
    }
  }
  if (candidates.empty()) {
    t->Peers.Cursor = saved;
    return -1;
  }
  size_t chosen = 0;
  // After 20 picks of the quickest peer one random pick is forced, which gives other peers a
  // chance to show their speed. A lowest age above 30 also leads to a random pick, but leaves the
  // count as it is.
  if (best >= 0 && BestPeerPicks < kBestPicksInARow && lowest <= kBestAgeLimit) {
    chosen = static_cast<size_t>(best);
    ++BestPeerPicks;
  } else {
    if (BestPeerPicks >= kBestPicksInARow) BestPeerPicks = 0;
    chosen = static_cast<size_t>(RandomIndex(candidates));
  }
  t->Peers.Cursor = candidates[chosen].second;
  return candidates[chosen].first;
}

// Gives up requests that are too old, then whole pieces without activity. With peer_Piece_TimeOut
// at 60, a sent request is cancelled at an age of 121 seconds, not at 120.
void PeerDownload_CheckRequestTimeouts(NetContextRec& ctx) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t) return;
  const int64_t now = ctx.Now;
  const int64_t sent_limit = 2 * static_cast<int64_t>(ctx.Settings.peer_Piece_TimeOut);
  for (auto it = t->PiecesInProgress.begin(); it != t->PiecesInProgress.end();) {
    PieceInProgressRec& piece = *it;
    for (size_t k = 0; k < piece.Blocks.size(); ++k) {
      const BlockRec& b = piece.Blocks[k];
      if (b.Received) continue;
      // The queue age catches requests that never left the send queue.
      if ((b.SentTime > 0 && now - b.SentTime > sent_limit) ||
          (b.QueuedTime > 0 && now - b.QueuedTime > kUnsentRequestSeconds))
        PeerDownload_CancelBlockRequest(ctx, piece, k);
    }
    // The blocks are cancelled before the piece is erased, so the in-flight counters are corrected
    // and received bytes are booked as wasted while the records still exist.
    if (now - piece.LastActivity > kIdlePieceSeconds) {
      for (size_t k = 0; k < piece.Blocks.size(); ++k) PeerDownload_CancelBlockRequest(ctx, piece, k);
      PieceBuffer_Give(std::move(it->Buffer), static_cast<size_t>(it->PieceSize));
      it = t->PiecesInProgress.erase(it);
      continue;
    }
    ++it;
  }
}

// Makes a block free again, whether it is still awaited or already received. Received data is
// given up and its length added to WastedBytes.
void PeerDownload_CancelBlockRequest(NetContextRec& ctx, PieceInProgressRec& piece, size_t k) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t || k >= piece.Blocks.size()) return;
  BlockRec& b = piece.Blocks[k];
  const bool received = b.Received != 0;
  if (received) {
    b.Received = 0;
    b.Sender = 0;
    t->WastedBytes += b.Length;
  }
  if (b.Requester == 0) return;
  const uint64_t conn = b.Requester;
  // Freed before the cancel is queued: a refused cancel drops the peer, and
  // its release must not count this block a second time.
  b.Requester = 0;
  b.SentTime = 0;
  b.QueuedTime = 0;
  // A received block is no longer in flight, so only an unanswered request lowers the counters
  // here and at the peer.
  if (!received && t->OutstandingRequests > 0) --t->OutstandingRequests;
  const auto saved = t->Peers.Cursor;
  const PeerIt it = t->PeerOf(conn);
  if (it != t->Peers.end()) {
    if (!received && it->Outstanding > 0) --it->Outstanding;
    // The penalty moves the peer to a later pass of the selection, so others are asked first. It
    // stops at 100.
    if (it->Penalty < kMaxPenalty) ++it->Penalty;
    t->Peers.Cursor = it;
    Peer_SendCancel(ctx, piece.PieceIndex, b.Begin, b.Length);
  }
  t->Peers.Cursor = saved;
}

void PeerDownload_SendInterestedIfNeeded(NetContextRec& ctx) {
  NetTorrentRec* t = ctx.Torrent();
  PeerRec* p = ctx.Peer();
  if (!t || !p || !p->Conn || t->FilesInfo.PieceCount <= 0) return;
  if (Torrent_CountPiecesMissingFrom(t->FilesInfo.Map.HaveBits, p->Bitfield, t->FilesInfo.PieceCount - 1) <= 0)
    return;
  // AmInterested is set only when the message was accepted and the connection survived. Otherwise
  // it stays 0, and the selection sends interested again.
  if (Peer_SendSimpleMessage(ctx, kMsgInterested) == 1 && p->Conn) p->AmInterested = 1;
}

// Adds a piece with its buffer and block table, all blocks free. Returns 1 on success; on 0
// nothing has been added to PiecesInProgress.
uint8_t PeerDownload_StartPiece(NetContextRec& ctx, int32_t index) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t) return 0;
  const int32_t count = t->FilesInfo.PieceCount;
  // Saved partial pieces come from a file: an index outside the torrent
  // could never be requested or written.
  if (index < 0 || index >= count) return 0;
  const PieceGeometry g = t->Geometry();
  // The last piece takes what is left of the torrent, whatever its length.
  const int64_t size = index + 1 == count ? g.total - g.PieceStart(index) : g.piece_length;
  if (size <= 0) return 0;
  // Rounds up to whole blocks, then takes the last index. A size of two and a half blocks gives 2:
  // blocks 0 and 1 are full and block 2 has half a block.
  const int64_t last = (size + kBlockSize - 1) / kBlockSize - 1;
  if (last > kMaxLastBlock) return 0;
  if (size > kMaxPieceSize) {
    // An oversized piece stops the whole torrent with an error, not just this piece. The balloon
    // and the log entry are optional hooks.
    t->State = kStateError;
    const std::string idx = std::to_string(index);
    if (TransferEnv.OutGui_QueueTrayBalloon)
      TransferEnv.OutGui_QueueTrayBalloon(kTitle, "Ошибка торрента '" + t->Name + "'.\nНекорректный размер части" + idx,
                                          kBalloonError);
    if (TransferEnv.LogList_Append)
      TransferEnv.LogList_Append(Log_FormatTimeStamp() + "Некорректный размер (" + std::to_string(size) + ") части'" +
                                     idx + "' торрента '" + t->Name,
                                 kLogImageTorrentError);
    return 0;
  }
  std::unique_ptr<uint8_t[]> buffer = PieceBuffer_Take(static_cast<size_t>(size), true);
  if (!buffer) return 0;
  std::vector<BlockRec> blocks;
  // Both allocations that can fail come before the record is filled. If either throws, the buffer
  // and the table release themselves and the list is unchanged.
  try {
    blocks.resize(static_cast<size_t>(last + 1));
    t->PiecesInProgress.emplace_back();
  } catch (const std::bad_alloc&) {
    return 0;
  }
  for (int64_t k = 0; k <= last; ++k) {
    BlockRec& b = blocks[static_cast<size_t>(k)];
    b.Begin = static_cast<int32_t>(k * kBlockSize);
    b.Length = static_cast<int32_t>(k < last ? kBlockSize : size - last * kBlockSize);
    // Points into the piece buffer. Moving the owning pointer into the record later does not move
    // the bytes, so these addresses stay valid.
    b.Data = buffer.get() + b.Begin;
  }
  PieceInProgressRec& piece = t->PiecesInProgress.back();
  piece.PieceIndex = index;
  piece.LastActivity = ctx.Now;
  piece.PieceSize = static_cast<int32_t>(size);
  piece.Blocks = std::move(blocks);
  piece.Buffer = std::move(buffer);
  return 1;
}

// Returns a piece index, -1 when wanted pieces remain but none can be started, or -2 when there is
// nothing to pick. Callers must keep the two apart, since only -1 leads to the endgame check.
int32_t PeerDownload_PickNextPiece(NetContextRec& ctx) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t) return -2;
  const FilesInfoRec& fi = t->FilesInfo;
  if (fi.WantedPiecesHave >= fi.WantedPieces || fi.WantedPieces <= 0) return -2;
  const uint8_t sequential = ctx.Settings.SerialLoadPiece == 1 ? 1 : 0;
  static constexpr uint8_t kOrder[] = {2, 1, 0};
  for (uint8_t priority : kOrder) {
    const int32_t p = PeerDownload_PickPieceInPriority(ctx, priority, sequential);
    if (p >= 0) return p;
  }
  // Random draws can miss a startable piece, so a full scan follows before -1 is returned.
  if (!sequential)
    for (uint8_t priority : kOrder) {
      const int32_t p = PeerDownload_PickPieceInPriority(ctx, priority, 1);
      if (p >= 0) return p;
    }
  return -1;
}

int32_t PeerDownload_ListFilesByPriority(std::vector<int32_t>& out, const std::vector<FileRec>& files,
                                         uint8_t priority) {
  out.clear();
  // The last element of a file table is spare, not a file.
  const size_t n = Piece_FileCount(files);
  for (size_t i = 0; i < n; ++i)
    if (files[i].Priority == priority) out.push_back(static_cast<int32_t>(i));
  return static_cast<int32_t>(out.size());
}

// Searches the files of one priority. The sequential form returns the first startable piece in
// file order; the random form may return -1 although one exists.
int32_t PeerDownload_PickPieceInPriority(NetContextRec& ctx, uint8_t priority, uint8_t sequential) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t) return -1;
  const std::vector<FileRec>& files = t->FilesInfo.Map.Files;
  std::vector<int32_t> listed;
  if (PeerDownload_ListFilesByPriority(listed, files, priority) <= 0) return -1;

  if (sequential) {
    for (int32_t i : listed)
      for (int64_t p = files[i].FirstPiece; p <= files[i].LastPiece; ++p)
        if (Startable(ctx, *t, p)) return static_cast<int32_t>(p);
    return -1;
  }

  // Whether a file still misses a piece, found once per call: 0 unknown,
  // 1 yes, 2 no.
  std::vector<uint8_t> missing(listed.size(), 0);
  // Each of the 21 attempts draws a file up to 11 times, looking for one that still misses a
  // piece. If all draws hit complete files, the last one is used anyway and Startable turns its
  // piece down.
  for (int attempt = 0; attempt < kRandomPieceTries; ++attempt) {
    size_t drawn = 0;
    for (int draw = 0; draw < kFileDraws; ++draw) {
      drawn = static_cast<size_t>(RandomIndex(listed));
      if (missing[drawn] == 0) missing[drawn] = FileHasMissingPiece(*t, files[listed[drawn]]) ? 1 : 2;
      if (missing[drawn] == 1) break;
    }
    const FileRec& f = files[listed[drawn]];
    // A file within a single piece needs no draw.
    const int32_t p = f.LastPiece <= f.FirstPiece ? f.LastPiece : Peer_Random(f.FirstPiece, f.LastPiece);
    if (Startable(ctx, *t, p)) return p;
  }
  return -1;
}

// Picks a local peer while the share of local peers among the active ones is below the configured
// percentage. On success the cursor stays on that peer for the caller to connect; otherwise it is
// restored.
int32_t PeerDownload_PickLocalPeerToConnect(NetContextRec& ctx) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t) return -1;
  const LocalPeerSettingsRec& local = ctx.Settings.PeerSettings.LocalPeer;
  if (local.On != 1 || local.Percent == 0 || local.Ranges.empty()) return -1;
  const auto saved = t->Peers.Cursor;
  int64_t active = 0, active_local = 0;
  std::vector<std::pair<int32_t, PeerIt>> candidates;
  int32_t j = 0;
  for (PeerIt it = t->Peers.begin(); it != t->Peers.end(); ++it, ++j) {
    if (it->Conn) {
      if (it->Status == 1) {
        ++active;
        if (it->Flags & kPeerLocal) ++active_local;
      }
      continue;
    }
    t->Peers.Cursor = it;
    if (Peer_CheckConnectDue(ctx) && (it->Flags & kPeerLocal)) candidates.emplace_back(j, it);
  }
  int64_t share = 0;
  if (active_local > 0) {
    // Whole-number division makes the share coarse: 10 active with 3 local gives q 3 and a share
    // of 33, while 6 local gives q 1 and a share of 100.
    const int64_t q = active / active_local;
    share = q <= 0 ? 0 : 100 / q;
  }
  if (share < local.Percent && !candidates.empty()) {
    const auto& chosen = candidates[static_cast<size_t>(RandomIndex(candidates))];
    t->Peers.Cursor = chosen.second;
    return chosen.first;
  }
  t->Peers.Cursor = saved;
  return -1;
}

// Queues at most one connection per call, a local peer first and otherwise a random one that is
// due; the callers repeat it for more. With MaxPeer reached it prunes connections instead.
void PeerDownload_ConnectMorePeers(NetContextRec& ctx) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t || ctx.Connections >= ctx.Settings.MaxConnect) return;
  if (t->ConnectedPeers >= ctx.Settings.MaxPeer) {
    Peer_PruneConnections(ctx, 1);
    return;
  }
  const auto saved = t->Peers.Cursor;
  if (PeerDownload_PickLocalPeerToConnect(ctx) >= 0) {
    Peer_QueueConnect(ctx);
  } else {
    std::vector<PeerIt> due;
    for (PeerIt it = t->Peers.begin(); it != t->Peers.end(); ++it) {
      if (it->Conn) continue;
      // The due check reads the peer under the cursor, so the cursor follows the loop and is
      // restored at the end.
      t->Peers.Cursor = it;
      if (Peer_CheckConnectDue(ctx)) due.push_back(it);
    }
    if (!due.empty()) {
      t->Peers.Cursor = due[static_cast<size_t>(RandomIndex(due))];
      Peer_QueueConnect(ctx);
    }
  }
  t->Peers.Cursor = saved;
}

// Finds the piece by address, so the argument must be the list's own element and not a copy. The
// caller's reference is dead after the erase, and so are the block pointers into the buffer handed
// back here.
void PeerDownload_RemovePiece(NetTorrentRec& t, const PieceInProgressRec& piece) {
  for (auto it = t.PiecesInProgress.begin(); it != t.PiecesInProgress.end(); ++it)
    if (&*it == &piece) {
      PieceBuffer_Give(std::move(it->Buffer), static_cast<size_t>(it->PieceSize));
      t.PiecesInProgress.erase(it);
      return;
    }
}

}  // namespace vk
