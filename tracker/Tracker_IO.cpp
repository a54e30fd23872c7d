/*
 * Turns a tracker's bencoded reply into a TrackerReplyRec, merges its peers into a torrent's
 * candidates, splits tracker URLs, and manages the request slots that carry announces. A queued
 * job becomes a slot, the TCP or UDP step moves it on, and the parsed reply waits in the slot
 * until the finishing pass applies it to the tier. That pass takes the torrent-list lock for the
 * outcome, reopens re-armed slots with no lock held, and then takes the queue lock to remove the
 * ended jobs. Process-wide state sits in NetShared, whose peer id has to be set before peers are
 * merged if our own entry is to be recognised.
 */
#include "tracker/Tracker_IO.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <new>
#include <random>

#include "core/Constant.h"
#include "core/Settings.h"
#include "core/Torrent.h"
#include "core/misc.h"
#include "platform/net.h"
#include "platform/text.h"
#include "tracker/Tracker.h"
#include "tracker/Tracker_TCP.h"
#include "tracker/UDP_Tracker.h"

namespace vk {

NetSharedRec NetShared;

namespace {

// Deepest container level the walker descends into.
constexpr int kMaxDepth = 20;
// Most digits of a bencode integer or length.
constexpr int kMaxDigits = 17;

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// Changes ASCII letters alone, independent of locale; bytes above 127 pass through as they are.
std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string DottedText(const uint8_t* b) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

std::string DecodeText(const uint8_t* first, int64_t n, TextFormat format) {
  // Text ends at the first zero byte even when the declared length is longer. The caller still
  // steps over the whole declared payload.
  int64_t len = 0;
  while (len < n && first[len] != 0) ++len;
  std::string_view raw(reinterpret_cast<const char*>(first), static_cast<size_t>(len));
  switch (format) {
    case TextFormat::Ansi: return plat::Text_AnsiToUtf8(raw);
    case TextFormat::Utf16: return Text_Utf16LeToUtf8(raw);
    default: return std::string(raw);
  }
}

// "<1 to 17 digits>:" at pos: the payload start and the declared length.
bool ReadLengthPrefix(const uint8_t* data, int64_t pos, int64_t length, int64_t& payload, int64_t& n) {
  n = 0;
  // Seventeen digits stay below 10^17, so n cannot overflow an int64_t. The prefix "4:" at pos 0
  // gives n = 4 and payload = 2.
  int digits = 0;
  int64_t p = pos;
  while (p < length && IsDigit(data[p])) {
    if (++digits > kMaxDigits) return false;
    n = n * 10 + (data[p] - '0');
    ++p;
  }
  if (digits == 0 || p >= length || data[p] != ':') return false;
  // The payload itself is not checked here: with the colon as last byte, payload equals length.
  // Callers compare n with length - payload before they touch the data.
  payload = p + 1;
  return true;
}

int32_t DefaultRandom(int32_t lo, int32_t hi) {
  // Seeded once, on the first call. The clock is mixed in so that the seed still varies where
  // random_device gives a fixed sequence. Both bounds of the distribution are inclusive.
  static std::mt19937 gen(static_cast<uint32_t>(std::random_device{}()) ^
                          static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  return std::uniform_int_distribution<int32_t>(lo, hi)(gen);
}

}  // namespace

// Takes effect once: later calls return at the first test, so the id and key stay the same for the
// life of the process. The id characters are drawn before the key, so a caller's own random
// function gets its calls in that order.
void Tracker_InitIdentity(const std::function<int32_t(int32_t lo, int32_t hi)>& random) {
  if (!NetShared.OwnPeerIdText.empty()) return;
  auto draw = [&](int32_t lo, int32_t hi) { return random ? random(lo, hi) : DefaultRandom(lo, hi); };
  static const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // The loop fills up whatever length the prefix leaves; the copy below reads exactly 20 bytes.
  // Indexes 0 to 61 cover the 62 characters of the alphabet.
  std::string id = kPeerIdPrefix;
  while (id.size() < 20) id += kAlphabet[draw(0, 61)];
  for (size_t i = 0; i < 20; ++i) NetShared.OwnPeerId[i] = static_cast<uint8_t>(id[i]);
  NetShared.OwnPeerIdText = id;
  NetShared.TrackerKey = draw(0, 2147483647);
  // Eight digits and the closing zero; %08X pads, so a key of 255 becomes 000000FF.
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(NetShared.TrackerKey));
  NetShared.TrackerKeyHex = hex;
}

// --- reply parsing ------------------------------------------------------------

uint8_t Tracker_ParseResponse(const uint8_t* data, int64_t length, TrackerReplyRec& reply) {
  // An HTML page or a bare value is not a tracker reply, even though the
  // walker would pass over it quietly.
  if (!data || length <= 0 || (data[0] != 'd' && data[0] != 'D')) return 1;
  int64_t pos = 0;
  uint8_t err = 0;
  // Values stored before an error remain in reply, so the returned code has to be checked before
  // the reply is used. Data that simply runs out between two items ends the walk without an error.
  Tracker_ParseBencode(0, std::string(), data, length, reply, pos, err);
  return err;
}

// Walks one container level and calls itself for nested ones; pos and err are shared by all
// levels, while the key state belongs to one level. Names are matched at whatever depth they
// occur. For "d8:intervali1800ee", the d opens level 1, the string becomes the pending key, the
// integer is stored as Interval = 1800, and the last e returns to level 0.
void Tracker_ParseBencode(int depth, const std::string& parent_key, const uint8_t* data, int64_t length,
                          TrackerReplyRec& reply, int64_t& pos, uint8_t& err) {
  // The depth limit bounds the recursion, so a long run of "l" bytes cannot exhaust the stack.
  if (depth >= kMaxDepth || err) return;
  std::string key = parent_key;
  bool key_pending = false;
  uint8_t peer_started = 0;
  while (pos < length) {
    const uint8_t c = data[pos];
    if (c == 'd' || c == 'D' || c == 'l' || c == 'L') {
      ++pos;
      Tracker_ParseBencode(depth + 1, key, data, length, reply, pos, err);
      // The container was the pending key's value, so the next string here is a key again.
      // Clearing peer_started makes later peer fields of this level open a new record instead of
      // writing into one added by the nested level.
      key_pending = false;
      peer_started = 0;
    } else if (c == 'i' || c == 'I') {
      TrackerValue v;
      v.IsInt = true;
      v.Number = Tracker_ReadBencodeInt(data, pos, length, err);
      // An integer with no pending key, such as a list element, is read past and dropped.
      if (!err && key_pending) {
        key_pending = false;
        if (!Tracker_StoreResponseValue(key, v, reply, peer_started)) err = 1;
      }
    } else if (IsDigit(c)) {
      // As a string, peers holds binary data that the text reader would cut at its first zero
      // byte, so it goes to the compact reader. The list form of peers comes through the container
      // branch instead.
      if (key_pending && LowerAscii(key) == "peers") {
        key_pending = false;
        key.clear();
        if (!Tracker_ReadCompactPeers(reply, data, pos, length)) err = 1;
      } else {
        TrackerValue v;
        v.Text = Tracker_ReadBencodeString(data, pos, length, TextFormat::Ansi, err);
        if (!err) {
          // Strings alternate: a non-empty one becomes the key and the next, even if empty, is its
          // value.
          if (!key_pending && !v.Text.empty()) {
            key = v.Text;
            key_pending = true;
          } else {
            if (!Tracker_StoreResponseValue(key, v, reply, peer_started)) err = 1;
            key.clear();
            key_pending = false;
          }
        }
      }
    } else if (c == 'e' || c == 'E') {
      ++pos;
      return;
    } else {
      // A stray byte inside a container spoils the reply, while at level 0 it merely ends the
      // walk, as with a line break after the closing e.
      ++pos;
      if (depth == 0) return;  // bytes after the reply
      err = 1;
    }
    if (err) return;
  }
}

// Reads "i<number>e" and leaves pos behind the e. On an error pos stays where it was and the
// result is 0.
int64_t Tracker_ReadBencodeInt(const uint8_t* data, int64_t& pos, int64_t length, uint8_t& err) {
  if (pos < 0 || pos >= length || (data[pos] != 'i' && data[pos] != 'I')) {
    err = 1;
    return 0;
  }
  int64_t end = -1;
  // Up to 17 characters, a minus sign included, may stand between i and e, which keeps the
  // conversion below free of overflow. The scan also stops at the end of the data.
  for (int64_t k = 1; k <= kMaxDigits + 1 && pos + k < length; ++k) {
    const uint8_t c = data[pos + k];
    if (c == 'e' || c == 'E') {
      end = pos + k;
      break;
    }
    if (!IsDigit(c) && c != '-') break;
  }
  if (end < 0 || end == pos + 1) {
    err = 1;
    return 0;
  }
  int64_t p = pos + 1;
  const bool negative = data[p] == '-';
  if (negative) ++p;
  int64_t value = 0;
  while (p < end && IsDigit(data[p])) value = value * 10 + (data[p++] - '0');
  pos = end + 1;
  return negative ? -value : value;
}

std::string Tracker_ReadBencodeString(const uint8_t* data, int64_t& pos, int64_t length, TextFormat format,
                                      uint8_t& err) {
  int64_t payload = 0, n = 0;
  // Comparing n with the bytes left avoids an addition to pos that a huge declared length could
  // push too far. On failure pos is unchanged.
  if (pos < 0 || !ReadLengthPrefix(data, pos, length, payload, n) || n > length - payload) {
    err = 1;
    return std::string();
  }
  std::string text = n > 0 ? DecodeText(data + payload, n, format) : std::string();
  // Moves by the declared length, not by the size of the text, which may have been cut or
  // converted.
  pos = payload + n;
  return text;
}

// Returns 0 for an error. A result of 1 means the list was taken if pos moved; if pos did not
// move, the caller has to read the string itself.
uint8_t Tracker_ReadCompactPeers(TrackerReplyRec& reply, const uint8_t* data, int64_t& pos, int64_t length) {
  int64_t payload = 0, n = 0;
  if (pos < 0 || !ReadLengthPrefix(data, pos, length, payload, n)) return 0;
  if (n == 0) {  // a tracker with no other peer: an empty list
    pos = payload;
    return 1;
  }
  // At least one byte (the reply's closing "e") must follow the string.
  if (n >= length - payload) return 0;
  if (n % 6 != 0) return 1;  // IPv6 or damaged: read on as an ordinary string
  try {
    for (int64_t at = payload; at < payload + n; at += 6) {
      TrackerPeerRec peer;
      peer.IpText = DottedText(data + at);
      // The port is big-endian: bytes 0x1A 0xE1 give 26 * 256 + 225 = 6881.
      peer.Port = static_cast<uint16_t>((data[at + 4] << 8) | data[at + 5]);
      reply.Peers.push_back(std::move(peer));
    }
  } catch (const std::bad_alloc&) {
    return 0;
  }
  pos = payload + n;
  return 1;
}

bool Tracker_IsDottedIPv4(const std::string& text) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    int digits = 0, value = 0;
    // Reading stops after four digits, so value stays small however long the run is; the fourth
    // digit is what gets the part rejected below.
    while (i < text.size() && IsDigit(static_cast<uint8_t>(text[i])) && digits < 4) {
      value = value * 10 + (text[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    if (++parts == 4) return i == text.size();
    if (i >= text.size() || text[i] != '.') return false;
    ++i;
  }
}

uint8_t Tracker_StoreResponseValue(const std::string& key, const TrackerValue& value, TrackerReplyRec& reply,
                                   uint8_t& peer_started) {
  // Here 0 means that memory ran out. An unknown key or a value of the wrong type is ignored with
  // 1, so it does not spoil the rest of the reply.
  if (key.empty()) return 1;
  const std::string k = LowerAscii(key);
  // Keeps the low 32 bits: 4294967297 becomes 1. Going through unsigned types keeps the cut well
  // defined.
  const int32_t low32 = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value.Number)));
  if (k == "complete" || k == "incomplete" || k == "downloaded" || k == "interval" || k == "min interval") {
    if (!value.IsInt) return 1;
    if (k == "complete") reply.Complete = low32;
    else if (k == "incomplete") reply.Incomplete = low32;
    else if (k == "downloaded") reply.Downloaded = low32;
    else if (k == "interval") reply.Interval = low32;
    else reply.MinInterval = low32;
  } else if (k == "tracker id" || k == "failure reason" || k == "warning message") {
    if (value.IsInt) return 1;
    if (k == "tracker id") reply.TrackerId = value.Text;
    else if (k == "failure reason") reply.FailureReason = value.Text;
    else reply.WarningMessage = value.Text;
  } else if (k == "peer id" || k == "ip" || k == "port") {
    // The first of peer id, ip and port opens a record and the others fill the same one, in
    // whatever order they come. The caller holds the flag per container level, so each dictionary
    // in a peer list gets its own record.
    if (!peer_started) {
      try {
        reply.Peers.emplace_back();
      } catch (const std::bad_alloc&) {
        return 0;
      }
      peer_started = 1;
    }
    TrackerPeerRec& peer = reply.Peers.back();
    if (k == "peer id") {
      if (!value.IsInt) peer.PeerId = value.Text;
    } else if (k == "ip") {
      // A host name would need a look-up nobody makes: only addresses count.
      if (!value.IsInt && Tracker_IsDottedIPv4(value.Text)) peer.IpText = value.Text;
    } else if (value.IsInt) {
      // Keeps the low 16 bits, so 70000 would be stored as 4464.
      peer.Port = static_cast<uint16_t>(static_cast<uint64_t>(value.Number) & 0xFFFF);
    }
  }
  return 1;
}

