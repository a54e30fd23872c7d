#include "transfer/SavePiece.h"

namespace vk {

uint8_t SavePiece_SavePartialPieces(NetContextRec&, uint8_t) { return 0; }
uint8_t SavePiece_SaveBestPeers(NetContextRec&, TorrentRec&) { return 0; }
uint8_t SavePiece_RestorePartialPieces(NetContextRec&) { return 0; }
uint8_t SavePiece_RestoreSavedPeers(NetContextRec&, TorrentRec&) { return 0; }

}  // namespace vk
