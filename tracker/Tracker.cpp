#include "tracker/Tracker.h"

#include <algorithm>
#include <iterator>
#include <list>
#include <mutex>
#include <new>

#include "core/Core.h"
#include "core/Neighbours.h"
#include "core/Settings.h"
#include "core/Torrent.h"
#include "core/misc.h"
#include "tracker/Tracker_IO.h"

namespace vk {

namespace {

constexpr uint16_t kScheduleLockMs = 100;
constexpr uint16_t kRequestLockMs = 1000;
constexpr uint16_t kExitLockMs = 2000;
constexpr int32_t kStartedCountdown = 2;
constexpr int32_t kStoppedCountdown = 300;
constexpr int32_t kAfterStopCountdown = 4;
constexpr int32_t kShortestInterval = 60;

// Seconds of scheduler calls that did not get the torrent-list lock. Only
// the GUI service thread calls the scheduler.
int64_t carried_seconds = 0;

// Unlocks a mutex got with Sync_TryLockMutexTimeout.
using Held = std::unique_lock<Mutex>;
Held Adopt(Mutex& m) { return Held(m, std::adopt_lock); }

uint8_t PauseAllOn() { return TorrentEnv.PauseAll && TorrentEnv.PauseAll() == 1 ? 1 : 0; }
void Signal() { NetShared.AnnounceQueueSemaphore.Release(); }

int64_t MissingBytes(const TorrentRec& t) { return t.Meta.TotalLength - t.FilesInfo.HaveBytes; }

// A job for the tier as it stands; false (nothing added) when the tier has
// no URL or memory ran out.
bool MakeJob(std::list<AnnounceJobRec>& jobs, const std::string& key, uint8_t event, const TorrentRec& torrent,
             TierRec& tier) {
  try {
    AnnounceJobRec job;
    if (!Tracker_FillAnnounceRequest(torrent, tier, job.Request)) return false;
    job.TorrentKey = key;
    job.Event = event;
    job.Taken = 0;
    job.QueuedTime = SharedClock.load(std::memory_order_relaxed);
    jobs.push_back(std::move(job));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool SameTarget(const AnnounceJobRec& a, const AnnounceJobRec& b) {
  return a.TorrentKey == b.TorrentKey && a.Request.Url == b.Request.Url;
}

// Start, stop and completed: the new job goes right behind the first queued
// job for the same torrent and URL, or to the end; it is a duplicate when
// that job already carries the same event. The caller holds the queue lock.
bool InsertBehindSameTarget(std::list<AnnounceJobRec>& queue, AnnounceJobRec& job) {
  auto it = std::find_if(queue.begin(), queue.end(), [&](const AnnounceJobRec& q) { return SameTarget(q, job); });
  if (it != queue.end() && it->Event == job.Event) return false;
  job.Taken = 0;
  try {
    queue.insert(it == queue.end() ? queue.end() : std::next(it), std::move(job));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void QueueRequested(std::list<AnnounceJobRec>& jobs) {
  if (jobs.empty()) return;
  bool appended = false;
  if (Sync_TryLockMutexTimeout(NetShared.AnnounceQueueMutex, kRequestLockMs)) {
    Held q = Adopt(NetShared.AnnounceQueueMutex);
    for (AnnounceJobRec& job : jobs) appended = InsertBehindSameTarget(NetShared.AnnounceQueue, job) || appended;
  }
  if (appended) Signal();
}

TorrentRec* FindTorrent(const std::string& key) {
  for (TorrentRec& t : Torrents.Items)
    if (t.Meta.InfoHashHex == key) return &t;
  return nullptr;
}

}  // namespace

void Tracker_ResetSchedule() { carried_seconds = 0; }

int32_t Tracker_RetryDelay(uint8_t error_count) {
  if (error_count <= 3) return 10 * error_count + 30;
  if (error_count <= 5) return 120;
  if (error_count <= 9) return 240;
  if (error_count == 10) return 480;
  return 600;
}

int Tracker_FillAnnounceRequest(const TorrentRec& torrent, TierRec& tier, AnnounceRequestRec& request) {
  if (tier.Urls.empty()) return 0;
  if (tier.UrlIndex < 0 || static_cast<size_t>(tier.UrlIndex) >= tier.Urls.size()) tier.UrlIndex = 0;
  request.Url = *std::next(tier.Urls.begin(), tier.UrlIndex);
  request.Port = Settings.Port;
  request.Uploaded = torrent.Swarm.AnnounceUploaded;
  request.Downloaded = torrent.Swarm.AnnounceDownloaded;
  request.Left = torrent.Swarm.AnnounceLeft;
  request.Event = tier.PendingEvent;
  request.InfoHash = torrent.Meta.InfoHash;
  request.TrackerId = tier.TrackerId;
  request.NumWant = 200;
  // Compact: many trackers (opentracker among them) refuse the dictionary
  // model with "400 Invalid Request"; compact and dictionary replies are both read.
  request.Compact = 1;
  request.Key = NetShared.TrackerKeyHex;
  request.NoPeerId = 0;
  return 1;
}

void Tracker_ScheduleAnnounces(int64_t elapsed) {
  if (!Sync_TryLockMutexTimeout(TorrentListMutex, kScheduleLockMs)) {
    carried_seconds += elapsed;
    return;
  }
  std::list<AnnounceJobRec> jobs;
  {
    Held lock = Adopt(TorrentListMutex);
    const int64_t step = elapsed + carried_seconds;
    const uint8_t paused_all = PauseAllOn();
    for (TorrentRec& t : Torrents.Items) {
      if (t.State == kStateError) continue;
      const bool may_announce = !paused_all && (t.State == kStateDownloading || t.State == kStateSeeding) &&
                                Torrent_IsActive(t.Flags);
      for (TierRec& tier : t.Swarm.Tiers) {
        if (tier.Countdown > 0) tier.Countdown = static_cast<int32_t>(std::max<int64_t>(tier.Countdown - step, INT32_MIN));
        // The countdown stays at or below 0 until the announce's outcome
        // sets it, so a tier that may not announce now goes the first second
        // it may.
        if (tier.Countdown > 0 || !may_announce) continue;
        tier.Status.clear();
        MakeJob(jobs, t.Meta.InfoHashHex, tier.PendingEvent, t, tier);
      }
    }
  }
  carried_seconds = 0;
  if (jobs.empty()) return;

  // Jobs missed here come back the next second: their tiers stay due.
  bool appended = false;
  if (Sync_TryLockMutexTimeout(NetShared.AnnounceQueueMutex, kScheduleLockMs)) {
    Held q = Adopt(NetShared.AnnounceQueueMutex);
    auto& queue = NetShared.AnnounceQueue;
    for (AnnounceJobRec& job : jobs) {
      // Also keeps a due tier from being queued again every second while its
      // announce is under way.
      const bool queued = std::any_of(queue.begin(), queue.end(), [&](const AnnounceJobRec& q) {
        return SameTarget(q, job) && q.Request.Event == job.Request.Event;
      });
      if (queued) continue;
      job.Event = job.Request.Event;
      job.Taken = 0;
      try {
        queue.push_back(std::move(job));
        appended = true;
      } catch (const std::bad_alloc&) {
        break;
      }
    }
  }
  if (appended) Signal();
}

void Tracker_QueueStartStopAnnounce(const std::string& key, uint8_t event) {
  if (event != kEventStarted && event != kEventStopped) return;
  if (!Sync_TryLockMutexTimeout(TorrentListMutex, kRequestLockMs)) return;
  std::list<AnnounceJobRec> jobs;
  {
    Held lock = Adopt(TorrentListMutex);
    TorrentRec* t = FindTorrent(key);
    if (!t) return;
    SwarmRec& swarm = t->Swarm;
    for (TierRec& tier : swarm.Tiers) {
      if (tier.LastEvent == event) continue;
      // Only a start the tracker acknowledged is worth a "stopped".
      if (event == kEventStopped && tier.LastEvent == kEventNone) continue;
      tier.PendingEvent = event;
      tier.Failed = 0;
      tier.TrackerError = 0;
      tier.Status.clear();
      tier.Seeders = 0;
      tier.Leechers = 0;
      swarm.AnnounceLeft = MissingBytes(*t);
      if (event == kEventStarted) {
        swarm.AnnounceUploaded = 0;
        swarm.AnnounceDownloaded = 0;
        tier.Countdown = kStartedCountdown;
      } else {
        tier.Countdown = kStoppedCountdown;
        tier.ErrorCount = 0;
        t->Stats.SeedsTotal = 0;
        t->Stats.PeersTotal = 0;
        Tracker_ClearPeerCandidates(*t);
      }
      swarm.TrackersFailed = 0;
      MakeJob(jobs, key, event, *t, tier);
    }
  }
  QueueRequested(jobs);
}

void Tracker_QueueCompletedAnnounce(const std::string& key) {
  TorrentRec* t = Torrents.Current();
  // A download that skips files is never complete for the tracker.
  if (!t || MissingBytes(*t) > 0) return;
  std::list<AnnounceJobRec> jobs;
  for (TierRec& tier : t->Swarm.Tiers) {
    tier.PendingEvent = kEventCompleted;
    tier.Failed = 0;
    t->Swarm.AnnounceLeft = MissingBytes(*t);
    tier.TrackerError = 0;
    tier.Status.clear();
    MakeJob(jobs, key, kEventCompleted, *t, tier);
  }
  // The one place the queue lock is taken under the torrent-list lock.
  QueueRequested(jobs);
}

void Tracker_QueueStopAnnounceForAll() {
  std::list<AnnounceJobRec> jobs;
  if (Sync_TryLockMutexTimeout(TorrentListMutex, kExitLockMs)) {
    Held lock = Adopt(TorrentListMutex);
    for (TorrentRec& t : Torrents.Items) {
      for (TierRec& tier : t.Swarm.Tiers) {
        if (tier.LastEvent != kEventStarted) continue;
        tier.PendingEvent = kEventStopped;
        // A tracker that failed three rounds in a row is not waited for.
        if (tier.ErrorCount <= 2) MakeJob(jobs, t.Meta.InfoHashHex, kEventStopped, t, tier);
      }
    }
  }
  if (!jobs.empty() && Sync_TryLockMutexTimeout(NetShared.AnnounceQueueMutex, kExitLockMs)) {
    Held q = Adopt(NetShared.AnnounceQueueMutex);
    for (AnnounceJobRec& job : jobs) {
      job.Event = kEventStopped;
      job.Taken = 0;
    }
    NetShared.AnnounceQueue.splice(NetShared.AnnounceQueue.begin(), jobs);
  }
  // The tracker thread's final round waits for this, jobs or not.
  if (AppState.ExitFlag) NetShared.StopAnnouncesQueued = 1;
  Signal();
}

void Tracker_UpdateSeedLeechCounts(TorrentRec& torrent, TierRec& tier, const TrackerReplyRec& reply) {
  // 32-bit differences that wrap rather than overflow on hostile counts.
  auto add = [](int32_t total, int32_t now, int32_t before) {
    return static_cast<int32_t>(static_cast<uint32_t>(total) + static_cast<uint32_t>(now) -
                                static_cast<uint32_t>(before));
  };
  torrent.Stats.SeedsTotal = add(torrent.Stats.SeedsTotal, reply.Complete, tier.Seeders);
  torrent.Stats.PeersTotal = add(torrent.Stats.PeersTotal, reply.Incomplete, tier.Leechers);
  tier.Seeders = reply.Complete;
  tier.Leechers = reply.Incomplete;
}

void Tracker_ClearPeerCandidates(TorrentRec& torrent) { torrent.Swarm.PeerCandidates.clear(); }

void Tracker_ClearPeerCandidates() {
  if (TorrentRec* t = Torrents.Current()) Tracker_ClearPeerCandidates(*t);
}

void Tracker_ApplyResponseToTier(TorrentRec& torrent, TierRec& tier, const TrackerReplyRec& reply,
                                 uint8_t request_event) {
  tier.ErrorCount = 0;
  // A reply to "completed", or one that arrives after "stopped" was asked
  // for, brings nothing the tier takes.
  if (tier.PendingEvent == kEventNone || tier.PendingEvent == kEventStarted) {
    tier.Failed = 0;
    if (request_event != kEventStopped) {
      if (!reply.TrackerId.empty()) tier.TrackerId = reply.TrackerId;
      if (!reply.WarningMessage.empty()) {
        tier.TrackerError = 1;
        tier.Status = reply.WarningMessage;
        tier.LastEvent = kEventNone;
      } else if (!reply.FailureReason.empty()) {
        tier.TrackerError = 1;
        tier.Status = reply.FailureReason;
        tier.LastEvent = kEventNone;
      }
      if (reply.Interval > 0) tier.Interval = reply.Interval < kShortestInterval ? Settings.tr_Interval : reply.Interval;
      if (reply.MinInterval > 0)
        tier.MinInterval = reply.MinInterval < kShortestInterval ? Settings.tr_MinInterval : reply.MinInterval;
      Tracker_MergePeers(torrent, tier.TierId, reply);
      Tracker_UpdateSeedLeechCounts(torrent, tier, reply);
    }
  }
  if ((tier.PendingEvent == kEventStarted || tier.PendingEvent == kEventStopped) && tier.Status.empty())
    tier.LastEvent = tier.PendingEvent;
  tier.PendingEvent = kEventNone;
  if (tier.Interval >= kMinAnnounceGap) tier.Countdown = tier.Interval;
  else if (tier.MinInterval >= kMinAnnounceGap) tier.Countdown = tier.MinInterval;
  else tier.Countdown = Settings.tr_MinInterval;
}

void Tracker_ApplyFailureToTier(TierRec& tier, TrackerSlotRec& slot) {
  // An unreachable tracker never heard the start: it hears "started" again.
  tier.PendingEvent = slot.State == kSlotUnreachable ? kEventStarted : kEventNone;
  tier.LastEvent = kEventNone;
  if (slot.State != kSlotTimedOut) {
    const int64_t count = static_cast<int64_t>(tier.Urls.size());
    int64_t next = tier.UrlIndex < 0 ? 0 : static_cast<int64_t>(tier.UrlIndex) + 1;
    for (; next < count; ++next) {
      const std::string& url = *std::next(tier.Urls.begin(), next);
      if (url.empty()) continue;
      tier.UrlIndex = static_cast<int32_t>(next);
      slot.State = kSlotRearmed;
      slot.Request.Url = url;
      slot.TierUrl = url;
      return;
    }
  }
  tier.UrlIndex = 0;
  tier.Failed = 1;
  if (tier.ErrorCount <= 10) ++tier.ErrorCount;
  tier.Interval = Tracker_RetryDelay(tier.ErrorCount);
  tier.Countdown = tier.Interval;
  tier.Status = slot.Message;
}

void Tracker_ApplyStopFinished(TierRec& tier, uint8_t slot_state) {
  tier.LastEvent = tier.PendingEvent;
  tier.PendingEvent = slot_state == kSlotUnreachable ? kEventNone : kEventStarted;
  tier.Countdown = kAfterStopCountdown;
}

}  // namespace vk
