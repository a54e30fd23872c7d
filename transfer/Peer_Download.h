// Piece selection and block requests, and the hash vote that finds the
// sender of bad data. Network thread only; the current torrent of
// NetContextRec::Torrents and, where a peer is involved, its current peer.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/Structures.h"

namespace vk {

// Second of the last connect pass over all torrents, and the key of the
// torrent that had it.
extern int32_t ConnectPassSecond;
extern std::string ConnectPassTorrent;
// Best-peer choices since the last random one, 0..20.
extern uint8_t BestPeerPicks;

// --- 3.106 (Peer_Download.cpp) -----------------------------------------------------
// 1 when it queued a request or started a piece (or found a peer for one).
uint8_t PeerDownload_Step(NetContextRec& ctx);
// The current torrent's step has come to a connect pass: 1 when the pass of
// this second is its own (then taken). The network thread has one pass a
// second; a torrent that can connect to nobody now leaves it to the others,
// and the search for the torrent whose turn it is starts after the one that
// had the last pass.
uint8_t PeerDownload_TakeConnectPass(NetContextRec& ctx);
// 1 queued, 0 none, 255 no piece in progress has a free block.
uint8_t PeerDownload_RequestNextBlock(NetContextRec& ctx);
void PeerDownload_UpdateRequestLimits(NetContextRec& ctx);
// Index of the chosen peer with the peer cursor on it, or -1.
int32_t PeerDownload_SelectPeerForPiece(NetContextRec& ctx, int32_t index);
void PeerDownload_CheckRequestTimeouts(NetContextRec& ctx);
// Cancels block k of piece.
void PeerDownload_CancelBlockRequest(NetContextRec& ctx, PieceInProgressRec& piece, size_t k);
void PeerDownload_SendInterestedIfNeeded(NetContextRec& ctx);
// 1 when the piece was appended to PiecesInProgress.
uint8_t PeerDownload_StartPiece(NetContextRec& ctx, int32_t index);
// A piece to start, -1 none startable now, -2 no wanted piece missing.
int32_t PeerDownload_PickNextPiece(NetContextRec& ctx);
// The files of a table (its spare last element left out) with that priority.
int32_t PeerDownload_ListFilesByPriority(std::vector<int32_t>& out, const std::vector<FileRec>& files,
                                         uint8_t priority);
int32_t PeerDownload_PickPieceInPriority(NetContextRec& ctx, uint8_t priority, uint8_t sequential);
int32_t PeerDownload_PickLocalPeerToConnect(NetContextRec& ctx);
void PeerDownload_ConnectMorePeers(NetContextRec& ctx);
// Frees the record (by address) from PiecesInProgress with its buffer.
void PeerDownload_RemovePiece(NetTorrentRec& t, const PieceInProgressRec& piece);

// --- 3.104 hash vote (Peer_HashVote.cpp) ----------------------------------------------
// piece: the failed piece, before its buffer is freed.
void PeerDownload_StartHashVote(NetContextRec& ctx, PieceInProgressRec& piece);
void PeerDownload_BanPeer(NetContextRec& ctx, uint64_t conn);
// Removes the current peer's connection from every vote.
void PeerDownload_RemovePeerFromHashVotes(NetContextRec& ctx);
// Decides the vote and deletes it.
void PeerDownload_DecideHashVote(NetContextRec& ctx, HashVoteRec& vote);
uint8_t PeerDownload_IsPieceUnderHashVote(NetContextRec& ctx, int32_t index);
// 1 when the block was an asked voter's answer and the vote took it.
uint8_t PeerDownload_OnHashVoteBlock(NetContextRec& ctx, int32_t index, int32_t begin, int32_t length,
                                     uint64_t conn, const uint8_t* data);
void PeerDownload_ExpireHashVotes(NetContextRec& ctx);

}  // namespace vk
