// The extension-handshake reader on arbitrary payloads, directly and framed
// as the message loop hands it over. Payloads are copied into blocks of their
// exact size, so that the sanitizer sees every read past their end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "peer/ExProtocol.h"

namespace {
struct FuzzPeer {
  uint8_t Reserved[8] = {0, 0, 0, 0, 0, 0x10, 0, 0};
  uint8_t UtPexId = 0;
  uint16_t Port = 0;
  std::string ClientText;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int64_t n = static_cast<int64_t>(size);
  {
    std::vector<uint8_t> payload(data, data + size);
    vk::ExtHandshakeRec rec;
    const int ok = vk::ExProto_ParseHandshake(payload.data(), n, rec);
    if (!ok && (rec.Port != 0 || rec.UtPexId != 0 || !rec.ClientText.empty())) std::abort();
    if (rec.ClientText.find('\0') != std::string::npos) std::abort();
  }
  // Framed: length prefix, 20, extended id from the first byte, the rest as payload.
  if (size >= 1) {
    std::vector<uint8_t> msg(size + 5);
    const uint32_t d = static_cast<uint32_t>(size + 1);
    msg[0] = static_cast<uint8_t>(d >> 24);
    msg[1] = static_cast<uint8_t>(d >> 16);
    msg[2] = static_cast<uint8_t>(d >> 8);
    msg[3] = static_cast<uint8_t>(d);
    msg[4] = 20;
    msg[5] = data[0] & 1;  // the handshake or peer exchange
    if (size > 1) std::memcpy(msg.data() + 6, data + 1, size - 1);
    FuzzPeer peer;
    int64_t pex_len = -1;
    const int64_t avail = static_cast<int64_t>(msg.size());
    const int r = vk::ExProto_OnMessage(peer, msg.data(), avail, d, [&](const uint8_t* p, int64_t len) {
      if (p != msg.data() + 6) std::abort();
      pex_len = len;
    });
    if (r != 1) std::abort();
    if (msg[5] == 1 && pex_len != n - 1) std::abort();
    // Every shorter hold waits.
    FuzzPeer other;
    if (vk::ExProto_OnMessage(other, msg.data(), avail - 1 - (data[0] >> 1) % avail, d,
                              [](const uint8_t*, int64_t) { std::abort(); }) != 0)
      std::abort();
  }
  return 0;
}
