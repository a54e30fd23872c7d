// Endgame: near the end every missing block is asked of up to two more
// peers, and the first copy to arrive wins. Network thread only.
#pragma once
#include <cstdint>

#include "core/Structures.h"

namespace vk {

void Endgame_CheckStart(NetContextRec& ctx);
void Endgame_RequestAllPending(NetContextRec& ctx);
void Endgame_RequestBlockFromOthers(NetContextRec& ctx, uint64_t requester, PieceInProgressRec& piece, size_t k);
// 1 when the torrent is in endgame and sender asked for block k.
uint8_t Endgame_OnBlockReceived(NetContextRec& ctx, PieceInProgressRec& piece, size_t k, uint64_t sender);

}  // namespace vk
