/*
 * Builds the addresses and texts of the search box without touching the network. A menu item is
 * first turned into an engine, and that engine with its host then selects the query address, the
 * hint or the menu text. An empty string means there is nothing to open or show, so callers can
 * test for it.
 */
#include "gui/model/Search.h"

namespace vk {

namespace {

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string Search_PercentEncode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // Where char is signed, a UTF-8 byte such as 0xD0 would be negative and index kHex out of
    // range; unsigned, it gives 13 and 0, written as "%D0".
    const auto c = static_cast<unsigned char>(ch);
    if (IsAlnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string Search_QueryUrl(uint8_t engine, const std::string& host, std::string_view text) {
  if (!Settings_IsValidHost(host)) return "";
  switch (engine) {
    case kEngineWeb: return "http://" + host + "/search?q=" + Search_PercentEncode(text);
    case kEngineTorrent: return "http://" + host + "/search/0/0/000/0/" + Search_PercentEncode(text);
    default: return "";
  }
}

std::string Search_PortCheckUrl(const std::string& host, uint16_t port) {
  if (!Settings_IsValidHost(host)) return "";
  return "http://" + host + "/check-port/?port=" + std::to_string(port);
}

std::string Search_ProgramSiteUrl() { return std::string("http://") + kProgramSiteHost + "/"; }

int Search_ClampItem(int item) {
  if (item < kItemWebSearch) return kItemWebSearch;
  if (item > kItemTorrentSearch) return kItemTorrentSearch;
  return item;
}

uint8_t Search_EngineForItem(int item, const std::string& torrent_host) {
  // Item 500 clamps to 80, so it picks the torrent engine, but falls back to the web engine when
  // torrent_host is empty.
  return Search_ClampItem(item) == kItemTorrentSearch && !torrent_host.empty() ? kEngineTorrent : kEngineWeb;
}

std::string Search_HintText(uint8_t engine, const std::string& host) {
  if (host.empty()) return "";
  switch (engine) {
    case kEngineWeb: return "Искать в " + host;
    case kEngineTorrent: return "Искать торрент на " + host;
    default: return "";
  }
}

std::string Search_MenuText(uint8_t engine, const std::string& host) {
  if (!host.empty()) return host;
  return engine == kEngineTorrent ? "Поиск торрентов не задан" : "Поиск в сети не задан";
}

}  // namespace vk
