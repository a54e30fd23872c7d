// Tracker replies and request slots: the bencode walker that turns an HTTP
// reply body into a TrackerReplyRec, the merge of reply peers into a
// torrent's candidates, the per-slot primitives (add, open, reset, close,
// step) that the slot pool runs, and the identity sent with every announce.
#pragma once
#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include "core/Structures.h"

namespace vk {

extern NetSharedRec NetShared;

// Texts a slot can end with.
inline constexpr const char* kMsgHostNotFoundNew = "Хост не найден!";
inline constexpr const char* kMsgHostNotFoundRearmed = "Хост не найден";
inline constexpr const char* kMsgSlotTimedOut = "Превышен интервал запроса (сброс по таймауту)";
inline constexpr const char* kMsgMalformedReply = "Ошибка при интерпретации ответа";

inline constexpr int32_t kSlotBufferSize = 65536;

// Draws OwnPeerIdText / OwnPeerId and TrackerKey / TrackerKeyHex once per
// run; later calls keep them. random(lo, hi) gives a whole number in
// [lo, hi]; empty: the module's own generator.
void Tracker_InitIdentity(const std::function<int32_t(int32_t lo, int32_t hi)>& random = {});

// --- reply parsing ----------------------------------------------------------

// A value stored under a reply key.
struct TrackerValue {
  bool IsInt = false;
  int64_t Number = 0;
  std::string Text;
};

// 0 when the body is a well-formed reply, 1 when it is malformed (the record
// then holds what was read before the fault). A body that is not a bencoded
// dictionary is malformed.
uint8_t Tracker_ParseResponse(const uint8_t* data, int64_t length, TrackerReplyRec& reply);
// One container level; pos and err are shared by every level.
void Tracker_ParseBencode(int depth, const std::string& parent_key, const uint8_t* data, int64_t length,
                          TrackerReplyRec& reply, int64_t& pos, uint8_t& err);
// At an "i": the value; err = 1 and pos unchanged when malformed.
int64_t Tracker_ReadBencodeInt(const uint8_t* data, int64_t& pos, int64_t length, uint8_t& err);
// At the length digits: the text (UTF-8, cut at a zero byte); err = 1 and pos
// unchanged when malformed.
std::string Tracker_ReadBencodeString(const uint8_t* data, int64_t& pos, int64_t length, TextFormat format,
                                      uint8_t& err);
// At the value of a "peers" key: 1 on success, 0 when malformed. A length
// that is not a multiple of 6 reads nothing and leaves pos at the digits.
uint8_t Tracker_ReadCompactPeers(TrackerReplyRec& reply, const uint8_t* data, int64_t& pos, int64_t length);
// Stores one key and value; 0 when a peer element could not be added.
uint8_t Tracker_StoreResponseValue(const std::string& key, const TrackerValue& value, TrackerReplyRec& reply,
                                   uint8_t& peer_started);
// Appends the reply's peers to the torrent's candidates (the caller holds
// TorrentListMutex). Reads NetShared.OwnPeerIdText and [Peer] MaxPeer.
void Tracker_MergePeers(TorrentRec& torrent, int32_t tier_id, const TrackerReplyRec& reply);

// True for exactly four dot-separated decimal numbers of 0 to 255.
bool Tracker_IsDottedIPv4(const std::string& text);

// --- URLs -------------------------------------------------------------------

struct TrackerUrlParts {
  std::string Scheme;    // lower case, "" when the URL has no "://"
  std::string Host;
  std::string PortText;  // as written, "" when the URL gives none
  uint16_t Port = 80;    // the port to use: 80 when none or 0 modulo 65,536
  std::string Path;      // from the first "/" after the host, query included; "" when none
};
TrackerUrlParts TrackerIO_ParseUrl(const std::string& url);

// --- request slots ----------------------------------------------------------

// Adds a slot for the job with a fresh receive buffer: Request, JobUrl and
// TierUrl from the job, Protocol by the URL's scheme. 0 when memory failed.
int TrackerIO_AddSlot(std::list<TrackerSlotRec>& slots, const AnnounceJobRec& job);
// Opens the connection for slot.Request.Url: a UDP socket addressed to the
// tracker, or a non-blocking TCP connect with slot.ConnectEvent filled.
// 0 when the URL is empty, the name does not resolve or no socket can be made.
uint64_t TrackerIO_OpenConnection(TrackerSlotRec& slot);
// Ready for a new connection: buffer back to 65,536 zeroed bytes, handles
// closed, Reply, Http and the UDP fields cleared, Message, Location and
// Request.TrackerId emptied.
void TrackerIO_ResetSlot(TrackerSlotRec& slot);
// Frees the buffer and closes the handles.
void TrackerIO_CloseSlot(TrackerSlotRec& slot);
// One protocol step of every slot, in order.
void TrackerIO_StepSlots(std::list<TrackerSlotRec>& slots, int32_t now);
// 0 when a slot already serves the job's torrent, URL and event; else 1.
int TrackerIO_IsJobUnassigned(const std::list<TrackerSlotRec>& slots, const AnnounceJobRec& job);
// The finishing step, about once a second on the tracker thread: ends slots
// older than 240 seconds, hands every finished slot's outcome to its tier
// (found by TierUrl, so a redirect still finds it) under TorrentListMutex,
// reconnects the slots re-armed for their tier's next URL, and deletes the
// others together with their queued jobs. Holds neither lock on entry.
void TrackerIO_HandleFinishedSlots(std::list<TrackerSlotRec>& slots, int32_t now);

// The system's text for the socket error of the last socket call, "" when
// there was none; mode 1 first asks how many bytes are waiting on conn (and
// reports that call's error). The code goes to *code when there is one.
std::string Net_GetSocketErrorText(uint64_t conn, int* code, int mode);

// Grows or replaces a byte buffer without throwing; false when memory ran out.
bool TrackerIO_AllocBuffer(std::vector<uint8_t>& buf, int64_t size);

}  // namespace vk