// Changes the torrent's candidates, so it runs under TorrentListMutex, which the finishing pass
// holds when a reply is applied.
void Tracker_MergePeers(TorrentRec& torrent, int32_t tier_id, const TrackerReplyRec& reply) {
  auto& candidates = torrent.Swarm.PeerCandidates;
  const int64_t max_peer = Settings.PeerSettings.MaxPeer;
  const std::string& own = NetShared.OwnPeerIdText;
  bool appended = false;
  for (const TrackerPeerRec& peer : reply.Peers) {
    if (peer.IpText.empty()) continue;  // no usable address
    // Works only for replies that carry peer ids; compact entries have none, so our own address is
    // not recognised there.
    if (!own.empty() && peer.PeerId == own) continue;
    bool known = false;
    for (const PeerCandidateRec& c : candidates) {
      // An entry without an id matches on address and port alone. One with an id that differs from
      // the known candidate's counts as another peer.
      if (c.IpText == peer.IpText && c.Port == peer.Port && (c.PeerIdText == peer.PeerId || peer.PeerId.empty())) {
        known = true;
        break;
      }
    }
    if (known) continue;
    // Tested before the append, so with MaxPeer at 50 the list can reach 51 entries.
    if (static_cast<int64_t>(candidates.size()) > max_peer) break;
    PeerCandidateRec c;
    c.PeerIdText = peer.PeerId;
    c.IpText = peer.IpText;
    c.Ip = static_cast<int32_t>(plat::Net_InetAddr(peer.IpText));
    c.Port = peer.Port;
    c.TierId = tier_id;
    c.IsNew = 1;
    try {
      candidates.push_back(std::move(c));
    } catch (const std::bad_alloc&) {
      break;
    }
    appended = true;
  }
  if (appended) torrent.Swarm.NewCandidates = 1;
}

