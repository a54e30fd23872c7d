// The ban list and the IP filter: addresses kept away from every torrent,
// "ipfilter.dat", and the dotted-address helpers the whole program uses.
//
// BanList and IpFilterList live in the settings block under SettingsMutex;
// the network thread works on its own copies (BlockPeerNetRec).
#pragma once
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "core/Structures.h"
#include "platform/net.h"

namespace vk {

// What the ban list and the filter need from the rest of the program. App_Init
// fills it; tests put fakes in. An empty hook does nothing.
struct BlockPeerEnvRec {
  std::string SysFilesFolder;        // ends in "\"
  SettingsBlock* Settings = nullptr; // empty: the program's settings block
  std::function<int32_t()> LocalNow; // empty: plat::Time_LocalNow
  // A line at the end of the log list (control 12) with an image, -1 = none.
  std::function<void(const std::string& text, int image)> LogList_Append;
  // Controls_ShowTabPage on the detail tab control with this page.
  std::function<void(int page)> Controls_ShowTabPage;
  std::function<void(const std::string& title, const std::string& text, int icon)> OutGui_QueueTrayBalloon;
};

extern BlockPeerEnvRec BlockPeerEnv;

inline constexpr int kLogImageError = 40;  // the log's error icon
inline constexpr int kLogPage = 6;         // the log tab
inline constexpr int kIpFilterMaxLines = 1000000;
// A longer line of "ipfilter.dat" is a bad line (and is not kept in memory).
inline constexpr size_t kIpFilterMaxLineBytes = 65536;

// --- addresses -----------------------------------------------------------

// The address form as an unsigned number with the first octet most
// significant: the order in which ranges are compared.
constexpr uint32_t BlockPeer_IpValue(int32_t ip) {
  const uint32_t v = static_cast<uint32_t>(ip);
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

// Dotted text to the address form; unchecked (a field above 255 runs into the
// next byte, arithmetic wraps in 32 bits).
int32_t Net_IpToLong(std::string_view text);
// 1 for exactly four groups of 1 to 3 digits, each at most 255, joined by
// single dots and nothing else; else 0.
int Net_IsValidIp(std::string_view text);

// --- ban list ------------------------------------------------------------

// Process-wide count of BlockPeer_ExpireBans calls since the last sweep.
extern int64_t BanExpiryCount;

// Peer popup-menu items 88..94 (10, 30, 60, 360, 720, 1440 minutes, until
// exit): adds or renews the ban of ip. Other items do nothing. Main thread.
int BlockPeer_AddBan(int menu_item, int32_t ip);
// Called once per new second with the new SharedClock; every 61st call drops
// the timed bans that ended (or that start more than 10 s in the future).
int BlockPeer_ExpireBans(int32_t now);
// 0 when ip is in net.BannedIps, else 1.
int BlockPeer_IsIpNotBanned(const BlockPeerNetRec& net, int32_t ip);

// Disconnects every connected peer (Conn set) of the list whose Ip is banned.
// Peers stay in the list.
template <class PeerList, class DisconnectFn>
int BlockPeer_DisconnectBannedPeers(const BlockPeerNetRec& net, PeerList& peers, DisconnectFn&& disconnect) {
  for (auto& peer : peers)
    if (peer.Conn != 0 && !BlockPeer_IsIpNotBanned(net, peer.Ip)) disconnect(peer);
  return 0;
}

// --- IP filter -----------------------------------------------------------

// 1 when ip lies in some range of net.IpFilter (bounds included), whatever
// the switch says.
bool BlockPeer_InIpFilter(const BlockPeerNetRec& net, int32_t ip);
// 0 when the filter is on and ip lies in a range, else 1.
int BlockPeer_PassesIpFilter(const BlockPeerNetRec& net, int32_t ip);

// Drops, for a new filter: the connected peers of the current torrent inside
// a range (through disconnect), and every element of the three connect lists
// whose IpText lies in a range, closing its socket event and connection
// first. Callers run it only while the switch is on.
template <class PeerList, class DisconnectFn, class RequestList, class ConnectingList, class ConnectedList>
int BlockPeer_ApplyIpFilter(const BlockPeerNetRec& net, PeerList& peers, DisconnectFn&& disconnect,
                            RequestList& requests, ConnectingList& connecting, ConnectedList& connected) {
  for (auto& peer : peers)
    if (peer.Conn != 0 && BlockPeer_InIpFilter(net, peer.Ip)) disconnect(peer);
  for (auto it = requests.begin(); it != requests.end();) {
    if (!BlockPeer_InIpFilter(net, Net_IpToLong(it->IpText))) { ++it; continue; }
    if (it->SocketEvent) plat::NetEvent_Close(it->SocketEvent);
    it = requests.erase(it);
  }
  for (auto it = connecting.begin(); it != connecting.end();) {
    if (!BlockPeer_InIpFilter(net, Net_IpToLong(it->IpText))) { ++it; continue; }
    if (it->SocketEvent) plat::NetEvent_Close(it->SocketEvent);
    if (it->Conn) plat::Conn_Close(it->Conn);
    it = connecting.erase(it);
  }
  for (auto it = connected.begin(); it != connected.end();) {
    if (!BlockPeer_InIpFilter(net, Net_IpToLong(it->IpText))) { ++it; continue; }
    if (it->SocketEvent) plat::NetEvent_Close(it->SocketEvent);
    if (it->Conn) plat::Conn_Close(it->Conn);
    it = connected.erase(it);
  }
  return 0;
}

// What one line of "ipfilter.dat" gives.
enum class IpFilterLine { Skipped, Range, Bad };
// One line without its line end, bytes in the ANSI code page; the
// description comes out in UTF-8.
IpFilterLine IpFilter_ParseLine(std::string_view line, IpFilterRangeRec& out);
// The whole text of a file: appends the ranges to list and returns the text
// listing the bad line numbers ("" when there are none).
std::string IpFilter_ParseBuffer(std::string_view bytes, std::list<IpFilterRangeRec>& list);
// SysFilesFolder + "ipfilter.dat" into list; the bad-line text ("" also when
// the file cannot be opened).
std::string IpFilter_ParseFile(std::list<IpFilterRangeRec>& list);
// One range as the program writes it, no line end; ANSI code page.
std::string IpFilter_FormatLine(const IpFilterRangeRec& range);
// Writes "ipfilter.dat" from the list (deletes it for an empty list) through
// a temporary file in the same folder. 1 on success; 0 leaves the old file.
int IpFilter_WriteFile(const std::list<IpFilterRangeRec>& list);
// Reads "ipfilter.dat", logs the outcome and installs the ranges as the new
// IpFilterList. Returns 0.
int BlockPeer_LoadIpFilter();

}  // namespace vk
