// The country and flag of a peer: its address against the address ranges
// that carry their own flag, then the top-level domain of its host name
// against the country table.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/Structures.h"

namespace vk {

// An address with a in the lowest byte (a.b.c.d as it travels) in numeric
// order, as an unsigned value: a·2^24 + b·2^16 + c·2^8 + d.
uint64_t FlagIcon_SwapBytes32(int32_t value);

// One row of the country table. Keys are the row's top-level domains joined
// by "+"; Slot is an IconSlots slot from 11 to 115, 0 for a row without a flag.
struct CountryRowDef {
  const char* Keys;
  const char* Country;
  uint8_t Slot;
};
std::span<const CountryRowDef> FlagIcon_CountryTable();

// The ranges answered with the flag of slot 10 and "ПМР" (numeric order).
struct FlagRangeDef {
  uint32_t First;
  uint32_t Last;
};
std::span<const FlagRangeDef> FlagIcon_Ranges();
inline constexpr int kFlagRangeSlot = 10;
inline constexpr const char* kFlagRangeCountry = "ПМР";
inline constexpr const char* kUnknownCountry = "????";

// The lower-case text after the last "." of a host name; "" when there is
// none or a "\" or "/" comes first from the end.
std::string FlagIcon_Domain(std::string_view host);

// Reads Host and Ip, writes FlagSlot (the value of the flag's IconSlots
// entry, -1 none) and Country. Returns 1.
int FlagIcon_LookupCountry(FlagQueryRec& query);

}  // namespace vk