// --- URLs -----------------------------------------------------------------------

TrackerUrlParts TrackerIO_ParseUrl(const std::string& url) {
  TrackerUrlParts parts;
  std::string rest = url;
  const size_t scheme_end = url.find("://");
  if (scheme_end != std::string::npos) {
    parts.Scheme = LowerAscii(url.substr(0, scheme_end));
    // Without "://" the whole text is taken as host, port and path, and Scheme keeps its default.
    rest = url.substr(scheme_end + 3);
  }
  const size_t slash = rest.find('/');
  if (slash != std::string::npos) parts.Path = rest.substr(slash);
  // The host part ends at the first slash or question mark. A character that is not found gives
  // npos, the largest size_t, so min picks the one that exists or else the whole text.
  const std::string authority = rest.substr(0, std::min(slash, rest.find('?')));
  const size_t colon = authority.find(':');
  parts.Host = authority.substr(0, colon);
  if (colon != std::string::npos) {
    parts.PortText = authority.substr(colon + 1);
    uint32_t value = 0;
    for (char c : parts.PortText) {
      if (!IsDigit(static_cast<uint8_t>(c))) break;
      // Reducing at each step gives the number modulo 65536 without overflow: 65537 becomes 1. A
      // result of 0, or a text without leading digits, leaves the default port.
      value = (value * 10 + static_cast<uint32_t>(c - '0')) % 65536;
    }
    if (value != 0) parts.Port = static_cast<uint16_t>(value);
  }
  return parts;
}

