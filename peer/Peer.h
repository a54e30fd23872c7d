// Peer records and connections: peers coming into a torrent's list, the
// outgoing-connect decision with its back-off, attaching finished connects,
// incoming connections on the listen port, and the one disconnect routine.
//
// Everything runs on the network thread and acts on the current torrent of
// NetContextRec::Torrents and the current peer of its Peers list; callers select
// both first.
#pragma once
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "core/Structures.h"
#include "peer/BlockPeer.h"
#include "platform/net.h"

namespace vk {

// The calls into the transfer engine, the extension protocol and the window
// side. App_Init wires the real ones as they come; tests put fakes in. An
// empty hook does the least that keeps the protocol sound (stated beside it).
struct PeerEnvRec {
  // --- extension protocol -------------------------------------------------
  // Queues our extension handshake when the peer's reserved byte 5 has 0x10.
  // Empty: nothing is sent.
  std::function<void(NetContextRec& ctx)> ExProto_SendHandshake;
  // An extended message at its length field: 0 wait, 1 handled. Empty: the
  // message is read past once whole.
  std::function<int(NetContextRec& ctx, const uint8_t* msg, int32_t held, int32_t length)> ExProto_OnMessage;

  // --- transfer engine ----------------------------------------------------
  // The peer became interested. Empty: nothing.
  std::function<void(NetContextRec& ctx)> PeerUpload_OnPeerInterested;
  // After a good bitfield from an incoming peer of a downloading torrent.
  // Empty: interested is sent when the peer has a piece we lack.
  std::function<void(NetContextRec& ctx)> PeerDownload_SendInterestedIfNeeded;
  // A verified block of our data for an upload; empty result = none.
  // Empty hook: nothing is read.
  std::function<std::unique_ptr<uint8_t[]>(NetContextRec& ctx, int32_t index, int32_t begin, int32_t length)>
      Peer_ReadPiece;
  // 1 when the hash vote takes the block. Empty: 0.
  std::function<int(NetContextRec& ctx, int32_t index, int32_t begin, const uint8_t* data, int32_t length)>
      PeerDownload_OnHashVoteBlock;
  // 1 when the endgame accepts the block from conn. Empty: 0.
  std::function<int(NetContextRec& ctx, PieceInProgressRec& piece, BlockRec& block, plat::NetConn conn)>
      Endgame_OnBlockReceived;
  // A block of the piece arrived; checks for completeness and the hash.
  // Empty: nothing.
  std::function<void(NetContextRec& ctx, PieceInProgressRec& piece)> Peer_VerifyCompletedPiece;
  // Removes the current peer from every hash vote of the torrent. Empty: nothing.
  std::function<void(NetContextRec& ctx)> HashVote_RemovePeer;
  // The current torrent's limits from its list record. Empty: nothing.
  std::function<void(NetContextRec& ctx)> Peer_UpdateTorrentLimits;

  // --- window side and the rest of the program -----------------------------
  // The pause for all torrents. Empty: TorrentEnv.PauseAll.
  std::function<int8_t()> PauseAll;
  std::function<void(uint8_t status)> SetPortStatus;
  // Modal input box with the answer pre-filled; false on Cancel.
  std::function<bool(const std::string& title, const std::string& prompt, std::string& answer)> InputBox;
  // A whole number from lo to hi inclusive. Empty: the module's generator.
  std::function<int32_t(int32_t lo, int32_t hi)> Random;

