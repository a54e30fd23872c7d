// The peer wire protocol: the bytes of the handshake and of every message we
// send, the per-peer send queue, and the receive side (handshake check,
// receive buffer, message loop and its handlers).
//
// Network thread only; every operation acts on the current peer of the
// current torrent (peer/Peer.h).
#pragma once
#include <array>
#include <cstdint>
#include <memory>

#include "peer/Peer.h"

namespace vk {

// A message in its own memory block; the send queue owns it once queued.
using WireBlock = std::unique_ptr<uint8_t[]>;
// A zero-filled block of n bytes; empty when memory is short.
WireBlock Wire_Alloc(int64_t n);

inline constexpr int32_t kHandshakeLength = 68;
inline constexpr uint32_t kMaxMessageLength = 0x3FFFF;  // 262143
inline constexpr int32_t kMaxBytesHeld = 0x3FFFF;
inline constexpr int32_t kMaxRxBuffer = 400000;
inline constexpr int32_t kMaxReceiveRead = 65536;
inline constexpr int32_t kMaxBlockLength = 16384;
inline constexpr int32_t kMaxRequestLength = 131072;
inline constexpr int32_t kMaxMessagesPerCall = 10000;
inline constexpr size_t kMaxSendQueue = 1000;
inline constexpr size_t kMaxCancelledRequests = 512;

// Message ids.
enum : uint8_t {
  kMsgChoke = 0,
  kMsgUnchoke = 1,
  kMsgInterested = 2,
  kMsgNotInterested = 3,
  kMsgHave = 4,
  kMsgBitfield = 5,
  kMsgRequest = 6,
  kMsgPiece = 7,
  kMsgCancel = 8,
  kMsgExtended = 20,
};
// Peer_SendSimpleMessage codes 0..3 are the ids above; 4 is the keep-alive.
inline constexpr int kSimpleKeepAlive = 4;

// --- send side ------------------------------------------------------------------

// Takes the block in every case: queues it (1) or frees it (0). A full queue
// (1000 messages) disconnects the peer. A cancel goes to the front, or, when
// its request has not left the queue yet, removes that request instead.
int Peer_QueueMessage(NetContextRec& ctx, WireBlock block, int32_t length);
void Peer_ClearSendQueue(NetContextRec& ctx);
// The 68-byte handshake of the current torrent.
WireBlock Peer_BuildHandshake(NetContextRec& ctx);
// The bitfield message; none when the torrent has no piece yet (size left
// as it was) or memory is short (size still set).
WireBlock Peer_BuildBitfield(NetContextRec& ctx, int32_t& size);
// 10 bytes holding the 9-byte have message.
WireBlock Peer_BuildHave(int32_t index);
WireBlock Peer_BuildRequest(int32_t index, int32_t begin, int32_t length);
void Peer_SendCancel(NetContextRec& ctx, int32_t index, int32_t begin, int32_t length);
// Queues a piece message with a copy of the data; nothing when the message
// would be 0 or less or 200000 bytes or more.
void Peer_SendPiece(NetContextRec& ctx, int32_t index, int32_t begin, int32_t length, const uint8_t* data);
// Codes 0 choke, 1 unchoke, 2 interested, 3 not interested, 4 keep-alive.
int Peer_SendSimpleMessage(NetContextRec& ctx, int code);

// --- send scheduling and rate limits ---------------------------------------------

// How many slices of piece data in a row were held back for control
// messages, over all peers.
extern int64_t PieceYieldCount;

// Results of PeerIO_SendChunk below 1.
inline constexpr int64_t kSendNone = 0;           // would block, or held back
inline constexpr int64_t kSendError = -1;         // other socket error, nothing changed
inline constexpr int64_t kSendDisconnected = -2;  // the peer was disconnected
inline constexpr int64_t kSendBudgetUsed = -3;    // the budget of this message is used up

// One send cycle over the current torrent's peers, from SendRoundStart on:
// bytes sent, or the negative code of the last peer flushed.
int64_t PeerIO_SendRound(NetContextRec& ctx);
// Flushes part of the current peer's queue: control messages first, then one
// slice of block data. The result of the last send made (0 for none).
int64_t PeerIO_FlushPeerQueue(NetContextRec& ctx);
// Sends up to n bytes of the head of the current peer's queue from
// HeadBytesSent on.
int64_t PeerIO_SendChunk(NetContextRec& ctx, plat::NetConn conn, int64_t n);
// Bytes of a message with this id that may go now: n, fewer, 0 (budget used
// up) or -1 (piece data held back for control messages).
int64_t PeerIO_ApplyRateLimit(NetContextRec& ctx, uint8_t id, int64_t n);
// direction 1: our requests (download), 0: our block data (upload).
int PeerIO_IsLocalPeerUnlimited(NetContextRec& ctx, int direction);
int PeerIO_NoControlMessagesPending(NetContextRec& ctx);
int PeerIO_MarkRequestSent(NetContextRec& ctx, const uint8_t* msg, int32_t length, plat::NetConn conn);
// 0 not blocked, 1 still blocked, 2 writable again.
int PeerIO_CheckSocketWritable(plat::NetConn conn, plat::NetEvent event, int outgoing, uint8_t send_blocked);
// Once a second: takes one second's limit off every used counter above 0.
int PeerIO_RefillRateBudgets(NetContextRec& ctx);

// --- receive side -----------------------------------------------------------------

struct HandshakeRec {
  std::array<uint8_t, 20> InfoHash{};
  std::array<uint8_t, 20> PeerId{};
  std::array<uint8_t, 8> Reserved{};
};

// Reads every connected outgoing peer of the current torrent, at most two
// receives of 65536 bytes each per peer into buffer. 1 when a message-loop
// call returned 1.
int Peer_ReceiveOutgoing(NetContextRec& ctx, uint8_t* buffer);
// 1 when data starts with a whole, valid handshake (split into out).
int Peer_ParseHandshake(const uint8_t* data, int64_t length, HandshakeRec& out);
// 1 while the first length bytes can still begin a valid handshake.
int Peer_HandshakePrefixOk(const uint8_t* data, int64_t length);
// A peer id as the program keeps it: its bytes up to the first zero byte.
std::string Peer_IdText(const std::array<uint8_t, 20>& id);
// Incoming side: our handshake, bitfield and extension handshake.
void Peer_SendHandshakeAndBitfield(NetContextRec& ctx);
// Appends data to the current peer's buffer and runs the message loop. 1
// when a request or piece message was dispatched.
int Peer_ProcessReceived(plat::NetConn conn, const uint8_t* data, int32_t length, NetContextRec& ctx);
int Peer_AppendReceived(NetContextRec& ctx, const uint8_t* data, int32_t length);
int32_t Peer_ResizeReceiveBuffer(NetContextRec& ctx, int32_t n);
void Peer_ConsumeReceived(NetContextRec& ctx, int32_t n);
void Peer_UpdateActiveFlag(NetContextRec& ctx);

// Handlers of a message at the front of the buffer with held bytes:
// 0 wait, 1 handled, -1 protocol error.
int Peer_OnHave(NetContextRec& ctx, const uint8_t* msg, int32_t held);
int Peer_OnBitfield(NetContextRec& ctx, const uint8_t* msg, int32_t held, int32_t length);
int Peer_OnRequest(NetContextRec& ctx, const uint8_t* msg, int32_t held);
int Peer_OnPiece(NetContextRec& ctx, const uint8_t* msg, int32_t held, int32_t length);
int Peer_OnCancel(NetContextRec& ctx, const uint8_t* msg, int32_t held);

}  // namespace vk
