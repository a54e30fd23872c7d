// The peers page: one row per connected peer of the selected torrent, and
// the host-name and country look-ups it asks of the peer-information thread.
#pragma once
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "core/Structures.h"
#include "gui/model/ListUpdate.h"

namespace vk {

struct PeerSnapshotRowRec {
  std::string DisplayName;
  std::string CountryName;
  std::string ClientText;
  std::string RequestsText;  // its first 16 characters
  std::string FlagsText;     // its first 10 characters
  int16_t ProgressPermille = 0;
  int16_t FlagSlot = -1;     // image of the row, -1 none
  uint16_t Port = 0;
  int32_t PeerDownRate = 0;
  int32_t Ip = 0;
  int64_t DownRate = 0;
  int64_t UpRate = 0;
  int64_t TotalUp = 0;
  int64_t TotalDown = 0;
};

// The first n characters (code points) of a UTF-8 text.
std::string Text_Head(const std::string& utf8, size_t n);

// The caller holds TorrentListMutex. With host names on, a row without a
// host name shows its address and asks for a look-up (appended to requests).
void OutGui_SnapshotPeers(std::vector<PeerSnapshotRowRec>& out, const TorrentRec& t, uint8_t domains_on,
                          std::vector<PeerInfoRequestRec>& requests);
// Appends the requests the queue does not hold yet (same torrent and
// address); returns how many were appended. The caller holds PeerInfoMutex.
size_t PeersTab_QueueRequests(std::list<PeerInfoRequestRec>& queue, const std::vector<PeerInfoRequestRec>& requests);

inline constexpr int kPeerColumns = 12;
std::vector<ListCell> PeersTab_Cells(const PeerSnapshotRowRec& p);
// Rows with their item data (the address) and image; no rows without data.
ListUpdate PeersTab_Update(const std::vector<PeerSnapshotRowRec>* s, int64_t selected_row, uint8_t data);

}  // namespace vk
