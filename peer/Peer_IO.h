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
int Peer_QueueMessage(NetCtxRec& ctx, WireBlock block, int32_t length);
void Peer_ClearSendQueue(NetCtxRec& ctx);
// The 68-byte handshake of the current torrent.
WireBlock Peer_BuildHandshake(NetCtxRec& ctx);
// The bitfield message; none when the torrent has no piece yet (size left
// as it was) or memory is short (size still set).
WireBlock Peer_BuildBitfield(NetCtxRec& ctx, int32_t& size);
// 10 bytes holding the 9-byte have message.
WireBlock Peer_BuildHave(int32_t index);
WireBlock Peer_BuildRequest(int32_t index, int32_t begin, int32_t length);
void Peer_SendCancel(NetCtxRec& ctx, int32_t index, int32_t begin, int32_t length);
// Queues a piece message with a copy of the data; nothing when the message
// would be 0 or less or 200000 bytes or more.
void Peer_SendPiece(NetCtxRec& ctx, int32_t index, int32_t begin, int32_t length, const uint8_t* data);
// Codes 0 choke, 1 unchoke, 2 interested, 3 not interested, 4 keep-alive.
int Peer_SendSimpleMessage(NetCtxRec& ctx, int code);

// --- receive side -----------------------------------------------------------------

struct HandshakeRec {
  std::array<uint8_t, 20> InfoHash{};
  std::array<uint8_t, 20> PeerId{};
  std::array<uint8_t, 8> Reserved{};
};

// Reads every connected outgoing peer of the current torrent, at most two
// receives of 65536 bytes each per peer into buffer. 1 when a message-loop
// call returned 1.
int Peer_ReceiveOutgoing(NetCtxRec& ctx, uint8_t* buffer);
// 1 when data starts with a whole, valid handshake (split into out).
int Peer_ParseHandshake(const uint8_t* data, int64_t length, HandshakeRec& out);
// 1 while the first length bytes can still begin a valid handshake.
int Peer_HandshakePrefixOk(const uint8_t* data, int64_t length);
// A peer id as the program keeps it: its bytes up to the first zero byte.
std::string Peer_IdText(const std::array<uint8_t, 20>& id);
// Incoming side: our handshake, bitfield and extension handshake.
void Peer_SendHandshakeAndBitfield(NetCtxRec& ctx);
// Appends data to the current peer's buffer and runs the message loop. 1
// when a request or piece message was dispatched.
int Peer_ProcessReceived(plat::NetConn conn, const uint8_t* data, int32_t length, NetCtxRec& ctx);
int Peer_AppendReceived(NetCtxRec& ctx, const uint8_t* data, int32_t length);
int32_t Peer_ResizeReceiveBuffer(NetCtxRec& ctx, int32_t n);
void Peer_ConsumeReceived(NetCtxRec& ctx, int32_t n);
void Peer_UpdateActiveFlag(NetCtxRec& ctx);

// Handlers of a message at the front of the buffer with held bytes:
// 0 wait, 1 handled, -1 protocol error.
int Peer_OnHave(NetCtxRec& ctx, const uint8_t* msg, int32_t held);
int Peer_OnBitfield(NetCtxRec& ctx, const uint8_t* msg, int32_t held, int32_t length);
int Peer_OnRequest(NetCtxRec& ctx, const uint8_t* msg, int32_t held);
int Peer_OnPiece(NetCtxRec& ctx, const uint8_t* msg, int32_t held, int32_t length);
int Peer_OnCancel(NetCtxRec& ctx, const uint8_t* msg, int32_t held);

}  // namespace vk
