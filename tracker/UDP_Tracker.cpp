/*
 * Carries one UDP announce through two exchanges, one step per call. The slot's state picks the
 * step: a connect datagram goes out, its reply yields the connection id, the announce is sent with
 * that id, and the announce reply fills slot.Reply. Each successful send stamps StateTime and
 * empties the receive buffer, because UdpTracker_Receive appends to that buffer and measures its
 * time-out from that stamp. The transaction id drawn for the connect also serves the announce.
 * Failures leave a text in slot.Message, and most also set an end state.
 */
#include "tracker/UDP_Tracker.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "platform/net.h"
#include "platform/text.h"
#include "tracker/Tracker_IO.h"

namespace vk {

std::function<int32_t()> UdpTracker_DrawTxId;

namespace {

constexpr uint64_t kProtocolId = 0x41727101980ull;
constexpr uint32_t kActionConnect = 0, kActionAnnounce = 1, kActionError = 3;

// Writes the low bytes of v with the most significant first and drops anything above them.
// PutBE(p, 6881, 2), for instance, stores 0x1A, 0xE1.
void PutBE(uint8_t* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

uint32_t GetBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Transaction ids go out in the machine's order (little-endian) and come
// back unchanged, so both directions use this one order.
void PutLE32(uint8_t* p, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}
int32_t GetLE32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
                              (uint32_t{p[3]} << 24));
}

int32_t DrawTxId() {
  if (UdpTracker_DrawTxId) return UdpTracker_DrawTxId();
  // Seeded once, on the first draw; later calls continue the same sequence, so two connects in
  // quick succession do not restart it.
  static std::mt19937 gen(static_cast<uint32_t>(std::random_device{}()) ^
                          static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  return std::uniform_int_distribution<int32_t>(0, 2147483647)(gen);
}

// Maps the slot's event to the number used in the datagram; an event outside the three named ones
// goes out as 0, a regular announce.
uint32_t WireEvent(uint8_t event) {
  switch (event) {
    case kEventCompleted: return 1;
    case kEventStarted: return 2;
    case kEventStopped: return 3;
    default: return 0;
  }
}

// Resetting RxUsed is what makes the next datagram land at the start of the buffer. The minimum
// keeps the fill inside a buffer shorter than n.
void ZeroHead(TrackerSlotRec& slot, size_t n) {
  std::fill(slot.RxBuffer.begin(), slot.RxBuffer.begin() + std::min(n, slot.RxBuffer.size()), 0);
  slot.RxUsed = 0;
}

}  // namespace

void UdpTracker_BuildConnect(const TrackerSlotRec& slot, uint8_t out[16]) {
  PutBE(out, kProtocolId, 8);
  PutBE(out + 8, kActionConnect, 4);
  PutLE32(out + 12, slot.UdpTxId);
}

void UdpTracker_BuildAnnounce(const TrackerSlotRec& slot, uint8_t out[98]) {
  const AnnounceRequestRec& r = slot.Request;
  // The connection id is copied as the raw bytes that arrived and is never read as a number, so
  // the tracker gets it back unchanged on a machine of either byte order.
  std::memcpy(out, &slot.UdpConnectionId, 8);
  PutBE(out + 8, kActionAnnounce, 4);
  // Equal to UdpTxId here, since the step moves on to the announce only when the connect reply
  // repeated that id.
  PutLE32(out + 12, slot.UdpReplyTxId);
  std::memcpy(out + 16, r.InfoHash.data(), 20);
  std::memcpy(out + 36, NetShared.OwnPeerId.data(), 20);
  PutBE(out + 56, static_cast<uint64_t>(r.Downloaded), 8);
  PutBE(out + 64, static_cast<uint64_t>(r.Left), 8);
  PutBE(out + 72, static_cast<uint64_t>(r.Uploaded), 8);
  PutBE(out + 80, WireEvent(r.Event), 4);
  PutBE(out + 84, 0, 4);  // the tracker takes the sender's address
  PutBE(out + 88, static_cast<uint32_t>(NetShared.TrackerKey), 4);
  PutBE(out + 92, r.NumWant, 4);
  PutBE(out + 96, r.Port, 2);
}

void UdpTracker_Step(TrackerSlotRec& slot, int32_t now) {
  switch (slot.State) {
    case kSlotConnect:
      UdpTracker_SendConnect(slot, now);
      break;
    case kSlotUdpConnectReply:
      if (UdpTracker_Receive(slot, 16, now)) {
        const uint8_t* b = slot.RxBuffer.data();
        // Copied without byte swapping, which is enough because the value is only compared with 0,
        // the connect action.
        std::memcpy(&slot.UdpAction, b, 4);
        slot.UdpReplyTxId = GetLE32(b + 4);
        std::memcpy(&slot.UdpConnectionId, b + 8, 8);
        if (slot.UdpReplyTxId == slot.UdpTxId && slot.UdpAction == 0) {
          slot.State = kSlotSend;
        } else {
          slot.Message = UdpTracker_GetErrorText(b, slot.RxUsed, slot.UdpTxId);
          slot.State = kSlotUnreachable;
        }
        // Must come after the error text is built, because b points into this buffer.
        ZeroHead(slot, 64);
      }
      break;
    case kSlotSend:
      // The result can be ignored: after a failed send the state is still kSlotSend, so the next
      // step sends the announce again.
      UdpTracker_SendAnnounce(slot, now);
      // A "stopped" announce awaits no reply, sent or not.
      if (slot.Request.Event == kEventStopped) slot.State = kSlotDone;
      break;
    case kSlotReceive:
      if (slot.Request.Event == kEventStopped) slot.State = kSlotDone;
      else UdpTracker_ReceiveAnnounce(slot, now);
      break;
    default:
      break;
  }
}

// Each attempt draws a fresh id, so a late reply to an earlier connect does not match.
void UdpTracker_SendConnect(TrackerSlotRec& slot, int32_t now) {
  slot.UdpTxId = DrawTxId();
  uint8_t out[16];
  UdpTracker_BuildConnect(slot, out);
  // A send counts only when all 16 bytes were taken and the socket then reports no pending error.
  if (plat::Conn_Send(slot.Conn, out, sizeof out) == static_cast<int64_t>(sizeof out)) {
    const std::string text = Net_GetSocketErrorText(slot.Conn, nullptr, 0);
    if (text.empty()) {
      slot.State = kSlotUdpConnectReply;
      slot.StateTime = now;
      ZeroHead(slot, 64);
    } else {
      slot.Message = text;
      slot.State = kSlotUnreachable;
    }
  } else {
    slot.Message = kMsgUdpSendFailed;
    slot.State = kSlotUnreachable;
  }
}

int UdpTracker_SendAnnounce(TrackerSlotRec& slot, int32_t now) {
  uint8_t out[98];
  UdpTracker_BuildAnnounce(slot, out);
  if (plat::Conn_Send(slot.Conn, out, sizeof out) == static_cast<int64_t>(sizeof out)) {
    const std::string text = Net_GetSocketErrorText(slot.Conn, nullptr, 0);
    if (text.empty()) {
      slot.State = kSlotReceive;
      slot.StateTime = now;
      ZeroHead(slot, slot.RxBuffer.size());
      return 0;
    }
    slot.Message = text;
    return 1;
  }
  slot.Message = kMsgUdpSendFailed;
  return 1;
}

// Returns 1 when enough bytes have been collected. A 0 means either that the wait goes on or that
// it has failed, in which case State is already kSlotError.
int UdpTracker_Receive(TrackerSlotRec& slot, int32_t expected, int32_t now) {
  slot.RxSize = static_cast<int32_t>(slot.RxBuffer.size());
  int socket_error = 0;
  if (plat::Conn_Readable(slot.Conn, 0)) {
    uint8_t datagram[kUdpMaxDatagram];
    const int64_t got = plat::Conn_Receive(slot.Conn, datagram, sizeof datagram);
    if (got >= 0) {
      // Short datagrams add up until the expected size is there.
      const int64_t room = std::max<int64_t>(0, int64_t{slot.RxSize} - slot.RxUsed);
      // Bytes beyond the room left in the buffer are dropped; with a full buffer take is 0 and
      // RxUsed stays put.
      const int64_t take = std::min(got, room);
      if (take > 0) std::memcpy(slot.RxBuffer.data() + slot.RxUsed, datagram, static_cast<size_t>(take));
      slot.RxUsed += static_cast<int32_t>(take);
      return slot.RxUsed >= expected ? 1 : 0;
    }
    // A datagram too long for the buffer is lost (Other); a reset is an error.
    if (plat::Net_LastError() == plat::NetError::ConnectionLost) socket_error = plat::Net_LastErrorCode();
  }
  if (slot.RxUsed >= expected) return 1;
  std::string text;
  if (socket_error != 0) text = plat::Net_ErrorText(socket_error);
  else text = Net_GetSocketErrorText(slot.Conn, &socket_error, 1);
  // A socket error ends the wait only while nothing has arrived; after a partial reply the
  // time-out decides.
  if (socket_error != 0 && !text.empty() && slot.RxUsed == 0) {
    slot.Message = text;
    slot.State = kSlotError;
  }
  // With a limit of 16, an age of 16 seconds still waits and 17 fails. This text replaces a socket
  // error text set just above.
  if (now - slot.StateTime > kUdpReplySeconds) {
    slot.Message = kMsgUdpNoReply;
    slot.State = kSlotError;
  }
  return 0;
}

void UdpTracker_ReceiveAnnounce(TrackerSlotRec& slot, int32_t now) {
  if (!UdpTracker_Receive(slot, 20, now)) return;
  const uint8_t* header = slot.RxBuffer.data();
  // Both the id and the action must match before the counts and peers are read as such.
  if (GetLE32(header + 4) == slot.UdpReplyTxId && GetBE32(header) == kActionAnnounce) {
    UdpTracker_ParseAnnounce(slot.RxBuffer.data(), slot.RxUsed, header, slot.Reply);
    slot.State = kSlotDone;
  } else {
    slot.Message = UdpTracker_GetErrorText(slot.RxBuffer.data(), slot.RxUsed, slot.UdpTxId);
    slot.State = kSlotError;
  }
}

// The caller must supply at least 20 bytes at header. Peers are appended as 6-byte records, four
// of address and two of port: a length of 32 gives two peers, and a tail shorter than 6 bytes is
// ignored.
void UdpTracker_ParseAnnounce(const uint8_t* data, int64_t length, const uint8_t* header, TrackerReplyRec& reply) {
  reply.Interval = static_cast<int32_t>(GetBE32(header + 8));
  reply.Incomplete = static_cast<int32_t>(GetBE32(header + 12));
  reply.Complete = static_cast<int32_t>(GetBE32(header + 16));
  for (int64_t at = 20; length - at >= 6; at += 6) {
    TrackerPeerRec peer;
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", data[at], data[at + 1], data[at + 2], data[at + 3]);
    peer.IpText = text;
    peer.Port = static_cast<uint16_t>((data[at + 4] << 8) | data[at + 5]);
    reply.Peers.push_back(std::move(peer));
  }
}

// The id is checked before the action, so a foreign packet is not quoted as a tracker error. The
// text runs from byte 8 to the first zero or the end of the data, and is empty when length is
// exactly 8.
std::string UdpTracker_GetErrorText(const uint8_t* data, int64_t length, int32_t tx_id) {
  if (!data || length < 8) return kMsgUdpBadPacket;
  if (GetLE32(data + 4) != tx_id) return kMsgUdpBadPacket;
  if (GetBE32(data) != kActionError) return kMsgUdpBadFormat;
  int64_t n = 0;
  while (8 + n < length && data[8 + n] != 0) ++n;
  return plat::Text_AnsiToUtf8(std::string_view(reinterpret_cast<const char*>(data + 8), static_cast<size_t>(n)));
}

}  // namespace vk
