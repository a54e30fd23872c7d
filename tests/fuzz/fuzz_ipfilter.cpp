// The "ipfilter.dat" reader on arbitrary bytes: the whole buffer, and every
// line alone. Every range it gives must be ordered, carry a level the file
// can hold, and come back unchanged when written out and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <string>
#include <string_view>

#include "peer/BlockPeer.h"

namespace {

void CheckRange(const vk::IpFilterRangeRec& r) {
  if (vk::BlockPeer_IpValue(r.IpEnd) < vk::BlockPeer_IpValue(r.IpStart)) std::abort();
  if (r.Level > 9999) std::abort();
  vk::IpFilterRangeRec back;
  if (vk::IpFilter_ParseLine(vk::IpFilter_FormatLine(r), back) != vk::IpFilterLine::Range) std::abort();
  if (back.IpStart != r.IpStart || back.IpEnd != r.IpEnd || back.Level != r.Level) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  std::list<vk::IpFilterRangeRec> list;
  const std::string bad = vk::IpFilter_ParseBuffer(bytes, list);
  if (bad.size() > 100 + 32) std::abort();  // the list of numbers stops past 100 characters
  for (const auto& r : list) CheckRange(r);

  // Each line alone gives the same as inside the file.
  size_t lines_ranges = 0;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const size_t end = rest.find_first_of("\r\n");
    const std::string_view line = rest.substr(0, end);
    if (line.size() <= vk::kIpFilterMaxLineBytes) {
      vk::IpFilterRangeRec r;
      if (vk::IpFilter_ParseLine(line, r) == vk::IpFilterLine::Range) {
        CheckRange(r);
        ++lines_ranges;
      }
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + (rest.compare(end, 2, "\r\n") == 0 ? 2 : 1));
  }
  if (lines_ranges != list.size()) std::abort();

  // The address helpers on the raw bytes.
  const std::string_view text(bytes.data(), bytes.size() < 64 ? bytes.size() : 64);
  if (vk::Net_IsValidIp(text)) {
    const int32_t ip = vk::Net_IpToLong(text);
    if (!vk::Net_IsValidIp(plat::Net_AddrText(static_cast<uint32_t>(ip)))) std::abort();
  }
  return 0;
}
