// The network thread's table of torrent copies and the once-a-second driver
// that keeps it in step with the torrent list.
#include "transfer/Peer_Torrent.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ConnectPump.h"
#include "core/Core.h"
#include "core/Settings.h"
#include "core/Torrent.h"
#include "core/TorrentInfo.h"
#include "peer/BlockPeer.h"
#include "peer/Peer.h"
#include "peer/Peer_IO.h"
#include "tracker/Tracker.h"
#include "transfer/Peer_Download.h"
#include "transfer/Peer_Upload.h"
#include "transfer/SavePiece.h"

namespace vk {

// Counts completed walks from 0 to 10 and starts over. The choker runs for the active copies in
// the walk that finds it at 0, so once in eleven walks.
uint8_t ChokeRound = 0;
// Table position up to which the last I/O lap went, kept between calls; -1 makes the next lap
// start at the first copy.
int64_t IoRoundPos = -1;
// Links to the window and the pause switch. Each function is tested before it is called, so any of
// them may stay unset.
TransferEnvRec TransferEnv;
// When set, it is told the name of a step about to run and the key of the current copy, or an
// empty key when no copy is current.
std::function<void(const std::string& call, const std::string& key)> NetTorrentTrace;

namespace {

// How long the per-second step waits for the torrent list; when the wait fails, the walk is left
// out for that second.
constexpr uint16_t kListLockMs = 1000;
constexpr uint16_t kSettingsLockMs = 100;
constexpr int32_t kCacheIdleSeconds = 60;
constexpr int kIoLaps = 6;
constexpr int32_t kOneMiB = 1048576;
constexpr uint16_t kKeepAliveIdle = 60;
constexpr uint16_t kIncomingIdleLimit = 120;
constexpr uint8_t kChokeRounds = 11;

using RecordIt = std::list<TorrentRec>::iterator;
using CopyIt = CursorList<NetTorrentRec>::iterator;

// Takes a literal: the text is built only when someone listens.
void Trace(NetContextRec& ctx, const char* call) {
  if (!NetTorrentTrace) return;
  const NetTorrentRec* t = ctx.Torrent();
  NetTorrentTrace(call, t ? t->Key : std::string());
}

// Stops the current copy like the function it wraps, but lets the trace show both flags, which a
// plain literal could not.
void StopTorrent(NetContextRec& ctx, uint8_t close_files, uint8_t keep_list_side, TorrentRec* record) {
  if (NetTorrentTrace)
    Trace(ctx, ("Peer_StopTorrent " + std::to_string(close_files) + " " + std::to_string(keep_list_side)).c_str());
  Peer_StopTorrent(ctx, close_files, keep_list_side, record);
}

// The list record with key; the list cursor does not move.
RecordIt FindRecord(const std::string& key) {
  for (auto it = Torrents.Items.begin(); it != Torrents.Items.end(); ++it)
    if (it->Meta.InfoHashHex == key) return it;
  return Torrents.Items.end();
}

// A linear search that leaves the cursor alone, unlike Net_FindTorrent.
CopyIt FindCopy(NetContextRec& ctx, const std::string& key) {
  for (auto it = ctx.Torrents.begin(); it != ctx.Torrents.end(); ++it)
    if (it->Key == key) return it;
  return ctx.Torrents.end();
}

// A torrent with no wanted pieces does not count as complete, so deselecting every file does not
// turn a download into a seed.
bool IsComplete(const FilesInfoRec& f) { return f.WantedPieces > 0 && f.WantedPiecesHave >= f.WantedPieces; }

// What the network side knows of the data on disk, into the list record.
void CopyCountersToRecord(const NetTorrentRec& n, TorrentRec& t) {
  const FilesInfoRec& from = n.FilesInfo;
  FilesInfoRec& to = t.FilesInfo;
  // The bitfield grows with the torrent, so it is copied only when one of the counters has moved
  // and not every second.
  if (to.PiecesHave != from.PiecesHave || to.HaveBytes != from.HaveBytes ||
      to.WantedPiecesHave != from.WantedPiecesHave) {
    to.PiecesHave = from.PiecesHave;
    to.HaveBytes = from.HaveBytes;
    to.WantedPiecesHave = from.WantedPiecesHave;
    to.Map.HaveBits = from.Map.HaveBits;
  }
}

// Data goes both ways here: progress and allocation from the network copy to the record, and the
// user's priorities from the record to the copy. Only the files both sides have are touched.
void CopyFileFigures(NetTorrentRec& n, TorrentRec& t) {
  auto& mine = n.FilesInfo.Map.Files;
  auto& theirs = t.FilesInfo.Map.Files;
  const size_t count = std::min(mine.size(), theirs.size());
  for (size_t k = 0; k < count; ++k) {
    theirs[k].DoneBytes = mine[k].DoneBytes;
    theirs[k].Allocated = mine[k].Allocated;
    mine[k].Priority = theirs[k].Priority;
  }
}

// At a stop and at exit: what was verified since the last step must reach
// the record that is saved, or those pieces would be fetched again.
void CarryDiskFigures(const NetTorrentRec& n, TorrentRec& t) {
  // Unlike CopyFileFigures this leaves the priorities alone, as the copy is about to stop.
  CopyCountersToRecord(n, t);
  const auto& mine = n.FilesInfo.Map.Files;
  auto& theirs = t.FilesInfo.Map.Files;
  const size_t count = std::min(mine.size(), theirs.size());
  for (size_t k = 0; k < count; ++k) {
    theirs[k].DoneBytes = mine[k].DoneBytes;
    theirs[k].Allocated = mine[k].Allocated;
  }
}

// Tracker candidates that arrived since the last step become peers; known
// peers named again get a fresh chance to connect.
void MergeCandidates(NetContextRec& ctx, RecordIt t_it, NetTorrentRec& n) {
  TorrentRec& t = *t_it;
  // Appending makes the new peer current, which is how Peer_InitFromTrackerPeer knows what to
  // fill. The previous current peer is therefore kept here and put back at the end.
  const auto saved_peer = n.Peers.Cursor;
  for (PeerCandidateRec& c : t.Swarm.PeerCandidates) {
    if (Peer_NamesOurselves(ctx, c.Ip, c.Port, c.PeerIdText)) {
      c.IsNew = 0;
      continue;
    }
    PeerRec* found = nullptr;
    for (PeerRec& p : n.Peers.Items) {
      if (p.Ip != c.Ip) continue;
      // The same address with the same known port is the same peer. Several peers can share one
      // address, so when either port is 0 only an equal, non-empty peer id counts as a match.
      if (p.Port == c.Port && c.Port != 0) {
        found = &p;
        break;
      }
      if ((p.Port == 0 || c.Port == 0) && !c.PeerIdText.empty() && c.PeerIdText == p.PeerIdText) {
        found = &p;
        break;
      }
    }
    if (c.IsNew == 1) {
      if (found) {
        found->FailedConnects = 0;
      } else {
        n.Peers.Append();
        // The functions called next take the torrent from the list cursor, so it must point at
        // this record.
        Torrents.Cursor = t_it;
        Peer_InitFromTrackerPeer(ctx, c);
        Peer_UpdateLocalFlag(ctx);
      }
    }
    c.IsNew = 0;
  }
  if (!t.ManualPeers.empty()) {
    Torrents.Cursor = t_it;
    Peer_AddManualPeers(ctx, t);
  }
  t.Swarm.PeerCandidates.clear();
  n.Peers.Cursor = saved_peer;
}

// A peer that reached us from outside shows that our listening port can be reached; the step turns
// this into port status 2.
bool HasIncomingPeer(const NetTorrentRec& n) {
  for (const PeerRec& p : n.Peers.Items)
    if (p.Conn != 0 && (p.Flags & kPeerIncoming) != 0) return true;
  return false;
}

// Disconnects every peer of the current copy; the records stay.
void DisconnectAll(NetContextRec& ctx, NetTorrentRec& n, bool clear_queues) {
  for (auto it = n.Peers.begin(); it != n.Peers.end(); ++it) {
    n.Peers.Cursor = it;
    if (clear_queues) Peer_ClearSendQueue(ctx);
    Peer_Disconnect(ctx);
  }
}

// Sets the current peer of n to the one at address p and runs fn.
template <class Fn>
void OnPeer(NetTorrentRec& n, PeerRec& p, Fn&& fn) {
  // Peer_Disconnect works on the current peer, but the block checks hand over a plain reference,
  // so the iterator is found again by comparing addresses.
  for (auto it = n.Peers.begin(); it != n.Peers.end(); ++it)
    if (&*it == &p) {
      n.Peers.Cursor = it;
      fn();
      return;
    }
}

// One second of one torrent. The first part publishes figures and runs the peer upkeep while the
// copy is active; the second compares the record's state with the copy's and completes, stops or
// restarts it; the end stores the record's state in the copy. The caller must hold the list lock.
void Peer_StepTorrent(NetContextRec& ctx, RecordIt t_it, CopyIt n_it, uint8_t& port_status, uint8_t choke_round) {
  TorrentRec& t = *t_it;
  NetTorrentRec& n = *n_it;
  // The functions called below work on the current record and copy and may move either cursor, so
  // both are set again before each group of calls.
  auto select = [&] {
    Torrents.Cursor = t_it;
    ctx.Torrents.Cursor = n_it;
  };
  select();
  if (t.Name != n.Name) n.Name = t.Name;

  const bool t_active = Torrent_IsActive(t.Flags) != 0;
  const bool n_active = Torrent_IsActive(n.Flags) != 0;
  // Asked as a function because the record's state can change between the first use and the one
  // near the end.
  auto in_list_states = [&] { return t.State >= kStateDownloading && t.State <= kStatePaused; };
  // Whether the list had seen the download complete before this step.
  const bool record_was_complete = t.FilesInfo.WantedPiecesHave >= t.FilesInfo.WantedPieces;

  if (in_list_states() && n_active) {
    // Port status 1 means at least one torrent is active; an incoming peer raises it to 2, and a
    // later torrent does not lower it again.
    if (port_status == 0) port_status = 1;
    // Must come before AnnounceLeft is worked out, which uses the HaveBytes copied here.
    CopyCountersToRecord(n, t);
    CopyFileFigures(n, t);
    t.Swarm.AnnounceLeft = t.Meta.TotalLength - t.FilesInfo.HaveBytes;
    t.Swarm.AnnounceDownloaded += n.SessionDown;
    t.Swarm.AnnounceUploaded += n.SessionUp;
    // Counted once: a copy that sits out a few seconds must not add the
    // same second again when it comes back.
    n.SessionDown = 0;
    n.SessionUp = 0;
    if (t.Swarm.NewCandidates == 1) {
      t.Swarm.NewCandidates = 0;
      MergeCandidates(ctx, t_it, n);
    }
    if (port_status != 2 && HasIncomingPeer(n)) port_status = 2;

    select();
    // Only now, with the session bytes taken, may the statistics step run, since it overwrites
    // them with the new second.
    Trace(ctx, "Peer_PublishStats");
    Peer_PublishStats(ctx, t);
    select();
    Trace(ctx, "Peer_ComputeAvailability");
    Peer_ComputeAvailability(ctx, t);
    select();
    Trace(ctx, "PeerDownload_UpdateRequestLimits");
    PeerDownload_UpdateRequestLimits(ctx);
    select();
    Trace(ctx, "Peer_PruneConnections");
    Peer_PruneConnections(ctx, 0);
    select();
    Trace(ctx, "PeerDownload_CheckRequestTimeouts");
    PeerDownload_CheckRequestTimeouts(ctx);
    select();
    Trace(ctx, "PeerUpload_ConnectLeechers");
    PeerUpload_ConnectLeechers(ctx);
    select();
    Trace(ctx, "Peer_DisconnectClosedOutgoing");
    Peer_DisconnectClosedOutgoing(ctx);
    if (choke_round == 0) {
      select();
      Trace(ctx, "PeerUpload_RunChoker");
      PeerUpload_RunChoker(ctx);
    }
    select();
  }

  // SteppedState is the state in which the last step left the copy. If it was already stopped
  // then, a running record means a wish to start again and not a fresh stop from the network side.
  const bool left_stopped = n.SteppedState == kStateStopped;
  const bool n_complete = IsComplete(n.FilesInfo);

  if (n.State == kStateError) {
    // The error arose on the network side while the list still shows the torrent running, so the
    // record takes it over and the copy is stopped with its files closed.
    if (t.State == kStateDownloading || t.State == kStateSeeding) {
      t.State = kStateError;
      StopTorrent(ctx, 1, 0, &t);
      select();
      Trace(ctx, "Torrent_ApplyQueue");
      // The failed torrent no longer counts as running, so the queue is worked out anew.
      Torrent_ApplyQueue();
      select();
      const int32_t row = TransferEnv.SelectedTorrentRow ? TransferEnv.SelectedTorrentRow() : -1;
      if (TransferEnv.Window_UpdateToolbarButtons) TransferEnv.Window_UpdateToolbarButtons(row, kStateError);
    } else {
      // The list has already left the running states, so the copy drops its error and follows the
      // record.
      n.State = t.State;
      n.SteppedState = n.State;
    }
    // A copy left in the error state goes in this second's removal pass.
    return;
  }

  // Either the network side already switched itself to seeding or all wanted pieces are in; a
  // stopped copy does not count.
  const bool downloading_done =
      t.State == kStateDownloading && n.State != kStateStopped && (n.State == kStateSeeding || n_complete);
  // A last piece that landed while the torrent was paused completes it too;
  // it stays paused, and seeds once the user resumes it.
  const bool paused_done = t.State == kStatePaused && n.State != kStateStopped && n_complete && !record_was_complete;

  if (downloading_done || paused_done) {
    if (downloading_done) t.State = kStateSeeding;
    // The first part is skipped for an inactive copy, so the counters are carried here as well
    // before the remaining bytes are announced.
    CopyCountersToRecord(n, t);
    t.FilesInfo.HaveBytes = n.FilesInfo.HaveBytes;
    t.Swarm.AnnounceLeft = t.Meta.TotalLength - t.FilesInfo.HaveBytes;
    select();
    Trace(ctx, "Tracker_QueueCompletedAnnounce");
    Tracker_QueueCompletedAnnounce(n.Key);
    select();
    Trace(ctx, "Peer_OnTorrentCompleted");
    Peer_OnTorrentCompleted(ctx, t);
    select();
    if (downloading_done) {
      // One download fewer: a torrent held back behind it may start, and
      // if it stands later in the list, this very walk restarts it.
      Trace(ctx, "Torrent_ApplyQueue");
      Torrent_ApplyQueue();
      select();
    }
  } else if (n.State == kStateStopped && n.PieceFile.State != 0 && t.State != kStateStopped && !left_stopped) {
    // The network side stopped the copy on its piece-state file: the record
    // follows, rather than being started again straight away.
    t.State = kStateStopped;
    CarryDiskFigures(n, t);
    Trace(ctx, "SavePiece_SaveBestPeers");
    // The peers must be saved before the stop, which drops them all.
    SavePiece_SaveBestPeers(ctx, t);
    select();
    StopTorrent(ctx, 1, 0, &t);
    select();
    Trace(ctx, "Torrent_ApplyQueue");
    Torrent_ApplyQueue();
    select();
  } else if ((t.State == kStateDownloading || t.State == kStateSeeding) && t_active &&
             (n.State == kStateStopped || !n_active)) {
    Trace(ctx, "Peer_RestartTorrentSession");
    // The list wants the torrent running but the copy is stopped or was queued, so its session
    // starts anew with the saved pieces and peers.
    Peer_RestartTorrentSession(ctx, t);
    select();
  } else if ((t.State == kStateStopped || (!t_active && n_active)) && n.State >= kStateDownloading &&
             n.State <= kStatePaused) {
    // Files stay open: this second's save run writes the partial pieces.
    ctx.SavePartialPending = 1;
    // This bit marks the copy for the save run, while SavePartialPending makes Peer_SyncTorrents
    // start that run once after the walk.
    n.SaveFlags |= 1;
    CarryDiskFigures(n, t);
    Trace(ctx, "SavePiece_SaveBestPeers");
    SavePiece_SaveBestPeers(ctx, t);
    select();
    // With close_files at 0 the pieces in progress survive the stop; closing would clear them
    // before the save run could write them.
    StopTorrent(ctx, 0, 0, &t);
    select();
  }

  if (in_list_states() && n_active && !t_active) {
    // Just queued: the peers go and the tracker's list with them.
    Trace(ctx, "Tracker_ClearPeerCandidates");
    Tracker_ClearPeerCandidates(t);
    DisconnectAll(ctx, n, true);
    n.Peers.Clear();
    select();
  }
  // Done last, because the comparisons above need the copy's old state and flags to notice a
  // change.
  n.State = t.State;
  n.Flags = t.Flags;
  n.SteppedState = n.State;
}

// With 50 wanted pieces and 20 present the share is 2.5 and the result 400. The value is cut and
// not rounded, so 2999 of 3000 gives 999. No wanted pieces makes the division infinite, which
// returns 0.
uint16_t ProgressPerMille(const FilesInfoRec& f) {
  if (f.WantedPiecesHave < 1) return 0;
  const float share = static_cast<float>(f.WantedPieces) / static_cast<float>(f.WantedPiecesHave);
  const float progress = 1000.0f / share;
  if (!std::isfinite(progress) || progress <= 0.0f) return 0;
  if (progress >= 1000.0f) return 1000;
  return static_cast<uint16_t>(progress);
}

// A settings block supplied through BlockPeerEnv takes the place of the global one.
SettingsBlock& SettingsSource() { return BlockPeerEnv.Settings ? *BlockPeerEnv.Settings : Settings; }

}  // namespace

// --- the per-second synchronisation ---------------------------------------------

void Peer_SyncTorrents(NetContextRec& ctx, int64_t busiest) {
  // Connects that finished since the last step get their peers first, so that the walk below
  // already sees them as connected.
  Peer_AttachCompletedConnects(ctx);

  // Stays false when the list lock is not obtained. The walk, the sums and the removals then wait
  // for the next second, while the work on the copies alone goes on.
  bool walked = false;
  uint32_t active_downloads = 0;
  if (Sync_TryLockMutexTimeout(TorrentListMutex, kListLockMs)) {
    walked = true;
    ctx.DownLimit = GlobalDownLimit.load();
    ctx.UpLimit = GlobalUpLimit.load();
    // The exchange takes the reset request and clears it in one operation, so a request made
    // meanwhile is not lost.
    if (CoreState.GlobalBudgetReset.exchange(0) != 0) ctx.DownUsed = ctx.UpUsed = 0;
    // Peer_PublishStats adds each copy's bytes to these two, so they must be zero before the walk.
    ctx.DownBytesSec = 0;
    ctx.UpBytesSec = 0;
    uint8_t port_status = 0;

    // One search per record for its copy, by key in a table made once: a
    // long list costs no walk of the copies per record.
    std::unordered_map<std::string_view, CopyIt> copies;
    // The keys are views into the copies' own strings. This holds because no copy is removed until
    // the walk is over.
    copies.reserve(ctx.Torrents.size());
    for (auto it = ctx.Torrents.begin(); it != ctx.Torrents.end(); ++it) copies.emplace(it->Key, it);
    const auto saved_record = Torrents.Cursor;
    for (auto t_it = Torrents.Items.begin(); t_it != Torrents.Items.end(); ++t_it) {
      TorrentRec& t = *t_it;
      // Counted before the step, so a download that completes in this walk still takes part in
      // this second's connection share.
      if (t.State == kStateDownloading && Torrent_IsActive(t.Flags)) ++active_downloads;
      // A record being added, in error or being deleted gets no step and no new copy.
      const bool wanted = t.State != kStateAdding && t.State != kStateError && t.Deleting != 1;
      const auto found = copies.find(t.Meta.InfoHashHex);
      const CopyIt n_it = found == copies.end() ? ctx.Torrents.end() : found->second;
      Torrents.Cursor = t_it;
      if (n_it != ctx.Torrents.end()) {
        if (wanted) Peer_StepTorrent(ctx, t_it, n_it, port_status, ChokeRound);
      } else if (wanted) {
        // The new copy is built from the current record and gets its first step in the next
        // second. Entering it in the table keeps a second record with the same key from adding
        // another copy.
        Peer_AddNetTorrent(ctx);
        if (!ctx.Torrents.empty() && ctx.Torrents.Items.back().Key == t.Meta.InfoHashHex)
          copies.emplace(ctx.Torrents.Items.back().Key, std::prev(ctx.Torrents.end()));
      }
      Torrents.Cursor = t_it;
    }
    Torrents.Cursor = saved_record;

    ChokeRound = static_cast<uint8_t>(ChokeRound + 1);
    if (ChokeRound >= kChokeRounds) ChokeRound = 0;

    const uint16_t sample = static_cast<uint16_t>(std::clamp<int64_t>(busiest, 0, 65535));
    CoreState.NetLoopRate.store(Stat_RollingAvgWord(ctx.LoopSamples, sample, 4));

    CoreState.PendingDownBytes.fetch_add(ctx.DownBytesSec);
    CoreState.PendingUpBytes.fetch_add(ctx.UpBytesSec);
    CoreState.PendingRawInBytes.fetch_add(ClampToInt32(ctx.RawBytesIn));
    CoreState.PendingRawOutBytes.fetch_add(ClampToInt32(ctx.RawBytesOut));
    // Cleared once handed over, so the next walk adds only new traffic.
    ctx.RawBytesIn = 0;
    ctx.RawBytesOut = 0;

    CoreState.PayloadDownSpeed.store(
        Stat_RollingAvgLong(CoreState.PayloadDownSamples, CoreState.PendingDownBytes.load(), 10));
    CoreState.PayloadUpSpeed.store(Stat_RollingAvgLong(CoreState.PayloadUpSamples, CoreState.PendingUpBytes.load(), 10));

    std::unordered_map<std::string_view, RecordIt> records;  // the first record of each key
    records.reserve(Torrents.Items.size());
    for (auto it = Torrents.Items.begin(); it != Torrents.Items.end(); ++it) records.emplace(it->Meta.InfoHashHex, it);
    // Keys are gathered first and the copies removed afterwards, because erasing inside the loop
    // would invalidate its iterator.
    std::vector<std::string> marked;
    for (NetTorrentRec& n : ctx.Torrents.Items) {
      if (n.State == kStateError) {
        marked.push_back(n.Key);
        continue;
      }
      const auto r = records.find(n.Key);
      // A copy goes when its record has left the list or is being deleted, as well as when it is
      // in the error state.
      if (r == records.end() || r->second->Deleting == 1) marked.push_back(n.Key);
    }
    uint8_t shown = CoreState.PortStatus.load();
    // A status of 3 is left as it is. If another thread changes the value in between, the exchange
    // fails, reloads it and tests for 3 again.
    while (shown != 3 && !CoreState.PortStatus.compare_exchange_weak(shown, port_status)) {
    }

    // Still under the list lock, since a removal also writes the last figures to the list record.
    for (const std::string& key : marked) Peer_RemoveNetTorrent(key, ctx);
    TorrentListMutex.unlock();
  }

  const auto saved = ctx.Torrents.Cursor;
  for (auto it = ctx.Torrents.begin(); it != ctx.Torrents.end(); ++it) {
    NetTorrentRec& n = *it;
    // An entry last used at second 100 is dropped from second 160 on.
    n.PieceCache.remove_if([&](const PieceCacheRec& c) {
      return static_cast<int64_t>(ctx.Now) - c.LastUse >= kCacheIdleSeconds;
    });
    if (n.RestorePending == 1) {
      // Cleared before the call, so one request leads to one restore. The pieces were moved into
      // the copy during the walk, so the list lock is no longer needed.
      n.RestorePending = 0;
      ctx.Torrents.Cursor = it;
      Trace(ctx, "SavePiece_RestorePartialPieces");
      SavePiece_RestorePartialPieces(ctx);
    }
  }
  ctx.Torrents.Cursor = saved;

  if (ctx.SavePartialPending == 1) {
    // One run after the walk serves every copy that a stop has marked, however many there were.
    ctx.SavePartialPending = 0;
    Trace(ctx, "SavePiece_SavePartialPieces");
    SavePiece_SavePartialPieces(ctx, 0);
  }

  // Stops only collect their handles; the closing happens here, after the list lock has been
  // released.
  for (FileSlot& slot : ctx.FilesToClose) slot.close();
  ctx.FilesToClose.clear();

  bool local_ranges_changed = false, filter_changed = false, bans_added = false;
  SettingsBlock& block = SettingsSource();
  // If the lock is not obtained, the change marks stay set and the next second tries again.
  if (Sync_TryLockMutexTimeout(block.SettingsMutex, kSettingsLockMs)) {
    if (block.SettingsChanged) {
      // Only the plain settings part is copied; the mutex and the lists of the shared block stay
      // behind.
      ctx.Settings = static_cast<const SettingsRec&>(block);
      block.SettingsChanged = 0;
      if (block.PeerSettings.LocalPeer.Changed == 1) {
        block.PeerSettings.LocalPeer.Changed = 0;
        // The copy was taken with the mark still set, so it must be cleared on this side too.
        ctx.Settings.PeerSettings.LocalPeer.Changed = 0;
        local_ranges_changed = true;
      }
    }
    if (block.IpFilterChanged != 0) {
      ctx.IpFilter.clear();
      ctx.IpFilter.reserve(block.IpFilterList.size());
      for (const IpFilterRangeRec& r : block.IpFilterList) ctx.IpFilter.push_back(IpRangeRec{r.IpStart, r.IpEnd});
      // Any nonzero value rebuilds the ranges, but only bit 0 asks for present peers to be
      // checked: a value of 2 affects later connections alone. The ban list below works the same
      // way.
      filter_changed = (block.IpFilterChanged & 1) != 0;
      block.IpFilterChanged = 0;
    }
    ctx.IpFilterOn = block.IP_Filter;
    if (block.BanListChanged != 0) {
      ctx.BannedIps.clear();
      ctx.BannedIps.reserve(block.BanList.size());
      for (const BanRec& b : block.BanList) ctx.BannedIps.push_back(b.Ip);
      bans_added = (block.BanListChanged & 1) != 0;
      block.BanListChanged = 0;
    }
    block.SettingsMutex.unlock();
  }

  // Existing peers need a check only when ranges were added and the filter is on; an empty list
  // can match nobody.
  const bool apply_filter = filter_changed && ctx.IpFilterOn == 1 && !ctx.IpFilter.empty();
  const bool apply_bans = bans_added && !ctx.BannedIps.empty();
  if (local_ranges_changed || apply_filter || apply_bans) {
    const auto saved_copy = ctx.Torrents.Cursor;
    for (auto it = ctx.Torrents.begin(); it != ctx.Torrents.end(); ++it) {
      NetTorrentRec& n = *it;
      // The block checks and the flag update work on the current copy and peer, so both cursors
      // are moved along and put back afterwards.
      ctx.Torrents.Cursor = it;
      const auto saved_peer = n.Peers.Cursor;
      if (local_ranges_changed) {
        for (auto p = n.Peers.begin(); p != n.Peers.end(); ++p) {
          n.Peers.Cursor = p;
          Peer_UpdateLocalFlag(ctx);
        }
      }
      auto disconnect = [&](PeerRec& p) { OnPeer(n, p, [&] { Peer_Disconnect(ctx); }); };
      if (apply_filter)
        BlockPeer_ApplyIpFilter(ctx, n.Peers.Items, disconnect, NetShared.ConnectRequestList, NetShared.ConnectingList,
                                NetShared.ConnectedList);
      if (apply_bans) BlockPeer_DisconnectBannedPeers(ctx, n.Peers.Items, disconnect);
      n.Peers.Cursor = saved_peer;
    }
    ctx.Torrents.Cursor = saved_copy;
  }

  if (walked) {
    // 200 connections over 3 active downloads give 66 each. No active download, or a very small
    // share, gives 2. Without a walk there is no valid count, so the old share stays.
    const uint32_t share = active_downloads == 0 ? 2 : ctx.Settings.MaxConnect / active_downloads;
    ctx.TorrentConnShare = static_cast<uint16_t>(std::max<uint32_t>(share, 2));
  }

  // Does not wait: when the list is busy, its progress is simply one second older.
  if (ProgressListMutex.try_lock()) {
    for (const NetTorrentRec& n : ctx.Torrents.Items) {
      if (n.State != kStateDownloading && n.State != kStateSeeding) continue;
      for (ProgressRec& p : ProgressList)
        if (p.TorrentKey == n.Key) {
          p.ProgressPerMille = ProgressPerMille(n.FilesInfo);
          break;
        }
    }
    ProgressListMutex.unlock();
  }

  Core_PumpOutgoingConnects();
  // A connect the pump saw finish is handed to its peer now rather than a
  // second later: a peer added by hand gets our handshake at once.
  Peer_AttachCompletedConnects(ctx);
}

// Builds the network copy of the current list record, which the caller must have selected under
// the list lock. Without a current record nothing happens. Both cursors are left on the new pair.
void Peer_AddNetTorrent(NetContextRec& ctx) {
  TorrentRec* record = Torrents.Current();
  if (!record) return;
  const RecordIt r_it = Torrents.Cursor;
  const TorrentMetaRec& meta = record->Meta;

  NetTorrentRec& n = ctx.Torrents.Append();
  const CopyIt n_it = ctx.Torrents.Cursor;
  n.Key = meta.InfoHashHex;
  n.PieceLength = meta.PieceLength;
  n.TotalSize = meta.TotalLength;
  n.InfoHash = meta.InfoHash;
  n.State = record->State;
  n.Flags = record->Flags;
  n.Private = meta.Private;
  // A full copy: from here on each side keeps its own figures, and the per-second step carries the
  // changes across.
  n.FilesInfo = record->FilesInfo;
  n.PieceHashes.reserve(meta.Pieces.size());
  for (const PieceHashRec& h : meta.Pieces) n.PieceHashes.push_back(h.HashHex);
  n.SessionUp = 0;
  n.SessionDown = 0;

  for (const PeerCandidateRec& c : record->Swarm.PeerCandidates) {
    if (Peer_NamesOurselves(ctx, c.Ip, c.Port, c.PeerIdText)) continue;
    n.Peers.Append();
    // Initialising a peer may move either cursor, so both are set again for every candidate.
    Torrents.Cursor = r_it;
    ctx.Torrents.Cursor = n_it;
    Peer_InitFromTrackerPeer(ctx, c);
  }

  n.PieceFile = record->PieceFile;  // the copy opens its own handle
  // Cache size and the number of pieces in progress follow from the piece length, so that large
  // pieces do not multiply the memory in use.
  Peer_CacheLimitsFor(n.PieceLength, n.PieceCacheMax, n.MaxPiecesInProgress);
  // Equal from the start, so a copy created in the stopped state is not taken for one the network
  // side has just stopped.
  n.SteppedState = n.State;

  if (Torrent_IsActive(n.Flags)) {
    if (n.State == kStateDownloading && !record->SavedPieces.empty()) {
      n.RestorePending = 1;
      // The splice moves the pieces, leaving the record's list empty, so they cannot be restored
      // twice. The restore itself follows after the walk in Peer_SyncTorrents.
      n.SavedPartialPieces.splice(n.SavedPartialPieces.end(), record->SavedPieces);
    }
    if ((n.State == kStateDownloading || n.State == kStateSeeding) && !record->SavedPeers.empty()) {
      Torrents.Cursor = r_it;
      ctx.Torrents.Cursor = n_it;
      Trace(ctx, "SavePiece_RestoreSavedPeers");
      SavePiece_RestoreSavedPeers(ctx, *record);
    }
  }
  Torrents.Cursor = r_it;
  ctx.Torrents.Cursor = n_it;
}

// Disconnects the peers, stops the copy with its files closed and then erases it. An unknown key
// is ignored.
void Peer_RemoveNetTorrent(const std::string& key, NetContextRec& ctx) {
  const CopyIt n_it = FindCopy(ctx, key);
  if (n_it == ctx.Torrents.end()) return;
  NetTorrentRec& n = *n_it;
  ctx.Torrents.Cursor = n_it;
  DisconnectAll(ctx, n, false);

  const auto saved_record = Torrents.Cursor;
  const RecordIt r_it = FindRecord(key);
  // The record may already be gone; the stop then gets null and leaves out everything it would
  // write to the list side.
  TorrentRec* record = r_it == Torrents.Items.end() ? nullptr : &*r_it;
  if (record) Torrents.Cursor = r_it;
  ctx.Torrents.Cursor = n_it;
  StopTorrent(ctx, 1, 0, record);
  Torrents.Cursor = saved_record;

  // A cursor left on the erased element would dangle, so it goes to the end, where no copy is
  // current.
  if (ctx.Torrents.Cursor == n_it) ctx.Torrents.Cursor = ctx.Torrents.end();
  ctx.Torrents.Items.erase(n_it);
}

// --- the I/O pass and the timers ---------------------------------------------------

uint8_t Peer_RunIoRound(NetContextRec& ctx, uint8_t* buffer) {
  auto& table = ctx.Torrents;
  if (table.empty()) return 0;
  // Asked once per call, so all laps agree. A pause holds back only the download step; receiving
  // and sending go on.
  const bool paused = TransferEnv.PauseAll && TransferEnv.PauseAll() != 0;
  // The copies a lap can serve: no handler of the pass adds one or makes one
  // active (that is the per-second step's), so the laps walk these alone
  // instead of the whole table; each is checked again when its turn comes.
  std::vector<std::pair<int64_t, CopyIt>> served;
  // Counts every copy, also those not served, because IoRoundPos is a position in the whole table.
  int64_t index = 0;
  for (auto it = table.begin(); it != table.end(); ++it, ++index)
    if (it->State >= kStateDownloading && it->State <= kStatePaused && Torrent_IsActive(it->Flags))
      served.emplace_back(index, it);
  const int64_t last = static_cast<int64_t>(table.size()) - 1;
  uint8_t work = 0;
  for (int lap = 0; lap < kIoLaps; ++lap) {
    // A lap goes on after the copy handled last and walks to the end.
    if (IoRoundPos < 0 || IoRoundPos >= last) IoRoundPos = -1;
    // Usually a lap covers the whole table. If the last call ended at position 2 and two copies
    // were added since, the first lap starts at 3 and serves only those, and the following laps
    // start at 0 again.
    const int64_t from = IoRoundPos + 1;
    IoRoundPos = last;
    for (const auto& [at, it] : served) {
      if (at < from) continue;
      NetTorrentRec& n = *it;
      if (n.State < kStateDownloading || n.State > kStatePaused || !Torrent_IsActive(n.Flags)) continue;
      table.Cursor = it;
      if (n.State == kStateDownloading && !paused) {
        // A fast download gets one more step for every full MiB/s.
        const int64_t steps = 1 + std::max(n.PeakDownRate, 0) / kOneMiB;
        // A peak of 2.5 MiB/s gives three steps: the one every download gets and two for the full
        // MiB/s.
        for (int64_t k = 0; k < steps; ++k) {
          table.Cursor = it;
          Trace(ctx, "PeerDownload_Step");
          if (PeerDownload_Step(ctx) == 1) work = 1;
        }
      }
      table.Cursor = it;
      if (Peer_ReceiveOutgoing(ctx, buffer) == 1) work = 1;
      table.Cursor = it;
      const int64_t sent = PeerIO_SendRound(ctx);
      // Data still queued counts as work only if this round sent something. A copy whose
      // connections take nothing at the moment therefore does not keep the caller busy.
      if (sent > 0 && !work) {
        for (const PeerRec& p : n.Peers.Items)
          if (!p.SendQueue.empty()) {
            work = 1;
            break;
          }
      }
    }
  }
  return work;
}

void Peer_AdvanceTimers(int64_t elapsed, NetContextRec& ctx) {
  // A clock that was set back must not make the timers run backwards.
  if (elapsed < 0) elapsed = 0;
  const int64_t timeout = ctx.Settings.peer_Piece_TimeOut;
  const auto saved = ctx.Torrents.Cursor;
  for (auto it = ctx.Torrents.begin(); it != ctx.Torrents.end(); ++it) {
    NetTorrentRec& n = *it;
    ctx.Torrents.Cursor = it;
    const auto saved_peer = n.Peers.Cursor;

    for (auto p = n.Peers.begin(); p != n.Peers.end(); ++p) {
      if (p->Conn == 0) continue;
      // Held at the 16-bit limit; a wrap to 0 would make a long idle connection look fresh.
      p->IdleSeconds = static_cast<uint16_t>(std::min<int64_t>(p->IdleSeconds + elapsed, 65535));
      p->SilentSeconds = ClampToInt32(static_cast<int64_t>(p->SilentSeconds) + elapsed);
      n.Peers.Cursor = p;
      // An idle connection we opened is kept alive with a message, while one opened by the other
      // side is closed after twice that time.
      if (p->ConnKind == kConnOutgoing && p->IdleSeconds >= kKeepAliveIdle) {
        Peer_SendSimpleMessage(ctx, kSimpleKeepAlive);
      } else if (p->ConnKind == kConnIncoming && p->IdleSeconds >= kIncomingIdleLimit) {
        Peer_Disconnect(ctx);
      }
    }

    // Ages of the requests still in flight, per connection.
    std::unordered_map<uint64_t, std::pair<int64_t, int64_t>> ages;
    for (PieceInProgressRec& piece : n.PiecesInProgress) {
      for (size_t k = 0; k < piece.Blocks.size(); ++k) {
        const BlockRec& block = piece.Blocks[k];
        // Only a block that was really sent out and has not arrived has an age.
        if (block.Requester == 0 || block.Received != 0 || block.SentTime <= 0) continue;
        const int64_t age = static_cast<int64_t>(ctx.Now) - block.SentTime;
        // A request past the timeout is withdrawn and left out of the average, so it affects only
        // the blocks, not the peer's figure.
        if (age > timeout) {
          PeerDownload_CancelBlockRequest(ctx, piece, k);
        } else {
          auto& a = ages[block.Requester];
          a.first += age;
          a.second += 1;
        }
      }
    }
    for (PeerRec& p : n.Peers.Items) {
      if (p.Conn == 0 || p.Status != 1) continue;
      // Requester holds the connection number, which is what links blocks to peers. Ages of 4, 6
      // and 11 seconds give an average of 7; a peer without open requests keeps its last value.
      const auto a = ages.find(p.Conn);
      if (a != ages.end() && a->second.second > 0)
        p.AvgRequestAge = ClampToInt32(a->second.first / a->second.second);
    }

    n.Peers.Cursor = saved_peer;
    ctx.Torrents.Cursor = it;
    Trace(ctx, "PeerDownload_ExpireHashVotes");
    PeerDownload_ExpireHashVotes(ctx);
  }
  ctx.Torrents.Cursor = saved;
}

// --- limits -------------------------------------------------------------------------

void Peer_UpdateTorrentLimits(NetContextRec& ctx) {
  NetTorrentRec* n = ctx.Torrent();
  TorrentRec* record = Torrents.Current();
  // The two cursors are set separately. If they do not name the same torrent, nothing is changed,
  // or one torrent would get the limits of another.
  if (!n || !record || record->Meta.InfoHashHex != n->Key) return;
  n->DownLimit = record->Stats.DownLimit;
  n->UpLimit = record->Stats.UpLimit;

  // A global upload limit from 1 to 131071 decides; outside that range the torrent's own limit is
  // used.
  const int32_t limit = ctx.UpLimit >= 1 && ctx.UpLimit <= 131071 ? ctx.UpLimit : n->UpLimit;
  int32_t chunk = 16384;
  // A limit of 100000 gives slices of 8192 and one of 50000 gives 1024, so a low limit is spent in
  // small steps. No limit, or a higher one, keeps 16384.
  if (limit > 0 && limit <= 131071) chunk = limit >= 65536 ? 8192 : 1024;

  if (n->State == kStateDownloading) {
    // Small slices while downloading, so that our requests are not stuck
    // behind piece data on a slow link.
    const int32_t rate = n->DownRate;
    // At 200000 bytes a second the cap is 4096, and the smaller of cap and slice wins. A download
    // that has not started yet, with rate 0, gets 1024.
    const int32_t cap = rate <= 131072 ? 1024 : rate <= 262144 ? 4096 : rate <= 1048576 ? 8192 : 16384;
    chunk = std::min(chunk, cap);
  }
  n->SendChunk = chunk;
}

// The first row whose bound is not below the piece length applies, so the rows must stay in rising
// order. A length of 300000 falls in the 524288 row: 16 cached pieces and 50 in progress. Above
// the last row both limits are 1.
void Peer_CacheLimitsFor(int32_t piece_length, int32_t& cache_max, int32_t& max_in_progress) {
  struct Row {
    int64_t up_to;
    int32_t cache;
    int32_t in_progress;
  };
  static constexpr Row kRows[] = {
      {65536, 100, 180},      {131072, 64, 100},   {262144, 32, 70},   {524288, 16, 50},   {1048576, 8, 64},
      {4194304, 2, 16},       {8388608, 1, 8},     {16777216, 1, 4},   {33554432, 1, 2},
  };
  for (const Row& r : kRows)
    if (piece_length <= r.up_to) {
      cache_max = r.cache;
      max_in_progress = r.in_progress;
      return;
    }
  cache_max = 1;
  max_in_progress = 1;
}

// --- the end of the network thread ------------------------------------------------

void Net_SaveAndStopTorrents(NetContextRec& ctx) {
  // Runs through the copies at exit and brings each record up to date before its copy stops. A
  // copy without a record has nowhere to save to and is passed over.
  const auto saved_record = Torrents.Cursor;
  for (auto it = ctx.Torrents.begin(); it != ctx.Torrents.end(); ++it) {
    const RecordIt r_it = FindRecord(it->Key);
    if (r_it == Torrents.Items.end()) continue;
    Torrents.Cursor = r_it;
    ctx.Torrents.Cursor = it;
    CarryDiskFigures(*it, *r_it);
    Trace(ctx, "SavePiece_SaveBestPeers");
    // Must precede the stop, after which there are no peers left to choose from.
    SavePiece_SaveBestPeers(ctx, *r_it);
    Torrents.Cursor = r_it;
    ctx.Torrents.Cursor = it;
    // Files are closed, but the list side keeps its rows and rates; the bytes moved since the last
    // step are still added to the record.
    StopTorrent(ctx, 1, 1, &*r_it);
  }
  Torrents.Cursor = saved_record;
}

// Besides returning the copy, this makes it the current one. When the key is unknown it returns
// null and the cursor stays where it was.
NetTorrentRec* Net_FindTorrent(NetContextRec& ctx, const std::string& key) {
  const CopyIt it = FindCopy(ctx, key);
  if (it == ctx.Torrents.end()) return nullptr;
  ctx.Torrents.Cursor = it;
  return &*it;
}

}  // namespace vk
