#include "gui/model/RowMove.h"

#include "core/Constant.h"
#include "core/Torrent.h"
#include "gui/model/TorrentRows.h"
#include "core/misc.h"

namespace vk {

int RowMove_IconFor(uint8_t state, uint8_t trackers_failed, uint8_t pause_all) {
  // A row still being added keeps the icon its refresh gave it.
  return state == kStateAdding ? -1 : TorrentRow_IconCode(state, trackers_failed, pause_all);
}

int RowMove_MoveModel(int64_t from, int64_t to, RowMoveRec& out) {
  out = RowMoveRec{};
  if (from < 0 || to < 0 || from == to) return kRowMoveInvalid;
  if (!Sync_TryLockMutexTimeout(TorrentListMutex, 1000)) return kRowMoveBusy;
  if (!Sync_TryLockMutexTimeout(ProgressListMutex, 800)) {
    TorrentListMutex.unlock();
    return kRowMoveBusy;
  }
  int result = kRowMoveInvalid;
  auto moved = RowMove_Reorder(Torrents.Items, from, to);
  if (moved != Torrents.Items.end()) {
    RowMove_Reorder(ProgressList, from, to);
    Torrents.Cursor = moved;
    Torrent_ApplyQueueCollectChanges(out.Changes);
    out.Key = moved->Meta.InfoHashHex;
    out.Icon = RowMove_IconFor(moved->State, moved->Swarm.TrackersFailed, TorrentRow_PauseAllOn());
    result = kRowMoved;
  }
  ProgressListMutex.unlock();
  TorrentListMutex.unlock();
  return result;
}

int Torrent_MoveRow(int64_t from, int64_t to, const std::function<void(int64_t from, int64_t to)>& move_list_row) {
  RowMoveRec mv;
  const int result = RowMove_MoveModel(from, to, mv);
  if (result == kRowMoveBusy) {
    if (TorrentEnv.OutGui_QueueTrayBalloon)
      TorrentEnv.OutGui_QueueTrayBalloon(kTitle, kMsgRowMoveBusy, static_cast<int>(kBalloonWarning));
    return result;
  }
  if (result != kRowMoved) return result;

  // The control is written only once the list locks are released, and the
  // refresh by key takes TorrentListMutex before TorrentGadgetMutex, so the
  // gadget lock is not held across it.
  bool had = Sync_TryLockMutexTimeout(TorrentGadgetMutex, 400) == 1;
  if (move_list_row) move_list_row(from, to);
  if (had) TorrentGadgetMutex.unlock();
  if (TorrentEnv.OutGui_RefreshTorrentRow) TorrentEnv.OutGui_RefreshTorrentRow(mv.Key, to, 0);
  had = Sync_TryLockMutexTimeout(TorrentGadgetMutex, 400) == 1;
  if (mv.Icon >= 0 && TorrentEnv.OutGui_SetTorrentRowIcon)
    TorrentEnv.OutGui_SetTorrentRowIcon(kTorrentListControl, to, mv.Icon);
  if (had) TorrentGadgetMutex.unlock();

  // The announce queue takes TorrentListMutex itself.
  if (TorrentEnv.Tracker_QueueStartStopAnnounce)
    for (const QueueChangeRec& c : mv.Changes)
      TorrentEnv.Tracker_QueueStartStopAnnounce(c.TorrentKey, static_cast<uint8_t>(c.Change));
  return result;
}

}  // namespace vk
