// Peer exchange (ut_pex, IPv4 only): once every 61 seconds each connected
// peer that wants it hears which peer records are new for the torrent; of
// what peers send only "added" is used.
//
// Network thread only, no lock. The templates work on the torrent's peer
// list and need of a peer record: Conn, HandshakeDone, Reserved (8 bytes),
// UtPexId, Ip, Port, Flags, PexFlags; of a torrent: State, Flags, Private.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/Bencoding.h"
#include "core/Torrent.h"
#include "peer/ExProtocol.h"

namespace vk {

inline constexpr int32_t kPexMaxPeers = 1000;      // entries in one message, sent or taken
inline constexpr int64_t kPexCycleTicks = 60;       // a cycle on the call after the 60th
inline constexpr uint32_t kPeerFlagPexLearned = 4;  // PeerRec.Flags: learned by peer exchange
inline constexpr uint32_t kPeerFlagPexNew = 8;      // PeerRec.Flags: not announced yet
inline constexpr uint8_t kPexFlagsDefault = 4;      // PeerRec.PexFlags of every new record

// One peer of a ut_pex message.
struct PexPeerRec {
  int32_t Ip = 0;     // the four wire bytes in wire order (first octet lowest)
  uint16_t Port = 0;  // host order
  uint8_t Flags = 0;  // "added.f"
};

// Pex_Tick calls since the last cycle; runs for the whole program.
extern int64_t PexTickCount;

// Advances PexTickCount; true when this call runs an exchange cycle.
bool Pex_TickDue();

// The whole message for these peers (at most kPexMaxPeers), extended id byte
// left 0, in a block of its own. Null and length 0 when memory is short.
std::unique_ptr<uint8_t[]> Pex_BuildMessage(const std::vector<PexPeerRec>& peers, int32_t& length);

// Walks one level of a received dictionary in buf[0, length); buf must hold
// length + 1 bytes (ExProto_PadPayload).
void Pex_WalkBencode(int32_t depth, const std::string& container_key, const uint8_t* buf, int64_t length,
                     std::vector<PexPeerRec>& list, int64_t& pos, uint8_t& err);
// One key with its string value buf[span.first, span.end). Returns 1.
int Pex_ApplyKey(const std::string& key, const uint8_t* buf, std::vector<PexPeerRec>& list, const BencodeSpan& span);
// The "added" entries of a received payload. 1 when the walk went well, 0 when
// it is malformed (list then empty).
int Pex_ParseMessage(const uint8_t* payload, int64_t length, std::vector<PexPeerRec>& list);

// --- glue for the peer records -----------------------------------------------

// Sends peer exchange for one torrent: collects its new-for-exchange peers
// (bit cleared on every one, at most kPexMaxPeers announced) and hands a copy
// to every peer that has done both handshakes and wants ut_pex:
// queue(PeerT& peer, std::unique_ptr<uint8_t[]> block, int32_t length) owns the
// copy. Returns 0.
template <class PeerList, class QueueFn>
int Pex_SendForTorrent(PeerList& peers, QueueFn&& queue) {
  if (peers.empty()) return 0;
  std::vector<PexPeerRec> list;
  for (auto& peer : peers) {
    if ((peer.Flags & kPeerFlagPexNew) == 0) continue;
    peer.Flags &= ~kPeerFlagPexNew;
    if (static_cast<int32_t>(list.size()) < kPexMaxPeers) {
      PexPeerRec e;
      e.Ip = peer.Ip;
      e.Port = peer.Port;
      e.Flags = peer.PexFlags;
      list.push_back(e);
    }
  }
  if (list.empty()) return 0;
  int32_t length = 0;
  std::unique_ptr<uint8_t[]> msg = Pex_BuildMessage(list, length);
  if (!msg) return 0;
  for (auto& peer : peers) {
    if (peer.Conn == 0 || !peer.HandshakeDone || !ExProto_PeerSupports(&peer.Reserved[0]) || peer.UtPexId == 0)
      continue;
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[static_cast<size_t>(length)]);
    if (!copy) continue;
    std::memcpy(copy.get(), msg.get(), static_cast<size_t>(length));
    copy[5] = peer.UtPexId;
    queue(peer, std::move(copy), length);
  }
  return 0;
}

struct PexTakeEvery {
  bool operator()(int32_t, uint16_t) const { return false; }
};

// Applies a received ut_pex payload to a torrent's peers. add_by_ip(int32_t ip)
// is Peer_AddByIp: it appends a record with Ip and IpText and returns it, or
// null when the torrent is at its limit. An entry for which
// skip(int32_t ip, uint16_t port) holds (the client itself) is left out.
// Returns 0.
template <class PeerList, class AddByIpFn, class SkipFn = PexTakeEvery>
int Pex_OnMessage(uint8_t pex_on, uint8_t is_private, PeerList& peers, const uint8_t* payload, int64_t length,
                  AddByIpFn&& add_by_ip, SkipFn&& skip = SkipFn{}) {
  if (!pex_on || is_private) return 0;
  std::vector<PexPeerRec> list;
  if (!Pex_ParseMessage(payload, length, list)) return 0;
  for (const PexPeerRec& e : list) {
    if (skip(e.Ip, e.Port)) continue;
    decltype(&*peers.begin()) found = nullptr;
    for (auto& peer : peers)
      if (peer.Ip == e.Ip && peer.Port == e.Port) {
        found = &peer;
        break;
      }
    if (!found) {
      found = add_by_ip(e.Ip);
      if (found) found->Port = e.Port;
    }
    if (found) found->Flags |= kPeerFlagPexLearned;
  }
  return 0;
}

// Called once a second. Every 61st call, when peer exchange is on, runs
// send(torrent) (Pex_SendForTorrent on it) for each torrent that is not
// private, downloading or seeding, and active. Returns 0.
template <class TorrentList, class SendFn>
int Pex_Tick(uint8_t pex_on, TorrentList& torrents, SendFn&& send) {
  if (!Pex_TickDue() || !pex_on) return 0;
  for (auto& t : torrents)
    if (!t.Private && (t.State == 1 || t.State == 2) && Torrent_IsActive(t.Flags)) send(t);
  return 0;
}

}  // namespace vk
