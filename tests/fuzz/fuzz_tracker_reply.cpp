// Tracker replies from a hostile tracker. The first byte chooses the target:
// even, the bencode walker on the rest; odd, the HTTP reply machine (header
// scan, content length, chunked and gzip bodies, time-out) fed the rest in
// pieces whose sizes come from the second byte, then the walker on the body
// it extracts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tracker/Tracker_IO.h"
#include "tracker/Tracker_TCP.h"

namespace {

void CheckReply(const vk::TrackerReplyRec& r) {
  for (const auto& p : r.Peers)
    if (!p.IpText.empty() && !vk::Tracker_IsDottedIPv4(p.IpText)) std::abort();
}

void Walk(const uint8_t* data, size_t size) {
  std::vector<uint8_t> buf(data, data + size);  // exact bounds for the sanitizer
  vk::TrackerReplyRec reply;
  vk::Tracker_ParseResponse(buf.data(), int64_t(buf.size()), reply);
  CheckReply(reply);
}

void Http(const uint8_t* data, size_t size, uint8_t piece_seed) {
  vk::TrackerSlotRec slot;
  slot.RxBuffer.assign(vk::kSlotBufferSize, 0);
  slot.RxSize = vk::kSlotBufferSize;
  slot.State = vk::kSlotReceive;
  slot.StateTime = 100;
  size_t at = 0;
  int32_t now = 100;
  while (at < size && slot.State == vk::kSlotReceive) {
    size_t piece = 1 + (piece_seed + at) % 97;
    if (piece > size - at) piece = size - at;
    const size_t room = slot.RxBuffer.size() - size_t(slot.RxUsed);
    if (piece > room) piece = room;
    std::memcpy(slot.RxBuffer.data() + slot.RxUsed, data + at, piece);
    slot.RxUsed += int32_t(piece);
    at += piece;
    if (vk::TrackerTcp_AcceptBytes(slot)) break;
    vk::TrackerTcp_FinishReply(slot, now);
    if (size_t(slot.RxUsed) > slot.RxBuffer.size()) std::abort();
  }
  if (slot.State == vk::kSlotReceive) vk::TrackerTcp_FinishReply(slot, now + 11);
  if (size_t(slot.RxUsed) > slot.RxBuffer.size() || slot.RxSize != int32_t(slot.RxBuffer.size())) std::abort();
  if (slot.State == vk::kSlotReceive) std::abort();  // the time-out always ends it
  if (slot.State == vk::kSlotDone) {
    if (slot.RxUsed <= 0) std::abort();
    std::vector<uint8_t> body(slot.RxBuffer.begin(), slot.RxBuffer.begin() + slot.RxUsed);
    vk::Tracker_ParseResponse(body.data(), int64_t(body.size()), slot.Reply);
    CheckReply(slot.Reply);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  if ((data[0] & 1) == 0) {
    Walk(data + 1, size - 1);
  } else {
    std::vector<uint8_t> input(data + 2, data + size);
    Http(input.data(), input.size(), data[1]);
  }
  return 0;
}
