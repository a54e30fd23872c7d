// The ut_pex reader on arbitrary payloads, copied into blocks of their exact
// size; what it takes is applied to a peer list with a record limit and must
// survive our own message builder unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <string>
#include <vector>

#include "peer/ut_pex.h"

namespace {
struct FuzzPeer {
  int32_t Ip = 0;
  uint16_t Port = 0;
  uint32_t Flags = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int64_t n = static_cast<int64_t>(size);
  std::vector<uint8_t> payload(data, data + size);
  std::vector<vk::PexPeerRec> list;
  const int ok = vk::Pex_ParseMessage(payload.data(), n, list);
  if (!ok && !list.empty()) std::abort();
  if (list.size() > 2 * static_cast<size_t>(vk::kPexMaxPeers)) std::abort();
  if (list.size() * 6 > size) std::abort();

  std::list<FuzzPeer> peers;
  vk::Pex_OnMessage(1, 0, peers, payload.data(), n, [&](int32_t ip) -> FuzzPeer* {
    if (peers.size() >= 400) return nullptr;
    peers.emplace_back();
    peers.back().Ip = ip;
    return &peers.back();
  });
  if (peers.size() > 400) std::abort();
  for (const FuzzPeer& p : peers)
    if ((p.Flags & vk::kPeerFlagPexLearned) == 0) std::abort();

  if (list.size() > static_cast<size_t>(vk::kPexMaxPeers)) list.resize(vk::kPexMaxPeers);
  int32_t len = 0;
  std::unique_ptr<uint8_t[]> msg = vk::Pex_BuildMessage(list, len);
  if (!msg || len > 7 * static_cast<int64_t>(list.size()) + 103) std::abort();
  std::vector<uint8_t> body(msg.get() + 6, msg.get() + len);
  std::vector<vk::PexPeerRec> back;
  if (!vk::Pex_ParseMessage(body.data(), static_cast<int64_t>(body.size()), back)) std::abort();
  if (back.size() != list.size()) std::abort();
  for (size_t i = 0; i < list.size(); ++i)
    if (back[i].Ip != list[i].Ip || back[i].Port != list[i].Port) std::abort();
  return 0;
}
