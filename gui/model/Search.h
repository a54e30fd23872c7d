// The search box's addresses and texts, and the addresses of the outside
// pages the program opens in the browser. Hosts come from "Setting.dat";
// every address is plain HTTP with a fixed path.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/Settings.h"

namespace vk {

// The two engines of popup menu 4 (FindTorrent).
enum : uint8_t { kEngineWeb = 0, kEngineTorrent = 1 };
inline constexpr int kItemWebSearch = 79;
inline constexpr int kItemTorrentSearch = 80;

// Grey of the hint while the box shows it.
inline constexpr uint32_t kSearchHintColor = 0xACACAC;  // RGB(172,172,172)

// UTF-8 bytes outside A-Z a-z 0-9 - _ . ~ as %XX (upper-case hex).
std::string Search_PercentEncode(std::string_view text);

// The query page of an engine for the text; "" when the host is empty or
// not valid, or for any other engine.
std::string Search_QueryUrl(uint8_t engine, const std::string& host, std::string_view text);
// The outside port-check page for the listen port; "" without a valid host.
std::string Search_PortCheckUrl(const std::string& host, uint16_t port);
// The program's web site (command 12).
std::string Search_ProgramSiteUrl();

// Menu item numbers below 79 count as 79, above 80 as 80.
int Search_ClampItem(int item);
// The engine an item chooses: the torrent search only while it has a host.
uint8_t Search_EngineForItem(int item, const std::string& torrent_host);

// The grey hint naming the engine; "" for another engine or an empty host.
std::string Search_HintText(uint8_t engine, const std::string& host);
// Text of an item of popup menu 4: the engine's host name.
std::string Search_MenuText(uint8_t engine, const std::string& host);

}  // namespace vk