// --- request slots --------------------------------------------------------------

bool TrackerIO_AllocBuffer(std::vector<uint8_t>& buf, int64_t size) {
  try {
    buf.assign(static_cast<size_t>(size), 0);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    // A size beyond what the vector can ever hold throws length_error, not bad_alloc, so both are
    // caught.
    return false;
  }
  return true;
}

int TrackerIO_AddSlot(std::list<TrackerSlotRec>& slots, const AnnounceJobRec& job) {
  try {
    // The slot is built completely before it joins the list, so running out of memory leaves slots
    // as they were.
    TrackerSlotRec slot;
    if (!TrackerIO_AllocBuffer(slot.RxBuffer, kSlotBufferSize)) return 0;
    slot.RxSize = kSlotBufferSize;
    slot.RxUsed = 0;
    slot.Request = job.Request;
    // The three URLs start equal and drift apart later: JobUrl keeps naming the queued job,
    // TierUrl follows the tier's URL in use, and Request.Url is where the request goes.
    slot.JobUrl = job.Request.Url;
    slot.TierUrl = job.Request.Url;
    slot.TorrentKey = job.TorrentKey;
    slot.Protocol = TrackerIO_ParseUrl(job.Request.Url).Scheme == "udp" ? kProtocolUdp : kProtocolHttp;
    slots.push_back(std::move(slot));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return 1;
}

// Returns the new connection, or 0 on failure, and leaves storing it in slot.Conn to the caller. A
// TCP connect is merely started here; its result arrives through slot.ConnectEvent. The UDP path
// sets no event.
uint64_t TrackerIO_OpenConnection(TrackerSlotRec& slot) {
  if (slot.Request.Url.empty()) return 0;
  const TrackerUrlParts parts = TrackerIO_ParseUrl(slot.Request.Url);
  if (parts.Host.empty()) return 0;
  const uint32_t addr = plat::Net_ResolveHost(parts.Host);
  if (addr == 0) return 0;
  if (slot.Protocol == kProtocolUdp) return plat::Udp_Open(addr, parts.Port);

  plat::NetConn c = plat::Tcp_Open();
  if (!c) return 0;
  plat::NetEvent ev = plat::NetEvent_Create();
  // The event is attached and blocking switched off before the connect starts, so its outcome is
  // not missed and the thread does not wait for it.
  if (!ev || !plat::NetEvent_Select(c, ev, plat::kNetEvConnect) || !plat::Conn_SetNonBlocking(c, true)) {
    plat::NetEvent_Close(ev);
    plat::Conn_Close(c);
    return 0;
  }
  // A connect refused at once is still a connect that failed: the event or
  // the connect time limit reports it as an unreachable tracker.
  plat::Tcp_StartConnect(c, addr, parts.Port);
  // The slot gives up its former event only now, when nothing can fail any more; overwriting the
  // handle without closing it would leak it.
  plat::NetEvent_Close(slot.ConnectEvent);
  slot.ConnectEvent = ev;
  return c;
}

// Prepares a slot for another connection. State, StartTime, RedirectCount, the URLs and the event
// are left alone, so the caller sets those that have to change.
void TrackerIO_ResetSlot(TrackerSlotRec& slot) {
  if (slot.RxBuffer.size() != static_cast<size_t>(kSlotBufferSize)) {
    std::vector<uint8_t> fresh;
    if (TrackerIO_AllocBuffer(fresh, kSlotBufferSize)) slot.RxBuffer.swap(fresh);
  }
  std::fill(slot.RxBuffer.begin(), slot.RxBuffer.end(), 0);
  // Takes the real size: if the fresh buffer could not be had, the slot goes on with the one it
  // has.
  slot.RxSize = static_cast<int32_t>(slot.RxBuffer.size());
  slot.RxUsed = 0;
  plat::NetEvent_Close(slot.ConnectEvent);
  slot.ConnectEvent = 0;
  plat::Conn_Close(slot.Conn);
  slot.Conn = 0;
  slot.Reply = TrackerReplyRec{};
  slot.Http = HttpReplyStateRec{};
  slot.UdpTxId = slot.UdpAction = slot.UdpReplyTxId = 0;
  slot.UdpConnectionId = 0;
  slot.Message.clear();
  slot.Location.clear();
  slot.Request.TrackerId.clear();  // a tracker id belongs to the tracker that gave it
}

void TrackerIO_CloseSlot(TrackerSlotRec& slot) {
  // Swapping with an empty vector releases the memory; clear() would keep the capacity. The
  // handles are zeroed below so that a second call does not close them again.
  std::vector<uint8_t>().swap(slot.RxBuffer);
  slot.RxSize = slot.RxUsed = 0;
  plat::NetEvent_Close(slot.ConnectEvent);
  slot.ConnectEvent = 0;
  plat::Conn_Close(slot.Conn);
  slot.Conn = 0;
}

void TrackerIO_StepSlots(std::list<TrackerSlotRec>& slots, int32_t now) {
  for (TrackerSlotRec& slot : slots) {
    if (slot.Protocol == kProtocolUdp) UdpTracker_Step(slot, now);
    else TrackerTcp_Step(slot, now);
  }
}

int TrackerIO_IsJobUnassigned(const std::list<TrackerSlotRec>& slots, const AnnounceJobRec& job) {
  for (const TrackerSlotRec& s : slots) {
    // The event has to match too, so a running "started" does not hold back a "stopped" for the
    // same torrent and URL.
    if (s.TorrentKey != job.TorrentKey || s.Request.Event != job.Event) continue;
    // A redirected slot still serves its tier's URL.
    if (s.Request.Url == job.Request.Url || s.TierUrl == job.Request.Url) return 0;
  }
  return 1;
}

namespace {

constexpr int32_t kSlotMaxAge = 240;
constexpr uint16_t kOutcomeLockMs = 200;
constexpr uint16_t kQueueLockMs = 200;

// Relies on the finished states having consecutive values from kSlotDone to kSlotTimedOut; a state
// numbered in between would count as finished.
bool IsFinished(uint8_t state) { return state >= kSlotDone && state <= kSlotTimedOut; }

// The first tier whose URL in use is url.
TierRec* TierServing(TorrentRec& torrent, const std::string& url) {
  for (TierRec& tier : torrent.Swarm.Tiers) {
    // std::next on an index outside the list would run past its end, so such a tier is passed
    // over.
    if (tier.UrlIndex < 0 || static_cast<size_t>(tier.UrlIndex) >= tier.Urls.size()) continue;
    if (*std::next(tier.Urls.begin(), tier.UrlIndex) == url) return &tier;
  }
  return nullptr;
}

void RecomputeTrackersFailed(SwarmRec& swarm) {
  if (swarm.Tiers.empty()) return;
  // One tier without a failure or tracker error is enough to clear the flag; it is set when there
  // is none. If the tier looked at is being stopped, the flag keeps its value.
  auto working = std::find_if(swarm.Tiers.begin(), swarm.Tiers.end(),
                              [](const TierRec& t) { return !t.Failed && !t.TrackerError; });
  // A tier that is being stopped says nothing about the trackers' health.
  if (working != swarm.Tiers.end()) {
    if (working->PendingEvent != kEventStopped) swarm.TrackersFailed = 0;
  } else if (swarm.Tiers.back().PendingEvent != kEventStopped) {
    swarm.TrackersFailed = 1;
  }
}

// Copies what identifies a job, because the slot is already erased when the queue is searched
// under its own lock.
struct EndedJob {
  std::string TorrentKey;
  uint8_t Event;
  std::string JobUrl;
};

}  // namespace

// Runs on the tracker thread in four steps: time out old slots, apply outcomes, reopen re-armed
// slots, remove ended jobs. Each lock is released before the next is taken.
void TrackerIO_HandleFinishedSlots(std::list<TrackerSlotRec>& slots, int32_t now) {
  bool any = false;
  for (TrackerSlotRec& slot : slots) {
    // The age has to exceed the limit: a slot started at 1000 still runs at 1240 and times out at
    // 1241. The 64-bit difference cannot overflow.
    if (!IsFinished(slot.State) && static_cast<int64_t>(now) - slot.StartTime > kSlotMaxAge) {
      slot.State = kSlotTimedOut;
      slot.Message = kMsgSlotTimedOut;
    }
    any = any || IsFinished(slot.State);
  }
  if (!any) return;
  // Busy: the slots stay finished and are handled at the next run.
  if (!Sync_TryLockMutexTimeout(TorrentListMutex, kOutcomeLockMs)) return;

  std::list<EndedJob> ended;
  {
    std::unique_lock<Mutex> lock(TorrentListMutex, std::adopt_lock);
    for (auto it = slots.begin(); it != slots.end();) {
      TrackerSlotRec& slot = *it;
      if (!IsFinished(slot.State)) {
        ++it;
        continue;
      }
      TorrentRec* torrent = Torrents.Find(slot.TorrentKey);
      if (torrent) {
        if (TierRec* tier = TierServing(*torrent, slot.TierUrl)) {
          // Cleared first because the reply step sets it only for a warning or failure text and
          // would otherwise leave an old error standing.
          tier->TrackerError = 0;
          // Tested before the state, so a "stopped" that failed is not tried again at the tier's
          // next URL.
          if (slot.Request.Event == kEventStopped) Tracker_ApplyStopFinished(*tier, slot.State);
          else if (slot.State == kSlotDone) Tracker_ApplyResponseToTier(*torrent, *tier, slot.Reply, slot.Request.Event);
          else Tracker_ApplyFailureToTier(*tier, slot);  // may re-arm the slot
        }
      }
      // The state is read again because the failure step may have re-armed the slot; such a slot
      // stays in the list for the loop below and its job stays queued.
      if (!IsFinished(slot.State)) {
        ++it;
        continue;
      }
      if (torrent) RecomputeTrackersFailed(torrent->Swarm);
      // Without its torrent or tier the outcome is dropped, the slot goes all the same.
      try {
        ended.push_back(EndedJob{slot.TorrentKey, slot.Request.Event, slot.JobUrl});
      } catch (const std::bad_alloc&) {
        // Its job stays queued as taken; the scheduler's duplicate test keeps it single.
      }
      TrackerIO_CloseSlot(slot);
      it = slots.erase(it);
    }
  }

  for (TrackerSlotRec& slot : slots) {
    if (slot.State != kSlotRearmed) continue;
    // Has to come before the opening: it closes ConnectEvent, which is where the opener puts the
    // new event. The torrent-list lock is already released, so looking up the host does not hold
    // up its users.
    TrackerIO_ResetSlot(slot);
    slot.RedirectCount = 0;
    slot.StateTime = now;
    slot.Conn = TrackerIO_OpenConnection(slot);
    // StartTime stays: the age limit covers every URL one slot tries.
    if (slot.Conn != 0) {
      slot.State = kSlotConnect;
      slot.StateTime = now;
    } else {
      // This is a finished state, so the next run applies it as a failure and the tier moves on to
      // its following URL, if it has one.
      slot.State = kSlotUnreachable;
      slot.Message = kMsgHostNotFoundRearmed;
    }
  }

  if (ended.empty()) return;
  if (!Sync_TryLockMutexTimeout(NetShared.AnnounceQueueMutex, kQueueLockMs)) return;
  std::unique_lock<Mutex> q(NetShared.AnnounceQueueMutex, std::adopt_lock);
  auto& queue = NetShared.AnnounceQueue;
  for (auto job = queue.begin(); job != queue.end() && !ended.empty();) {
    // Jobs that are not marked as taken are left alone, so a new request with the same torrent,
    // event and URL survives. JobUrl is compared because a re-arm may have changed the slot's own
    // URL.
    auto note = job->Taken != 1 ? ended.end() : std::find_if(ended.begin(), ended.end(), [&](const EndedJob& e) {
      return e.TorrentKey == job->TorrentKey && e.Event == job->Event && e.JobUrl == job->Request.Url;
    });
    if (note == ended.end()) {
      ++job;
      continue;
    }
    ended.erase(note);  // one job per ended slot
    job = queue.erase(job);
  }
}

// Returns an empty text when there is no error, and then leaves code untouched. Mode 1 first
// queries the connection; other modes use the code of the last socket call, so they have to be
// called before another one replaces it.
std::string Net_GetSocketErrorText(uint64_t conn, int* code, int mode) {
  // The socket layer clears its code on success, so this is the code of the
  // last call only when that call failed.
  if (mode == 1 && plat::Conn_Available(conn) >= 0) return std::string();
  const int c = plat::Net_LastErrorCode();
  if (c == 0) return std::string();
  if (code) *code = c;
  return plat::Net_ErrorText(c);
}

}  // namespace vk
