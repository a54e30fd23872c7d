// The trackers of a torrent: the tiers of its metainfo, its tracker
// records, and the stored .torrent copy that is written again when the
// tiers change.
#pragma once
#include <cstdint>
#include <string>

#include "core/Structures.h"

namespace vk {

// Writes meta as a .torrent file (UTF-8, keys in sorted order, the info
// dictionary written anew from the parsed fields). The file is replaced
// only when the new one was written whole. 1 = written.
int TorrentFiles_SaveTorrentFile(const std::string& path, const TorrentMetaRec& meta);
// The bytes TorrentFiles_SaveTorrentFile writes.
std::string TorrentFiles_BuildTorrentFile(const TorrentMetaRec& meta);

// Gives every metainfo tier that brings URLs not tracked yet a tracker
// record. Caller holds TorrentListMutex. 0 when an addition failed.
int Torrent_SyncTrackerList(TorrentRec& torrent);
// Adds the tiers of a second copy of a listed torrent. Takes
// TorrentListMutex itself. On return meta holds the merged metainfo when
// tiers were added. Returns 0.
int Torrent_MergeTrackers(const std::string& info_hash, TorrentMetaRec& meta);

enum : uint8_t { kTrackerAdd = 0, kTrackerRemove = 1 };
// Adds or removes one tracker URL of the current torrent of Torrents.
// Caller holds TorrentListMutex. Returns 0.
int Torrent_EditTracker(const std::string& url, uint8_t mode);

}  // namespace vk
