// HTTP announce: the step machine of an HTTP request slot (non-blocking
// connect, one GET, the reply read as it arrives), with chunked, gzip and
// zlib bodies and redirects. The slot pool calls TrackerTcp_Step once per
// pass (every 200 ms) with the shared clock.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/Structures.h"

namespace vk {

inline constexpr const char* kMsgTrackerUnreachable = "Трекер недоступен!";
inline constexpr const char* kMsgSendFailed = "Ошибка при передаче запроса трекеру";
inline constexpr const char* kMsgNoNetwork = "Нет доступа к сети";
inline constexpr const char* kMsgRedirectFailed = "Ошибка переадресации";
inline constexpr const char* kMsgBufferFullPrefix = "Несогласование данных (>";
inline constexpr const char* kMsgNoHttpReply = "Трекер не ответил на GET запрос.";
inline constexpr const char* kMsgNoMemory = "Ошибка выделения памяти.";

inline constexpr int32_t kHttpConnectSeconds = 20;  // the connect fails at this age
inline constexpr int32_t kHttpReplySeconds = 10;    // the reply is taken after more than this
inline constexpr int kMaxRedirects = 5;

// One step of an HTTP slot by its state (1 connect, 2 send, 3 receive,
// 4 redirect); nothing in other states. Final states 5 to 7 carry the outcome.
void TrackerTcp_Step(TrackerSlotRec& slot, int32_t now);
void TrackerTcp_PollConnect(TrackerSlotRec& slot, int32_t now);
// 1 when the whole request went out in one send.
int TrackerTcp_SendRequest(TrackerSlotRec& slot);
void TrackerTcp_ReceiveResponse(TrackerSlotRec& slot, int32_t now);

// The request as sent: ANSI bytes, request line and headers.
std::string TrackerTcp_BuildRequest(const AnnounceRequestRec& request);

// The reply machine without the socket, for the receive step and the fuzzer.
// After bytes were appended to RxBuffer (RxUsed counts them): the buffer-full
// check, the header scan and the content-length completion. True when the
// step ends here (State set).
bool TrackerTcp_AcceptBytes(TrackerSlotRec& slot);
// Chunked completion and the reply time-out.
void TrackerTcp_FinishReply(TrackerSlotRec& slot, int32_t now);

// Replaces RxBuffer by the body [start, start + length), inflated when
// compressed (or when it starts with a gzip header). The body's length, 0 on
// failure.
int64_t TrackerTcp_ExtractBody(TrackerSlotRec& slot, int64_t start, int64_t length, uint8_t compressed);
// Replaces buf by the decoded chunked body found in [start, total). The
// decoded length; 0 (buf unchanged) while the last chunk has not arrived or
// the coding is not well-formed.
int64_t TrackerTcp_DecodeChunked(std::vector<uint8_t>& buf, int64_t start, int64_t total,
                                 const std::string& line_end);

// One inflate call over a zlib or gzip stream into dst: the bytes produced,
// 0 unless the stream ended within the capacity.
int64_t Gzip_Inflate(const uint8_t* src, int64_t src_length, uint8_t* dst, int64_t capacity);
// Every byte as "%" and two upper-case hexadecimal digits.
std::string Http_UrlEncodeBytes(const uint8_t* bytes, int64_t count);
// The text's ANSI bytes, encoded as above.
std::string Http_UrlEncodeString(const std::string& text);

}  // namespace vk
