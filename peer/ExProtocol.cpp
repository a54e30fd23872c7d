// The extension handshake we send and the lenient reader of the peer's.
#include "peer/ExProtocol.h"

#include <cstring>
#include <new>

#include "core/Bencoding.h"
#include "core/misc.h"

namespace vk {

// The block holds a four-byte length, the wire id, the extended id and one bencoded dictionary.
// The dictionary starts at offset 6, and the length is filled in last because it is known only
// once the dictionary is closed.
std::unique_ptr<uint8_t[]> ExProto_BuildHandshake(uint16_t listen_port, int32_t& length) {
  length = 0;
  constexpr int kBlock = 128;  // the longest payload (port 65535) takes 69 bytes
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kBlock]);
  if (!block) return block;
  std::memset(block.get(), 0, kBlock);
  uint8_t* b = block.get();
  b[4] = kWireExtended;
  b[5] = kExtHandshakeId;
  int64_t at = 6;
  // Keys in sorted order: e, m, p, reqq, v.
  b[at++] = 'd';
  at += Bencode_WriteStringToBuffer(b + at, "e", TextFormat::Utf8);
  at += Bencode_WriteIntToBuffer(b + at, 0);
  at += Bencode_WriteStringToBuffer(b + at, "m", TextFormat::Utf8);
  b[at++] = 'd';
  at += Bencode_WriteStringToBuffer(b + at, "ut_pex", TextFormat::Utf8);
  at += Bencode_WriteIntToBuffer(b + at, kExtUtPexId);
  b[at++] = 'e';
  at += Bencode_WriteStringToBuffer(b + at, "p", TextFormat::Utf8);
  at += Bencode_WriteIntToBuffer(b + at, listen_port);
  at += Bencode_WriteStringToBuffer(b + at, "reqq", TextFormat::Utf8);
  at += Bencode_WriteIntToBuffer(b + at, kExtRequestQueue);
  at += Bencode_WriteStringToBuffer(b + at, "v", TextFormat::Utf8);
  at += Bencode_WriteStringToBuffer(b + at, kExtClientText, TextFormat::Utf8);
  b[at++] = 'e';
  // The prefix counts the bytes after itself. With port 65535 the message is 6 + 69 = 75 bytes and
  // the prefix 71, sent high byte first.
  const uint32_t rest = static_cast<uint32_t>(at - 4);
  b[0] = static_cast<uint8_t>(rest >> 24);
  b[1] = static_cast<uint8_t>(rest >> 16);
  b[2] = static_cast<uint8_t>(rest >> 8);
  b[3] = static_cast<uint8_t>(rest);
  length = static_cast<int32_t>(at);
  return block;
}

// Payload points into msg and is not copied, so it is valid only as long as the caller's buffer. A
// msg_length of 2 gives an empty payload.
int ExProto_ReadMessage(const uint8_t* msg, int64_t available, int64_t msg_length, ExtMessageRec& out) {
  out = ExtMessageRec{};
  // The id 20 alone leaves no room for the extended id.
  if (!msg || msg_length < 2) return -1;
  // available includes the four prefix bytes. Subtracting them there, not adding them to
  // msg_length, cannot overflow on a huge prefix.
  if (available < 4 || available - 4 < msg_length) return 0;
  out.ExtId = msg[5];
  out.Payload = msg + 6;
  out.PayloadLength = msg_length - 2;
  return 1;
}

// A value of the wrong type is ignored, as is an unknown key. "ut_pex" counts only directly inside
// "m", while "v" and "p" are taken at any depth.
int ExProto_ApplyKey(const std::string& key, const std::string& container_key, const std::string& value_text,
                     const int64_t* value_int, ExtHandshakeRec& rec) {
  if (key.empty()) return 1;
  const std::string k = Text_Lower(key);
  if (k == "v") {
    if (!value_int) rec.ClientText = value_text;
  } else if (k == "p") {
    if (value_int) rec.Port = static_cast<uint16_t>(static_cast<uint64_t>(*value_int));
  } else if (k == "ut_pex" && container_key == "m") {
    if (value_int) rec.UtPexId = static_cast<uint8_t>(static_cast<uint64_t>(*value_int));
  }
  return 1;
}

// All levels share pos and err, so a nested call moves its caller forward too. pending tells
// whether the next string is a key or a value. In "d1:md6:ut_pexi1eee" the key "m" becomes the
// container key of the inner call, which then stores 1 as UtPexId.
void ExProto_WalkBencode(int32_t depth, const std::string& container_key, const uint8_t* buf, int64_t length,
                         ExtHandshakeRec& rec, int64_t& pos, uint8_t& err) {
  if (depth >= kExtMaxDepth || err || !buf) return;
  std::string key = container_key;
  bool pending = false;
  const std::string container = Text_Lower(container_key);

  while (pos >= 0 && pos < length) {
    const uint8_t c = buf[pos];
    if (c == 'd' || c == 'D' || c == 'l' || c == 'L') {
      ++pos;
      ExProto_WalkBencode(depth + 1, key, buf, length, rec, pos, err);
      pending = false;
    } else if (c == 'i' || c == 'I') {
      uint8_t bad = 0;
      const int64_t v = TorrentFiles_ReadBencodeInt(buf, pos, length, bad);
      if (bad) {
        err = 1;
      } else if (pending) {
        ExProto_ApplyKey(key, container, std::string(), &v, rec);
        pending = false;
      }
    } else if (c >= '0' && c <= '9') {
      uint8_t bad = 0;
      // key still names the value about to be read, so the client name is decoded as UTF-8 and
      // other text as ANSI.
      const TextFormat format = Text_Lower(key) == "v" ? TextFormat::Utf8 : TextFormat::Ansi;
      std::string text = TorrentFiles_ReadBencodeString(buf, pos, length, format, bad);
      if (bad) {
        err = 1;
      } else if (!pending && !text.empty()) {
        key = std::move(text);
        pending = true;
      } else {
        ExProto_ApplyKey(key, container, text, nullptr, rec);
        pending = false;
        key.clear();
      }
    } else if (c == 'e' || c == 'E') {
      ++pos;
      return;
    } else {
      ++pos;
      // At the top level a stray byte just ends the walk and what was read stands; inside a
      // container it fails the whole handshake.
      if (depth == 0) return;
      err = 1;
    }
    if (err) return;
  }
}

std::unique_ptr<uint8_t[]> ExProto_PadPayload(const uint8_t* payload, int64_t length) {
  if (length < 0 || (length > 0 && !payload)) return nullptr;
  // The extra byte means a zero length still gives a block, so an empty payload parses as a
  // handshake without keys.
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[static_cast<size_t>(length) + 1]);
  if (!copy) return copy;
  if (length > 0) std::memcpy(copy.get(), payload, static_cast<size_t>(length));
  copy[static_cast<size_t>(length)] = 0;
  return copy;
}

int ExProto_ParseHandshake(const uint8_t* payload, int64_t length, ExtHandshakeRec& rec) {
  rec = ExtHandshakeRec{};
  std::unique_ptr<uint8_t[]> buf = ExProto_PadPayload(payload, length);
  if (!buf) return 0;
  int64_t pos = 0;
  uint8_t err = 0;
  ExProto_WalkBencode(0, std::string(), buf.get(), length, rec, pos, err);
  if (err) {
    // Keys stored before the error was met are wiped, so a half-read handshake is not applied.
    rec = ExtHandshakeRec{};
    return 0;
  }
  return 1;
}

}  // namespace vk
