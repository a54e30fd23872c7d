/*
 * Carries one HTTP announce over a slot's TCP connection as a state machine that moves on a little
 * with each TrackerTcp_Step call, from connecting through sending to receiving, with redirects
 * looping back to connecting. Replies gather in the slot's RxBuffer, RxUsed counting the bytes,
 * and the header scan leaves its findings in slot.Http, where BodyStart 0 means the header's end
 * has not been found yet. Once the length, the last chunk or the time limit ends the reply, the
 * body is unwrapped and moved to offset 0 of the buffer, which is where the bencode parser is
 * pointed. The outcome stays in slot.State and slot.Message for the code that finishes slots.
 */
#include "tracker/Tracker_TCP.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/Constant.h"
#include "platform/net.h"
#include "platform/text.h"
#include "tracker/Tracker_IO.h"

namespace vk {

namespace {

// Bigger than any buffer a slot has: such a length is never reached.
constexpr int64_t kLengthCap = int64_t{1} << 48;

// Changes A to Z alone and keeps the length, so an offset found in the lowered copy is valid in
// the original text. ScanHeader relies on this to search names in one and cut values from the
// other.
std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Null stands for a regular announce, and the request then carries no event parameter.
const char* EventName(uint8_t event) {
  switch (event) {
    case kEventStarted: return "started";
    case kEventStopped: return "stopped";
    case kEventCompleted: return "completed";
    default: return nullptr;
  }
}

// The rest of the header line after the first occurrence of name (searched in
// the lower-case text); false when there is none before the body.
bool HeaderValue(std::string_view text, std::string_view lower, std::string_view name, const std::string& line_end,
                 int64_t body_start, std::string_view& value) {
  const size_t at = lower.find(name);
  // A match at or past body_start lies in the reply body, which is part of the searched text, and
  // must not pass for a header.
  if (at == std::string_view::npos || static_cast<int64_t>(at) >= body_start) return false;
  const size_t first = at + name.size();
  size_t end = text.find(line_end, first);
  if (end == std::string_view::npos) end = text.size();
  value = text.substr(first, end - first);
  return true;
}

bool IsHex(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The signed subtraction makes a line end that is cut off by total fail before memcmp could read
// beyond it. Callers keep total within the buffer's size.
bool MatchAt(const std::vector<uint8_t>& buf, int64_t pos, int64_t total, const std::string& s) {
  if (static_cast<int64_t>(s.size()) > total - pos) return false;
  return std::memcmp(buf.data() + pos, s.data(), s.size()) == 0;
}

// Position of the line end at or after pos in the text that ends at the
// first zero byte; -1 when none.
int64_t FindLineEnd(const std::vector<uint8_t>& buf, int64_t pos, int64_t total, const std::string& le) {
  for (int64_t p = pos; p < total && buf[p] != 0; ++p)
    if (MatchAt(buf, p, total, le)) return p;
  return -1;
}

// Decodes the whole body as chunked; on success the buffer holds the body
// alone and RxUsed = RxSize = its length.
int64_t DecodeSlotChunked(TrackerSlotRec& slot) {
  const int64_t len = TrackerTcp_DecodeChunked(slot.RxBuffer, slot.Http.BodyStart, slot.RxUsed, slot.Http.LineEnd);
  if (len > 0) {
    slot.RxUsed = slot.RxSize = static_cast<int32_t>(len);
    // The header is gone from the buffer, so the body now starts at 0. As 0 also means "header not
    // found", the caller has to end the reply in the same step, or the next bytes would be scanned
    // as a header.
    slot.Http.BodyStart = 0;
  }
  return len;
}

// The header scan, run while the end of the header has not been found.
// True when the step ends (redirect or error status).
bool ScanHeader(TrackerSlotRec& slot) {
  // Each scan starts over from the first byte, so a header arriving in pieces needs no saved
  // position. False means either that more bytes are needed or that the header was accepted;
  // BodyStart tells the two apart.
  HttpReplyStateRec& http = slot.Http;
  const std::string_view text(reinterpret_cast<const char*>(slot.RxBuffer.data()), static_cast<size_t>(slot.RxUsed));
  const size_t lf = text.find('\n');
  const size_t cr = text.find('\r');
  if (lf == std::string_view::npos && cr == std::string_view::npos) return false;
  std::string le;
  // When both characters occur, the first of each must be neighbours, and their order gives the
  // two-byte line end. With one kind present, that character is the line end.
  if (lf != std::string_view::npos && cr != std::string_view::npos) {
    if (lf + 1 == cr) le = "\n\r";
    else if (cr + 1 == lf) le = "\r\n";
    else return false;
  } else {
    le = lf != std::string_view::npos ? "\n" : "\r";
  }
  // This may be provisional: if the bytes stop between "\r" and "\n", the line end is taken as
  // "\r" for now. No empty line is found then, BodyStart stays 0, and the next scan sets it again.
  http.LineEnd = le;

  const std::string lower = LowerAscii(text);
  const size_t http_at = lower.find("http/");
  if (http_at == std::string::npos) return false;
  const size_t blank = lower.find(' ', http_at);
  if (blank == std::string::npos) return false;
  const size_t empty_line = text.find(le + le, blank);
  if (empty_line == std::string_view::npos) return false;
  // Skips the end of the last header line and the empty line after it: with "\r\n" and empty_line
  // at 100, the body starts at 104.
  http.BodyStart = static_cast<int64_t>(empty_line + 2 * le.size());

  const size_t status_end = text.find(le, blank);
  if (status_end == std::string_view::npos || static_cast<int64_t>(status_end) >= http.BodyStart) return false;
  // For "HTTP/1.1 200 OK" the cut from the first blank is " 200 OK", trimmed to "200 OK", and the
  // next statement keeps "200".
  std::string_view status = TrimBlanks(text.substr(blank, status_end - blank));
  status = status.substr(0, status.find(' '));

  std::string_view value;
  if (status == "200") {
    if (!http.Compressed && HeaderValue(text, lower, "content-encoding:", le, http.BodyStart, value)) {
      const std::string v = LowerAscii(value);
      if (v.find("gzip") != std::string::npos || v.find("deflate") != std::string::npos) http.Compressed = 1;
    }
    if (!http.Chunked && HeaderValue(text, lower, "transfer-encoding:", le, http.BodyStart, value) &&
        LowerAscii(value).find("chunked") != std::string::npos)
      http.Chunked = 1;
    if (HeaderValue(text, lower, "content-length:", le, http.BodyStart, value)) {
      value = TrimBlanks(value);
      bool digits = !value.empty();
      int64_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') {
          digits = false;
          break;
        }
        // The cap is applied at every digit, so a long run of digits cannot overflow, and the
        // capped value is a length no reply will reach.
        n = std::min(kLengthCap, n * 10 + (c - '0'));
      }
      // A missing, zero or non-numeric length leaves ContentLength as it was, and the reply then
      // ends by its last chunk or by the time limit.
      if (digits && n > 0) http.ContentLength = n;
    }
    // Not the end of the step: the caller goes on to check whether the body that came with the
    // header is already complete.
    return false;
  }
  if (status == "301" || status == "302" || status == "303" || status == "304" || status == "307") {
    if (HeaderValue(text, lower, "location:", le, http.BodyStart, value)) {
      value = TrimBlanks(value);
      if (!value.empty()) {
        // The target as the tracker wrote it: paths and pass keys are case-sensitive.
        slot.Location = plat::Text_AnsiToUtf8(value);
        slot.State = kSlotRedirect;
        return true;
      }
    }
    return false;  // no target: read on like a reply without a length
  }
  // Drops the protocol word, so "HTTP/1.1 404 Not Found" is reported as "404 Not Found".
  std::string_view first_line = text.substr(0, text.find(le));
  const size_t first_blank = first_line.find(' ');
  first_line = first_blank == std::string_view::npos ? std::string_view() : first_line.substr(first_blank + 1);
  slot.State = kSlotError;
  slot.Message = "Ошибка \"" + plat::Text_AnsiToUtf8(first_line) + "\".";
  return true;
}

}  // namespace

