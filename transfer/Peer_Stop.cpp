// Stopping, restarting and completing one network copy.
#include <new>

#include "core/Core.h"
#include "peer/Peer.h"
#include "platform/net.h"
#include "transfer/Peer_Torrent.h"
#include "transfer/SavePiece.h"

namespace vk {

namespace {

void CloseConnectRecord(uint64_t conn, uint64_t event) {
  if (event) plat::NetEvent_Close(event);
  if (conn) plat::Conn_Close(conn);
}

// Drops the torrent's queued requests and finished connects; with
// connecting, also the sockets still connecting.
void DropPendingConnects(const std::string& key, bool connecting) {
  auto& requests = NetShared.ConnectRequestList;
  for (auto it = requests.begin(); it != requests.end();) {
    if (it->TorrentKey != key) {
      ++it;
      continue;
    }
    CloseConnectRecord(0, it->SocketEvent);
    it = requests.erase(it);
  }
  auto& done = NetShared.ConnectedList;
  for (auto it = done.begin(); it != done.end();) {
    if (it->TorrentKey != key) {
      ++it;
      continue;
    }
    CloseConnectRecord(it->Conn, it->SocketEvent);
    it = done.erase(it);
  }
  if (!connecting) return;
  auto& open = NetShared.ConnectingList;
  for (auto it = open.begin(); it != open.end();) {
    if (it->TorrentKey != key) {
      ++it;
      continue;
    }
    CloseConnectRecord(it->Conn, it->SocketEvent);
    it = open.erase(it);
  }
}

void HandOverDataFiles(NetContextRec& ctx, NetTorrentRec& t) {
  for (FileRec& f : t.FilesInfo.Map.Files) {
    Net_HandOverFile(ctx, f.FileHandle);
    f.OpenForWrite = 0;
  }
}

void DisconnectAll(NetContextRec& ctx, NetTorrentRec& t) {
  for (auto it = t.Peers.begin(); it != t.Peers.end(); ++it) {
    t.Peers.Cursor = it;
    Peer_Disconnect(ctx);
  }
  t.Peers.Clear();
  t.ConnectedPeers = 0;
}

// What the peers moved since the last statistics step, and the last
// published second that the announce counters have not taken yet, go to
// the list record before the peers are dropped.
void FlushLastSecond(NetTorrentRec& t, TorrentRec& record) {
  int64_t down = 0, up = 0;
  for (PeerRec& p : t.Peers.Items) {
    // As in the statistics step: only an active peer's bytes count.
    if (p.Status == 1) {
      down += p.DownBytesSec;
      up += p.UpBytesSec;
    }
    p.DownBytesSec = 0;
    p.UpBytesSec = 0;
  }
  record.Stats.Downloaded += down;
  record.Stats.Uploaded += up;
  record.Swarm.AnnounceDownloaded += t.SessionDown + down;
  record.Swarm.AnnounceUploaded += t.SessionUp + up;
  t.SessionDown = 0;
  t.SessionUp = 0;
}

}  // namespace

void Net_HandOverFile(NetContextRec& ctx, FileSlot& slot) {
  if (!slot.is_open()) {
    slot.close();
    return;
  }
  try {
    ctx.FilesToClose.push_back(std::move(slot));
  } catch (const std::bad_alloc&) {
    slot.close();
  }
  slot = FileSlot{};
}

void Peer_StopTorrent(NetContextRec& ctx, uint8_t close_files, uint8_t keep_list_side, TorrentRec* record) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t) return;
  if (record) FlushLastSecond(*t, *record);
  t->OutstandingRequests = 0;
  t->Endgame = 0;

  DisconnectAll(ctx, *t);
  t->PieceCache.clear();
  t->HashVotes.clear();
  DropPendingConnects(t->Key, true);

  if (close_files) {
    HandOverDataFiles(ctx, *t);
    Net_HandOverFile(ctx, t->PieceFile.File);
    t->PiecesInProgress.clear();
  }
  if (!record || keep_list_side) return;
  // Every peer is gone, and the pieces kept for the save run are not shown
  // for a torrent that does not download.
  record->Swarm.PeerRows.clear();
  record->PieceRows.clear();
  record->Stats.Eta = -1;
  record->DownRate = 0;
  record->UpRate = 0;
  record->Stats.DownSpeed = 0;
  record->Stats.UpSpeed = 0;
  record->Stats.SeedsActive = 0;
  record->Stats.PeersActive = 0;
}

void Peer_RestartTorrentSession(NetContextRec& ctx, TorrentRec& record) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t) return;
  t->SavedPartialPieces.clear();
  // A save still asked for belongs to the session that ended.
  t->SaveFlags &= static_cast<uint8_t>(~1u);
  Peer_StopTorrent(ctx, 0, 0, &record);
  t->OutstandingRequests = 0;
  t->UpUsed = 0;
  t->DownUsed = 0;
  if (!record.SavedPieces.empty()) {
    t->RestorePending = 1;
    t->SavedPartialPieces.splice(t->SavedPartialPieces.end(), record.SavedPieces);
  }
  if (!record.SavedPeers.empty()) SavePiece_RestoreSavedPeers(ctx, record);
}

void Peer_OnTorrentCompleted(NetContextRec& ctx, TorrentRec& record) {
  NetTorrentRec* t = ctx.Torrent();
  if (!t) return;
  const auto saved = t->Peers.Cursor;
  for (auto it = t->Peers.begin(); it != t->Peers.end(); ++it) {
    if (it->AmInterested && it->Conn && it->Status == 1 && !it->PeerInterested) {
      t->Peers.Cursor = it;
      Peer_Disconnect(ctx);
    }
  }
  t->Peers.Cursor = saved;
  for (PeerRec& p : t->Peers.Items) {
    p.AmInterested = 0;
    // The pieces they were asked for are dropped below.
    p.Outstanding = 0;
  }

  DropPendingConnects(t->Key, false);
  t->PiecesInProgress.clear();
  t->OutstandingRequests = 0;
  t->HashVotes.clear();
  HandOverDataFiles(ctx, *t);
  record.Stats.Eta = -1;
  t->Endgame = 0;
}

}  // namespace vk