  // --- sockets ----------------------------------------------------------------
  // The plain send of a peer connection: bytes taken, or -1 with err set.
  // Empty: plat::Conn_Send and plat::Net_LastError.
  std::function<int64_t(plat::NetConn conn, const uint8_t* data, int64_t n, plat::NetError& err)> Conn_Send;
};

extern PeerEnvRec PeerEnv;

// A whole number from lo to hi inclusive, uniform (PeerEnv.Random when set);
// lo when hi <= lo. Every random choice of the network thread uses it.
int32_t Peer_Random(int32_t lo, int32_t hi);

inline constexpr int32_t kPeerRxInitial = 128;
inline constexpr int32_t kPeerMaxConnectQueue = 1000;
inline constexpr int32_t kPeerReconnectDelay = 20;
// Seconds of the network thread's clock a listen-server connection has, from
// its accept, to deliver its whole handshake; silent ones get no more.
inline constexpr int32_t kPendingIncomingSeconds = 20;
// Listen-server connections holding part of a handshake at most; one more
// closes the longest-waiting of them. A whole handshake needs no room.
inline constexpr size_t kPendingIncomingMax = 256;

// --- peer records ------------------------------------------------------------

// Fills the just-appended current peer from a tracker candidate of the
// current torrent. The caller holds TorrentListMutex.
void Peer_InitFromTrackerPeer(NetContextRec& ctx, const PeerCandidateRec& candidate);
// Appends a peer for a bare address while the list is below [Peer] MaxPeer;
// the new peer becomes current. 1 added, 0 not.
int Peer_AddByIp(NetContextRec& ctx, int32_t ip);
// Turns the torrent's user-added peers into peers and connect requests near
// the front of the queue, then empties the list. TorrentListMutex held.
void Peer_AddManualPeers(NetContextRec& ctx, TorrentRec& record);

// --- outgoing connects -----------------------------------------------------

// Asks the connect pump for a connection to the current peer. 1 held back by
// the LAN rules, else 0. count (when given) gets the torrent's queued and
// finished connects.
int Peer_QueueConnect(NetContextRec& ctx, int32_t* count = nullptr);
// Back-off test of the current, unconnected peer; may give it up.
int Peer_CheckConnectDue(NetContextRec& ctx);
// 1 when Peer_QueueConnect could queue a connect for some unconnected peer
// of the current torrent now: room for it, an allowed address, back-off
// over, no connect to it under way. Gives up peers as Peer_CheckConnectDue
// does; the peer cursor stays.
int Peer_HasConnectCandidate(NetContextRec& ctx);
// Hands every finished connect of ConnectedList to its peer.
void Peer_AttachCompletedConnects(NetContextRec& ctx);

// --- ourselves ---------------------------------------------------------------------

// Whether ip:port is known to be the client itself (NetContextRec::SelfAddresses).
bool Peer_IsSelfAddress(const NetContextRec& ctx, int32_t ip, uint16_t port);
// Whether a candidate (a tracker's or a peer's) names the client itself: its
// address is known to be ourselves, or it carries our own peer id (then its
// address is kept as ourselves).
bool Peer_NamesOurselves(NetContextRec& ctx, int32_t ip, uint16_t port, const std::string& peer_id_text);
// ip:port is the client itself: kept for the run, and every peer record of
// it, in every torrent, is closed and marked (kPeerSelf), never to be
// connected again; no failed connect, no ban. The cursors stay.
void Peer_MarkSelf(NetContextRec& ctx, int32_t ip, uint16_t port);

// --- disconnecting -----------------------------------------------------------

// Closes and resets the current peer; safe on a peer that is not connected.
void Peer_Disconnect(NetContextRec& ctx);
// Frees every block conn was asked for and has not delivered. Mode 0 also
// cancels them with the current peer and discards what conn delivered;
// mode 1 queues nothing and keeps delivered blocks.
void Peer_ReleaseBlockRequests(NetContextRec& ctx, plat::NetConn conn, int mode);

// Drops the current torrent's silent peers, the most silent ones when it has
// [Lan] MaxPeer connections or more, and while the LanOptimization rules hold
// back the download, peers that do not feed us. force 1: the download side
// wants room for a new connection.
void Peer_PruneConnections(NetContextRec& ctx, int force);

// --- incoming connections ------------------------------------------------------

// (Re)opens the listen server on the Port setting, asking the user for
// another port while it is taken; Port then holds the port opened.
void Net_OpenListenPort();
// The same for a given port, touching no setting: the port opened, or 0
// when the user gave up (no listen server, port status 3). The caller holds
// no lock: the question may stay open for as long as the user takes.
uint16_t Net_ReopenListenServer(uint16_t port);
// The listen server accepted a connection: it waits for its handshake from now.
void Peer_OnServerConnect(NetContextRec& ctx, plat::NetConn conn);
// Data of a listen-server connection.
void Peer_OnServerData(plat::NetConn conn, const uint8_t* data, int64_t length, NetContextRec& ctx);
int Peer_CanAcceptIncoming(NetContextRec& ctx);
// A whole handshake (and what followed it) of a new connection: accepts it
// as a peer of the torrent it names, or closes it.
void Peer_AcceptIncoming(plat::NetConn conn, const uint8_t* data, int64_t length, NetContextRec& ctx);
// The listen server closed a connection.
void Peer_OnServerDisconnect(NetContextRec& ctx, plat::NetConn conn);
// Closes listen-server connections that have not completed their handshake
// in time. Run once a second.
void Peer_ExpirePendingIncoming(NetContextRec& ctx);
// Disconnects every outgoing peer of the current torrent whose socket event
// reports a close.
void Peer_DisconnectClosedOutgoing(NetContextRec& ctx);
// Sets or clears the local-range mark of the current peer.
void Peer_UpdateLocalFlag(NetContextRec& ctx);

// Socket event polls of a connection: 1 when FD_CLOSE is reported / 2 when
// FD_WRITE is, 1 other events, 0 nothing or failure.
int Net_PollCloseEvent(plat::NetConn conn, plat::NetEvent event);
int Net_PollWriteEvent(plat::NetConn conn, plat::NetEvent event);
// The host name of a dotted address, or "". Blocks.
std::string Net_ReverseLookup(const std::string& ip_text);

}  // namespace vk
