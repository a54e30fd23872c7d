#include "transfer/Peer_Torrent.h"

namespace vk {

uint8_t ChokeRound = 0;
int64_t IoRoundPos = -1;
TransferEnvRec TransferEnv;

void Peer_SyncTorrents(NetContextRec&, int64_t) {}
void Peer_AddNetTorrent(NetContextRec&) {}
void Peer_RemoveNetTorrent(const std::string&, NetContextRec&) {}
void Peer_StepTorrent(NetContextRec&, uint8_t&, uint8_t&) {}
uint8_t Peer_RunIoRound(NetContextRec&, uint8_t*) { return 0; }
void Peer_AdvanceTimers(int64_t, NetContextRec&) {}
void Peer_UpdateTorrentLimits(NetContextRec&) {}
void Peer_CacheLimitsFor(int32_t, int32_t& cache_max, int32_t& max_in_progress) { cache_max = max_in_progress = 1; }
void Net_SaveAndStopTorrents(NetContextRec&) {}
NetTorrentRec* Net_FindTorrent(NetContextRec& ctx, const std::string& key) {
  for (auto it = ctx.Torrents.begin(); it != ctx.Torrents.end(); ++it)
    if (it->Key == key) {
      ctx.Torrents.Cursor = it;
      return &*it;
    }
  return nullptr;
}

}  // namespace vk
