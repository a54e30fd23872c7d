#include "transfer/EndgameMode.h"

namespace vk {

void Endgame_CheckStart(NetContextRec&) {}
void Endgame_RequestAllPending(NetContextRec&) {}
void Endgame_RequestBlockFromOthers(NetContextRec&, uint64_t, PieceInProgressRec&, size_t) {}
uint8_t Endgame_OnBlockReceived(NetContextRec&, PieceInProgressRec&, size_t, uint64_t) { return 0; }

}  // namespace vk
