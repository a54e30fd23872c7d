// Partly downloaded pieces and the best peers kept across a stop.
#pragma once
#include <cstdint>

#include "core/Structures.h"

namespace vk {

inline constexpr int kSavedPeersMax = 21;

// Caller holds no lock; takes TorrentListMutex itself to move the records.
uint8_t SavePiece_SavePartialPieces(NetContextRec& ctx, uint8_t at_exit);
// Current copy and record are the same torrent; TorrentListMutex held.
uint8_t SavePiece_SaveBestPeers(NetContextRec& ctx, TorrentRec& record);
uint8_t SavePiece_RestorePartialPieces(NetContextRec& ctx);
uint8_t SavePiece_RestoreSavedPeers(NetContextRec& ctx, TorrentRec& record);

}  // namespace vk