// --- helpers -------------------------------------------------------------------

int64_t Gzip_Inflate(const uint8_t* src, int64_t src_length, uint8_t* dst, int64_t capacity) {
  // zlib counts its input and output in 32-bit fields, so larger sizes are refused rather than
  // truncated by the casts below.
  if (!src || src_length <= 0 || !dst || capacity <= 0 || src_length > UINT32_MAX || capacity > UINT32_MAX) return 0;
  z_stream z;
  std::memset(&z, 0, sizeof z);
  // A window of 15 bits plus 32 makes zlib detect a gzip or a zlib wrapper by itself; raw deflate
  // data without a wrapper fails.
  if (inflateInit2(&z, 15 + 32) != Z_OK) return 0;
  z.next_in = const_cast<Bytef*>(src);
  z.avail_in = static_cast<uInt>(src_length);
  z.next_out = dst;
  z.avail_out = static_cast<uInt>(capacity);
  const int r = inflate(&z, Z_FINISH);
  const int64_t produced = capacity - static_cast<int64_t>(z.avail_out);
  inflateEnd(&z);
  // Z_FINISH asks for everything in one call, so cut-off input or output larger than capacity does
  // not reach Z_STREAM_END and gives 0, never a partial result.
  return r == Z_STREAM_END && produced > 0 && produced <= capacity ? produced : 0;
}

