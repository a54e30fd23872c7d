// UDP announce (the connect / announce exchange of UDP trackers): the step
// machine of a UDP request slot, both datagrams, the checks on the replies
// and the reply wait. The slot pool calls UdpTracker_Step once per pass.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/Structures.h"

namespace vk {

inline constexpr const char* kMsgUdpSendFailed = "Ошибка передачи данных.";
inline constexpr const char* kMsgUdpNoReply = "Трекер не ответил на запрос.";
inline constexpr const char* kMsgUdpBadPacket = "Ошибка UDP пакета.";
inline constexpr const char* kMsgUdpBadFormat = "Ошибка формата данных.";

inline constexpr int32_t kUdpReplySeconds = 16;  // the wait fails after more than this
inline constexpr int64_t kUdpMaxDatagram = 2048;

// Draws the transaction id of a connect request; empty: the module's own
// generator (0 to 2,147,483,647). Tests may replace it.
extern std::function<int32_t()> UdpTracker_DrawTxId;

// One step of a UDP slot by its state (1 send connect, 9 wait for its reply,
// 2 send announce, 3 wait for its reply); nothing in other states.
void UdpTracker_Step(TrackerSlotRec& slot, int32_t now);
void UdpTracker_SendConnect(TrackerSlotRec& slot, int32_t now);
// 0 when the announce went out, 1 when it did not (the state stays 2).
int UdpTracker_SendAnnounce(TrackerSlotRec& slot, int32_t now);
void UdpTracker_ReceiveAnnounce(TrackerSlotRec& slot, int32_t now);
// Collects datagrams into RxBuffer; 1 once at least expected bytes are there.
int UdpTracker_Receive(TrackerSlotRec& slot, int32_t expected, int32_t now);

// The datagrams as sent.
void UdpTracker_BuildConnect(const TrackerSlotRec& slot, uint8_t out[16]);
void UdpTracker_BuildAnnounce(const TrackerSlotRec& slot, uint8_t out[98]);
// Reply header (20 bytes) and peers into reply.
void UdpTracker_ParseAnnounce(const uint8_t* data, int64_t length, const uint8_t* header, TrackerReplyRec& reply);
// Text for a reply that is not the expected one; tx_id as in the request.
std::string UdpTracker_GetErrorText(const uint8_t* data, int64_t length, int32_t tx_id);

}  // namespace vk
