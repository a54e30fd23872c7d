// Client names for the peers tab, derived from a peer's 20-byte peer id when
// its extension handshake named no client.
#pragma once
#include <string>
#include <string_view>

namespace vk {

// The peer id's raw bytes, one character per byte (the text ends at the
// first zero byte), to a display text in UTF-8: a known client's name and
// version, or the id itself between "???? (" and ")". Pure; any thread.
std::string ClientName_DecodePeerId(std::string_view peer_id);

// Version characters ("0"-"9", "A"-"Z", "a"-"z", "." and "-" stand for
// 0 to 63) to a dotted version text: "1440" gives "1.4.4", "A00B" "10.0.0.11".
// Input and output are single-byte text.
std::string ClientName_FormatVersion(std::string_view chars);

}  // namespace vk
