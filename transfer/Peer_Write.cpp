#include "transfer/Peer_Torrent.h"

namespace vk {

void Peer_VerifyCompletedPiece(NetContextRec&, PieceInProgressRec&) {}
uint8_t Peer_WritePiece(NetContextRec&, int32_t, const uint8_t*, int32_t, uint8_t) { return kWriteFileError; }
void Peer_FillBoundaryPieces(NetContextRec&, size_t, plat::File&) {}
uint8_t Disk_PreallocateFile(const std::string&, int64_t) { return 0; }
uint8_t Disk_FillFileZeros(const std::string&, int64_t) { return 0; }
uint8_t Disk_CreateParentFolders(const std::string&) { return 0; }

}  // namespace vk
