// The extension protocol (BEP 10), used only to agree on the id of peer
// exchange and to learn the peer's listen port and client name.
//
// Network thread only. The functions take the fields of the peer they read
// or set and hand back the bytes to send; queueing and the choice of the
// current peer stay with the message loop. The templates need of a peer
// record: Reserved (8 bytes), UtPexId, Port, ClientText.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace vk {

inline constexpr uint8_t kWireExtended = 20;    // wire id of every extended message
inline constexpr uint8_t kExtHandshakeId = 0;
inline constexpr uint8_t kExtUtPexId = 1;       // the id we announce for ut_pex
inline constexpr int32_t kExtMaxDepth = 20;     // deeper containers are not entered
inline constexpr char kExtClientText[] = "Vorlik 1.4.4 (x64)";
// "reqq": how many requests a peer may keep outstanding with us. Without it
// some clients keep ten seconds' worth outstanding, and at a few MB/s that
// is more than the send queue (1000 messages) holds. Half of the queue, so
// that haves and the rest still fit beside the replies.
inline constexpr int32_t kExtRequestQueue = 500;

// What one received extension handshake gives.
struct ExtHandshakeRec {
  std::string ClientText;  // "v", UTF-8; empty when absent
  uint16_t Port = 0;       // low 16 bits of "p"; 0 when absent
  uint8_t UtPexId = 0;     // low 8 bits of "ut_pex" inside "m"; 0 when absent
};

// Reserved byte 5, bit 0x10 of a BitTorrent handshake.
inline bool ExProto_PeerSupports(const uint8_t* reserved) { return reserved && (reserved[5] & 0x10) != 0; }

// Our extension handshake, whole message with its length prefix, in a block
// of its own. Null (length 0) when memory is short.
std::unique_ptr<uint8_t[]> ExProto_BuildHandshake(uint16_t listen_port, int32_t& length);

// One received message, as the message loop holds it.
struct ExtMessageRec {
  uint8_t ExtId = 0;
  const uint8_t* Payload = nullptr;  // the bencoded part after the extended id
  int64_t PayloadLength = 0;
};
// msg starts at the length prefix; available bytes are held from there;
// msg_length is the prefix's value. 0 while the message is incomplete, -1
// when it is too short to carry an extended id (protocol error), else 1.
int ExProto_ReadMessage(const uint8_t* msg, int64_t available, int64_t msg_length, ExtMessageRec& out);

// Walks one level of bencoded data in buf[0, length). No byte outside it is
// read: the string and integer readers get end = length, so buf must hold
// length + 1 bytes (ExProto_PadPayload makes such a copy).
void ExProto_WalkBencode(int32_t depth, const std::string& container_key, const uint8_t* buf, int64_t length,
                         ExtHandshakeRec& rec, int64_t& pos, uint8_t& err);
// Stores a recognised key. value_int is null for a text value. Returns 1.
int ExProto_ApplyKey(const std::string& key, const std::string& container_key, const std::string& value_text,
                     const int64_t* value_int, ExtHandshakeRec& rec);
// A copy of a peer's payload with one zero byte after it, so that the
// readers' look at index length stays in our memory. Null when memory is short.
std::unique_ptr<uint8_t[]> ExProto_PadPayload(const uint8_t* payload, int64_t length);
// Reads a handshake payload into rec. 1 when it can be applied, 0 when it is
// malformed (rec then holds nothing of it).
int ExProto_ParseHandshake(const uint8_t* payload, int64_t length, ExtHandshakeRec& rec);

// --- glue for the peer record ------------------------------------------------

// Applies a parsed handshake to a peer.
template <class PeerT>
void ExProto_ApplyHandshake(PeerT& peer, const ExtHandshakeRec& rec) {
  peer.UtPexId = rec.UtPexId;  // also 0: a later handshake can switch peer exchange off
  if (rec.Port != 0) peer.Port = rec.Port;
  if (!rec.ClientText.empty() && rec.ClientText != peer.ClientText) peer.ClientText = rec.ClientText;
}

// Reads a peer's extension handshake and applies it; a malformed one is
// ignored and the connection stays. Returns 0.
template <class PeerT>
int ExProto_OnHandshake(PeerT& peer, const uint8_t* payload, int64_t length) {
  ExtHandshakeRec rec;
  if (ExProto_ParseHandshake(payload, length, rec)) ExProto_ApplyHandshake(peer, rec);
  return 0;
}

// Queues our handshake to a peer that speaks the extension protocol:
// queue(std::unique_ptr<uint8_t[]> block, int32_t length) owns the block.
// Returns 0.
template <class PeerT, class QueueFn>
int ExProto_SendHandshake(const PeerT& peer, uint16_t listen_port, QueueFn&& queue) {
  if (!ExProto_PeerSupports(&peer.Reserved[0])) return 0;
  int32_t length = 0;
  std::unique_ptr<uint8_t[]> block = ExProto_BuildHandshake(listen_port, length);
  if (block) queue(std::move(block), length);
  return 0;
}

// Wire id 20 of the message loop: 0 wait, 1 handled, -1 protocol error.
// Extended id 0 is our handshake reader, 1 goes to
// on_pex(const uint8_t* payload, int64_t length) (Pex_OnMessage for the
// current torrent), other ids are consumed without effect.
template <class PeerT, class PexFn>
int ExProto_OnMessage(PeerT& peer, const uint8_t* msg, int64_t available, int64_t msg_length, PexFn&& on_pex) {
  ExtMessageRec m;
  const int r = ExProto_ReadMessage(msg, available, msg_length, m);
  if (r != 1) return r;
  if (m.ExtId == kExtHandshakeId) ExProto_OnHandshake(peer, m.Payload, m.PayloadLength);
  else if (m.ExtId == kExtUtPexId) on_pex(m.Payload, m.PayloadLength);
  return 1;
}

}  // namespace vk
