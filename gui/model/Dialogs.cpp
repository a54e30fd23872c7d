/*
 * Checks what the label, speed-limit and add-peer dialogs collect and applies it to single
 * torrents or to the global limits. Torrents are looked up by key under TorrentListMutex, which is
 * taken with a timeout, so that a busy list makes the call give up and not hang. Speed limits
 * arrive in KB/s and are stored multiplied by 1024.
 */
#include "gui/model/Dialogs.h"

#include <algorithm>
#include <mutex>

#include "core/Core.h"
#include "core/Neighbours.h"
#include "core/TorrentInfo.h"
#include "core/misc.h"
#include "peer/BlockPeer.h"
#include "platform/net.h"

namespace vk {

std::string LabelChoice_InitialText(const std::list<LabelTargetRec>& targets) {
  std::string text;
  for (const LabelTargetRec& t : targets)
    if (!t.Label.empty()) text = t.Label;
  return text;
}

void OutGui_SetSpeedLimitsForTorrents(const std::list<std::string>& keys, const SpeedLimitsRec& limits) {
  if (keys.empty() || !Sync_TryLockMutexTimeout(TorrentListMutex, kSelectedLockMs)) return;
  // The timed call has already taken the mutex, so the guard adopts it and only sees to the
  // unlocking on every way out.
  std::lock_guard<Mutex> lock(TorrentListMutex, std::adopt_lock);
  const int32_t down = ClampToInt32(limits.DownKb * 1024), up = ClampToInt32(limits.UpKb * 1024);
  for (const std::string& key : keys)
    if (TorrentRec* t = Torrents.Find(key)) {
      t->Stats.DownLimit = down;
      t->Stats.UpLimit = up;
    }
}

void SpeedLimit_Apply(int mode, int64_t down_kb, int64_t up_kb, std::list<std::string>& targets) {
  down_kb = std::clamp<int64_t>(down_kb, 0, kSpeedLimitMaxKb);
  up_kb = std::clamp<int64_t>(up_kb, 0, kSpeedLimitMaxKb);
  if (mode == kSpeedLimitAll) {
    // The clamp above bounds the product at 30720 * 1024 = 31457280, which fits an int32_t.
    GlobalDownLimit = static_cast<int32_t>(down_kb * 1024);
    GlobalUpLimit = static_cast<int32_t>(up_kb * 1024);
    // The network thread owns its budgets: it empties them itself when it
    // takes the new limits over, within a second.
    if (CoreState.NetContextPtr.load()) CoreState.GlobalBudgetReset = 1;
  } else if (mode == kSpeedLimitSelected) {
    OutGui_SetSpeedLimitsForTorrents(targets, SpeedLimitsRec{down_kb, up_kb});
    targets.clear();
  }
}

std::string AddPeer_Check(int32_t ip, const std::string& port_text, uint16_t& port) {
  port = 0;
  if (ip == 0) return kMsgAddPeerNoIp;
  // At most five digits reach std::stoi, so the largest value is 99999 and the conversion cannot
  // overflow; 0 and values from 65536 up are refused after it.
  if (port_text.empty() || port_text.size() > 5 || !Str_IsDigits(port_text)) return kMsgAddPeerBadPort;
  const int32_t v = std::stoi(port_text);
  if (v < 1 || v > 65535) return kMsgAddPeerBadPort;
  port = static_cast<uint16_t>(v);
  return "";
}

bool AddPeer_AddToTorrent(const std::string& key, int32_t ip, uint16_t port) {
  if (key.empty() || !Sync_TryLockMutexTimeout(TorrentListMutex, 800)) return false;
  std::lock_guard<Mutex> lock(TorrentListMutex, std::adopt_lock);
  TorrentRec* t = Torrents.Find(key);
  if (!t) return false;
  const std::string text = plat::Net_AddrText(static_cast<uint32_t>(ip));
  auto& candidates = t->Swarm.PeerCandidates;
  const bool known = std::any_of(candidates.begin(), candidates.end(), [&](const PeerCandidateRec& c) {
    return c.IpText == text && c.Port == port;
  });
  if (!known) {
    PeerCandidateRec c;
    // The candidate keeps the same text the search above compares, so adding this peer again finds
    // it.
    c.IpText = text;
    c.Ip = Net_IpToLong(text);
    c.Port = port;
    c.TierId = -1;
    c.IsNew = 1;
    candidates.push_back(std::move(c));
  }
  t->ManualPeers.push_back(ManualPeerRec{text, port});
  t->Swarm.NewCandidates = 1;
  return true;
}

}  // namespace vk
