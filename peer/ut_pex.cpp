// Building the ut_pex message we send and reading the "added" list of the
// ones we receive.
#include "peer/ut_pex.h"

#include <cstring>
#include <new>

#include "core/misc.h"

namespace vk {

int64_t PexTickCount = 0;

// Calls one to sixty raise the count from 0 to 60 and return false; the 61st resets it and returns
// true. A negative count also ends the cycle at once.
bool Pex_TickDue() {
  if (PexTickCount >= kPexCycleTicks || PexTickCount < 0) {
    PexTickCount = 0;
    return true;
  }
  ++PexTickCount;
  return false;
}

namespace {

void Put(uint8_t* b, int64_t& at, const char* text) {
  const size_t n = std::strlen(text);
  std::memcpy(b + at, text, n);
  at += static_cast<int64_t>(n);
}

}  // namespace

std::unique_ptr<uint8_t[]> Pex_BuildMessage(const std::vector<PexPeerRec>& peers, int32_t& length) {
  length = 0;
  const int64_t n = static_cast<int64_t>(peers.size());
  if (n > kPexMaxPeers) return nullptr;
  // Each peer takes six bytes of address and port plus one flag. The six leading bytes, the fixed
  // text and both decimal counts need at most 79 more, so 1000 peers fill 7079 of 7103 bytes. Put
  // checks no bounds and relies on this.
  const int64_t size = 7 * n + 103;  // room for the longest decimal lengths too
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
  if (!block) return block;
  uint8_t* b = block.get();
  std::memset(b, 0, static_cast<size_t>(size));
  b[4] = kWireExtended;
  b[5] = 0;  // each receiver's own id goes here
  int64_t at = 6;
  Put(b, at, "d5:added");
  Put(b, at, (std::to_string(6 * n) + ":").c_str());
  for (const PexPeerRec& p : peers) {
    std::memcpy(b + at, &p.Ip, 4);  // already in wire order
    b[at + 4] = static_cast<uint8_t>(p.Port >> 8);
    b[at + 5] = static_cast<uint8_t>(p.Port);
    at += 6;
  }
  Put(b, at, "7:added.f");
  Put(b, at, (std::to_string(n) + ":").c_str());
  // Same order as the addresses above, since a flag belongs to its peer by position only.
  for (const PexPeerRec& p : peers) b[at++] = p.Flags;
  // Bencoded dictionaries need their keys in byte order, so added6 goes after added.f.
  Put(b, at, "6:added60:8:added6.f0:7:dropped0:8:dropped60:e");
  // The prefix is big-endian and leaves out its own four bytes: one peer makes an 80-byte block
  // with 76 in b[3].
  const uint32_t rest = static_cast<uint32_t>(at - 4);
  b[0] = static_cast<uint8_t>(rest >> 24);
  b[1] = static_cast<uint8_t>(rest >> 16);
  b[2] = static_cast<uint8_t>(rest >> 8);
  b[3] = static_cast<uint8_t>(rest);
  length = static_cast<int32_t>(at);
  return block;
}

int Pex_ApplyKey(const std::string& key, const uint8_t* buf, std::vector<PexPeerRec>& list, const BencodeSpan& span) {
  if (Text_Lower(key) != "added" || static_cast<int64_t>(list.size()) >= kPexMaxPeers) return 1;
  if (span.end <= span.first) return 1;
  int64_t count = (span.end - span.first) / 6;  // a short remainder is ignored
  if (count > kPexMaxPeers) count = kPexMaxPeers;
  for (int64_t i = 0; i < count; ++i) {
    const uint8_t* e = buf + span.first + 6 * i;
    PexPeerRec p;
    std::memcpy(&p.Ip, e, 4);
    // Bytes 0x1A 0xE1 give port 6881. Flags stays 0, as added.f is not read.
    p.Port = static_cast<uint16_t>((e[4] << 8) | e[5]);
    try {
      list.push_back(p);
    } catch (const std::bad_alloc&) {
      // skipped, like any entry that cannot be stored
    }
  }
  return 1;
}

// Strings alternate between key and value through pending. All levels share pos and err, so a
// caller goes on where the nested call stopped, or stops with it. Input that ends before a closing
// 'e' is no error.
void Pex_WalkBencode(int32_t depth, const std::string& container_key, const uint8_t* buf, int64_t length,
                     std::vector<PexPeerRec>& list, int64_t& pos, uint8_t& err) {
  if (depth >= kExtMaxDepth || err || !buf) return;
  std::string key = container_key;
  bool pending = false;

  while (pos >= 0 && pos < length) {
    const uint8_t c = buf[pos];
    if (c == 'd' || c == 'D' || c == 'l' || c == 'L') {
      ++pos;
      Pex_WalkBencode(depth + 1, key, buf, length, list, pos, err);
      // The container was the value, so the next string is a key again; the same holds after an
      // integer.
      pending = false;
    } else if (c == 'i' || c == 'I') {
      uint8_t bad = 0;
      TorrentFiles_ReadBencodeInt(buf, pos, length, bad);
      if (bad) err = 1;
      pending = false;
    } else if (c >= '0' && c <= '9') {
      if (!pending) {
        uint8_t bad = 0;
        key = TorrentFiles_ReadBencodeString(buf, pos, length, TextFormat::Ansi, bad);
        if (bad) err = 1;
        else pending = true;  // an empty key is a key too
      } else {
        BencodeSpan span;
        pending = false;
        if (Bencode_ReadStringSpan(buf, pos, length, span) == 0) {
          if (span.end > span.first) Pex_ApplyKey(key, buf, list, span);
          key.clear();
        } else {
          err = 1;  // the same bytes fail as a key string as well
        }
      }
    } else if (c == 'e' || c == 'E') {
      ++pos;
      return;
    } else {
      ++pos;
      // At the top level a stray byte ends the walk and keeps what was read; inside a container it
      // makes the whole message malformed.
      if (depth == 0) return;
      err = 1;
    }
    if (err) return;
  }
}

int Pex_ParseMessage(const uint8_t* payload, int64_t length, std::vector<PexPeerRec>& list) {
  list.clear();
  std::unique_ptr<uint8_t[]> buf = ExProto_PadPayload(payload, length);
  if (!buf) return 0;
  int64_t pos = 0;
  uint8_t err = 0;
  Pex_WalkBencode(0, std::string(), buf.get(), length, list, pos, err);
  if (err) {
    list.clear();
    return 0;
  }
  return 1;
}

}  // namespace vk