// Escapes every byte, letters and digits included, so "A" becomes "%41" and a 20-byte hash takes
// 60 characters.
std::string Http_UrlEncodeBytes(const uint8_t* bytes, int64_t count) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  if (!bytes || count <= 0) return out;
  out.reserve(static_cast<size_t>(count) * 3);
  for (int64_t i = 0; i < count; ++i) {
    out += '%';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

std::string Http_UrlEncodeString(const std::string& text) {
  if (text.empty()) return std::string();
  // The escapes are made from the ANSI bytes, not the UTF-8 ones, so a non-ASCII character is sent
  // in the system code page.
  const std::string ansi = plat::Text_Utf8ToAnsi(text);
  return Http_UrlEncodeBytes(reinterpret_cast<const uint8_t*>(ansi.data()), static_cast<int64_t>(ansi.size()));
}

// --- the request -----------------------------------------------------------------

std::string TrackerTcp_BuildRequest(const AnnounceRequestRec& r) {
  const TrackerUrlParts url = TrackerIO_ParseUrl(r.Url);
  std::string req = "GET ";
  // A URL without a path gets "/announce". A path that already has a query is continued with "&",
  // so "/ann?pk=1" becomes "/ann?pk=1&info_hash=...".
  if (url.Path.empty()) {
    req += "/announce?";
  } else {
    req += url.Path;
    req += url.Path.find('?') == std::string::npos ? "?" : "&";
  }
  req += "info_hash=" + Http_UrlEncodeBytes(r.InfoHash.data(), static_cast<int64_t>(r.InfoHash.size()));
  req += "&peer_id=" + Http_UrlEncodeString(NetShared.OwnPeerIdText);
  req += "&port=" + std::to_string(r.Port);
  req += "&uploaded=" + std::to_string(r.Uploaded);
  req += "&downloaded=" + std::to_string(r.Downloaded);
  req += "&left=" + std::to_string(r.Left);
  // Values above 1 leave the parameter out; no_peer_id below follows the same rule.
  if (r.Compact <= 1) req += "&compact=" + std::to_string(r.Compact);
  if (!r.Key.empty()) req += "&key=" + r.Key;
  if (const char* ev = EventName(r.Event)) req += std::string("&event=") + ev;
  if (r.NumWant != 0) req += "&numwant=" + std::to_string(r.NumWant);
  // A tracker id is the tracker's own bytes: encoded so that none of them
  // can end the parameter or the request line.
  if (!r.TrackerId.empty()) req += "&trackerid=" + Http_UrlEncodeString(r.TrackerId);
  if (r.NoPeerId <= 1) req += "&no_peer_id=" + std::to_string(r.NoPeerId);
  req += " HTTP/1.1\r\n";
  req += "Host: " + url.Host;
  // The port goes into Host just when the URL spells one out; the default of 80 is not added.
  if (!url.PortText.empty()) req += ":" + url.PortText;
  req += "\r\n";
  req += std::string("User-Agent: ") + kTrackerUserAgent + "\r\n";
  req += "Accept-Encoding: gzip\r\n";
  req += "Connection: close\r\n";
  req += "\r\n";
  return plat::Text_Utf8ToAnsi(req);
}

// --- the steps -------------------------------------------------------------------

void TrackerTcp_Step(TrackerSlotRec& slot, int32_t now) {
  // States without a case here are left untouched, so a finished slot can be stepped again without
  // harm to its outcome.
  switch (slot.State) {
    case kSlotConnect:
      TrackerTcp_PollConnect(slot, now);
      break;
    case kSlotSend:
      if (TrackerTcp_SendRequest(slot)) {
        // A "stopped" announce is done once it is sent; its reply is not awaited. For the others
        // StateTime now starts the reply clock that TrackerTcp_FinishReply checks.
        slot.State = slot.Request.Event == kEventStopped ? kSlotDone : kSlotReceive;
        slot.StateTime = now;
      } else {
        slot.State = kSlotError;
        slot.Message = kMsgSendFailed;
      }
      break;
    case kSlotReceive:
      if (slot.Request.Event == kEventStopped) {
        slot.State = kSlotDone;
        break;
      }
      TrackerTcp_ReceiveResponse(slot, now);
      // Parsing happens in the step that completed the body, so a slot left in kSlotDone by this
      // path has its Reply filled in.
      if (slot.State == kSlotDone &&
          Tracker_ParseResponse(slot.RxBuffer.data(), slot.RxUsed, slot.Reply) != 0) {
        slot.State = kSlotError;
        slot.Message = kMsgMalformedReply;
      }
      break;
    case kSlotRedirect:
      if (!slot.Location.empty() && slot.RedirectCount < kMaxRedirects) {
        // The target must be copied before TrackerIO_ResetSlot, which empties Location. The reset
        // also closes the old connection and clears the old header findings, without which the new
        // reply would be read with the previous BodyStart.
        slot.Request.Url = slot.Location;
        slot.Location.clear();
        ++slot.RedirectCount;
        TrackerIO_ResetSlot(slot);
        slot.StateTime = now;
        slot.Conn = TrackerIO_OpenConnection(slot);
        if (slot.Conn) {
          slot.State = kSlotConnect;
          slot.StateTime = now;
        } else {
          slot.State = kSlotUnreachable;
          slot.Message = kMsgNoNetwork;
        }
      } else {
        slot.State = kSlotUnreachable;
        slot.Message = kMsgRedirectFailed;
      }
      break;
    default:
      break;
  }
}

void TrackerTcp_PollConnect(TrackerSlotRec& slot, int32_t now) {
  // A wait of 0 only polls, so one slow tracker does not hold up the other slots.
  const int signalled = plat::NetEvent_Wait(slot.ConnectEvent, 0);
  if (signalled < 0) return;
  bool ended = false, failed = false;
  if (signalled == 1) {
    plat::NetEventState st;
    if (!plat::NetEvent_Enum(slot.Conn, slot.ConnectEvent, st)) return;
    if (st.events & plat::kNetEvConnect) {
      ended = true;
      failed = st.connect_error != 0;
    }
  }
  if (!ended) {
    // No connect result yet: the slot stays in this state until kHttpConnectSeconds have passed
    // since StateTime, then counts as failed.
    if (now - slot.StateTime < kHttpConnectSeconds) return;
    failed = true;
  }
  if (!failed) {
    // The event selection is cancelled first because Winsock refuses blocking mode while one is
    // active. Blocking mode is what lets TrackerTcp_SendRequest hand over the whole request in one
    // call.
    plat::NetEvent_Select(slot.Conn, slot.ConnectEvent, 0);
    plat::Conn_SetNonBlocking(slot.Conn, false);
    plat::NetEvent_Close(slot.ConnectEvent);
    slot.ConnectEvent = 0;
    slot.State = kSlotSend;
    slot.StateTime = now;
  } else {
    slot.State = kSlotUnreachable;
    slot.Message = kMsgTrackerUnreachable;
    plat::NetEvent_Close(slot.ConnectEvent);
    slot.ConnectEvent = 0;
    plat::Conn_Close(slot.Conn);
    slot.Conn = 0;
  }
}

int TrackerTcp_SendRequest(TrackerSlotRec& slot) {
  if (!slot.Conn) return 0;
  const std::string req = TrackerTcp_BuildRequest(slot.Request);
  const int64_t sent = plat::Conn_Send(slot.Conn, req.data(), static_cast<int64_t>(req.size()));
  // A partial send counts as failure, as nothing keeps the position from which to resume.
  return sent == static_cast<int64_t>(req.size()) ? 1 : 0;
}

void TrackerTcp_ReceiveResponse(TrackerSlotRec& slot, int32_t now) {
  slot.RxSize = static_cast<int32_t>(slot.RxBuffer.size());
  if (slot.RxBuffer.empty() || slot.RxUsed >= slot.RxSize || slot.RxUsed < 0 || !slot.Conn) return;
  bool read = false;
  // The socket is in blocking mode by now, so the code reads no more than is already waiting; a
  // receive with nothing there would stall the step.
  const int64_t waiting = plat::Conn_Available(slot.Conn);
  if (waiting > 0) {
    const int64_t room = std::min<int64_t>(waiting, slot.RxSize - slot.RxUsed);
    const int64_t got = plat::Conn_Receive(slot.Conn, slot.RxBuffer.data() + slot.RxUsed, room);
    if (got > 0) {
      read = true;
      slot.RxUsed += static_cast<int32_t>(std::min(got, room));
      if (TrackerTcp_AcceptBytes(slot)) return;
    }
  }
  if (!read) {
    // Nothing waiting: a send of zero bytes tells a broken connection from
    // one that is merely quiet (a closed one is quiet too).
    if (plat::Conn_Send(slot.Conn, nullptr, 0) < 0) {
      const int code = plat::Net_LastErrorCode();
      // The socket's error text ends the slot just while no header has been found; after that, a
      // failed probe leaves the state alone.
      if (slot.Http.BodyStart == 0 && code != 0) {
        const std::string text = plat::Net_ErrorText(code);
        if (!text.empty()) {
          slot.State = kSlotError;
          slot.Message = text;
        }
      }
      return;
    }
  }
  // Reached after a read too, when the bytes did not finish the reply, so a last chunk is noticed
  // in the step that received it.
  TrackerTcp_FinishReply(slot, now);
}

bool TrackerTcp_AcceptBytes(TrackerSlotRec& slot) {
  slot.RxSize = static_cast<int32_t>(slot.RxBuffer.size());
  // The test comes before any parsing, so header and body together must stay below the buffer
  // size: at most 65,535 bytes in a buffer of 65,536.
  if (slot.RxUsed >= slot.RxSize) {
    slot.State = kSlotError;
    slot.Message = kMsgBufferFullPrefix + std::to_string(slot.RxSize) + ").";
    return true;
  }
  if (slot.Http.BodyStart == 0 && ScanHeader(slot)) return true;
  const HttpReplyStateRec& http = slot.Http;
  // With BodyStart 120 and ContentLength 300 the reply is complete at RxUsed 420; bytes beyond
  // that are not taken into the body.
  if (http.BodyStart > 0 && http.ContentLength > 0 && slot.RxUsed - http.BodyStart >= http.ContentLength) {
    const int64_t len = TrackerTcp_ExtractBody(slot, http.BodyStart, http.ContentLength, http.Compressed);
    slot.State = len > 0 ? kSlotDone : kSlotError;
    return true;
  }
  return false;
}

void TrackerTcp_FinishReply(TrackerSlotRec& slot, int32_t now) {
  HttpReplyStateRec& http = slot.Http;
  // Tried again at each step, which works because a failed decode leaves the buffer and BodyStart
  // unchanged.
  if (http.BodyStart > 0 && http.Chunked && DecodeSlotChunked(slot) > 0) {
    slot.State = TrackerTcp_ExtractBody(slot, 0, slot.RxUsed, http.Compressed) > 0 ? kSlotDone : kSlotError;
    return;
  }
  // The time runs from the sending of the request, and arriving bytes do not restart it. A plain
  // reply with no length is therefore held until the limit has passed, and what has arrived by
  // then is taken as its body.
  if (now - slot.StateTime <= kHttpReplySeconds) return;
  if (http.BodyStart > 0 && !http.LineEnd.empty()) {
    if (http.Chunked && DecodeSlotChunked(slot) <= 0) {
      slot.State = kSlotError;
      slot.Message = kMsgNoHttpReply;
      return;
    }
    if (TrackerTcp_ExtractBody(slot, http.BodyStart, slot.RxUsed - http.BodyStart, http.Compressed) > 0) {
      slot.State = kSlotDone;
      return;
    }
  }
  slot.State = kSlotError;
  slot.Message = kMsgNoHttpReply;
}

int64_t TrackerTcp_ExtractBody(TrackerSlotRec& slot, int64_t start, int64_t length, uint8_t compressed) {
  // The length is compared with what remains after start instead of adding the two, so a huge
  // length cannot overflow the check.
  if (start < 0 || length <= 0 || start > slot.RxUsed || length > slot.RxUsed - start ||
      slot.RxUsed > static_cast<int64_t>(slot.RxBuffer.size()))
    return 0;
  const uint8_t* body = slot.RxBuffer.data() + start;
  // The gzip signature is enough on its own, so a compressed body is unpacked even when the header
  // did not announce it.
  const bool gzip_magic = length >= 3 && body[0] == 0x1F && body[1] == 0x8B && body[2] == 0x08;
  std::vector<uint8_t> out;
  if (compressed == 1 || gzip_magic) {
    // Bounds the unpacked size: a 500-byte body may grow to 15,000 bytes, and one that needs more
    // is rejected by Gzip_Inflate.
    const int64_t cap = length * 10 + 10000;
    if (!TrackerIO_AllocBuffer(out, cap)) {
      slot.Message = kMsgNoMemory;
      return 0;
    }
    const int64_t produced = Gzip_Inflate(body, length, out.data(), cap);
    if (produced <= 0) return 0;
    // A bencoded dictionary ends in "e", so whatever follows the last one is cut: "de\r\n" keeps 2
    // of its 4 bytes. Without any "e" the whole output is kept.
    int64_t cut = produced;
    for (int64_t i = produced - 1; i >= 0; --i) {
      if (out[i] == 'e' || out[i] == 'E') {
        cut = i + 1;
        break;
      }
    }
    // The swap comes after everything that can fail, so on a return of 0 the slot still holds the
    // received bytes.
    slot.RxBuffer.swap(out);
    slot.RxSize = static_cast<int32_t>(cap);
    slot.RxUsed = static_cast<int32_t>(cut);
    return cut;
  }
  if (!TrackerIO_AllocBuffer(out, length)) {
    slot.Message = kMsgNoMemory;
    return 0;
  }
  std::memcpy(out.data(), body, static_cast<size_t>(length));
  slot.RxBuffer.swap(out);
  slot.RxSize = slot.RxUsed = static_cast<int32_t>(length);
  return length;
}

// Gathers the chunks in a separate buffer and swaps it in at the very end. For
// "4\r\nabcd\r\n0\r\n\r\n" it copies 4 bytes, meets the zero size and returns 4. A 0 covers
// incomplete, malformed and empty bodies as well as failed memory, so the caller cannot tell these
// apart.
int64_t TrackerTcp_DecodeChunked(std::vector<uint8_t>& buf, int64_t start, int64_t total,
                                 const std::string& line_end) {
  if (buf.empty() || total <= 0 || line_end.empty() || total > static_cast<int64_t>(buf.size()) || start < 0 ||
      start >= total)
    return 0;
  std::vector<uint8_t> out;
  // The payload is always shorter than its chunked form, so total bytes are enough for every copy
  // below.
  if (!TrackerIO_AllocBuffer(out, total)) return 0;
  const int64_t le = static_cast<int64_t>(line_end.size());
  int64_t pos = start, collected = 0;
  bool last_chunk = false;
  while (!last_chunk) {
    const int64_t size_end = FindLineEnd(buf, pos, total, line_end);
    if (size_end <= pos) return 0;  // no line end yet, or an empty size line
    int64_t size = 0;
    for (int64_t p = pos; p < size_end; ++p) {
      if (!IsHex(buf[p])) return 0;  // extensions after ";" are not taken
      // Hexadecimal, so "1A" gives 1 * 16 + 10 = 26; the cap keeps a long size line from
      // overflowing.
      size = std::min(kLengthCap, size * 16 + HexValue(buf[p]));
    }
    pos = size_end + le;
    if (size > 0) {
      if (size > total - pos) return 0;  // the rest has not arrived
      std::memcpy(out.data() + collected, buf.data() + pos, static_cast<size_t>(size));
      collected += size;
      pos += size;
    } else {
      // The loop ends after this pass, once the line ends that follow the zero size have been
      // skipped.
      last_chunk = true;
    }
    while (pos < total && MatchAt(buf, pos, total, line_end)) pos += le;
    // Without its zero-size chunk the body may still be growing.
    if (!last_chunk && pos >= total) return 0;
  }
  // The line ends after the last chunk must reach exactly to total; trailer lines or extra bytes
  // there make the decode fail.
  if (pos != total || collected <= 0) return 0;
  out.resize(static_cast<size_t>(collected));
  buf.swap(out);
  return collected;
}

}  // namespace vk
