// Announce scheduling: each tier's countdown and pending event, the jobs it
// puts into AnnounceQueue for the tracker thread, and the rules by which a
// finished announce moves its tier on (intervals, retries, events).
#pragma once
#include <cstdint>
#include <string>

#include "core/Structures.h"

namespace vk {

// The pause for all torrents is read through TorrentEnv.PauseAll; queued
// jobs release NetShared.AnnounceQueueSemaphore.

// Seconds a tier waits after a success at least, unless the user asks.
inline constexpr int32_t kMinAnnounceGap = 240;

// --- the schedule -----------------------------------------------------------

// Once per second of SharedClock (elapsed 1..4): counts the tiers down and
// queues the due ones of torrents that may announce. Takes the locks itself.
void Tracker_ScheduleAnnounces(int64_t elapsed);
// event 1 started, 2 stopped; anything else does nothing. Takes the locks
// itself; the caller must hold neither lock.
void Tracker_QueueStartStopAnnounce(const std::string& key, uint8_t event);
// On Torrents.Current() (the caller holds TorrentListMutex): "completed"
// for every tier, only when no byte of the whole torrent is missing.
void Tracker_QueueCompletedAnnounce(const std::string& key);
// At exit: "stopped" for every started tier that failed at most twice in a
// row, at the head of the queue; then StopAnnouncesQueued when exiting.
void Tracker_QueueStopAnnounceForAll();

// Fills request from torrent and tier (the caller holds TorrentListMutex).
// 0 when the tier has no URL.
int Tracker_FillAnnounceRequest(const TorrentRec& torrent, TierRec& tier, AnnounceRequestRec& request);
// The torrent's seed and peer totals follow the tiers' last counts.
void Tracker_UpdateSeedLeechCounts(TorrentRec& torrent, TierRec& tier, const TrackerReplyRec& reply);
// Empties the candidates of Torrents.Current() (the caller holds the lock).
void Tracker_ClearPeerCandidates();
void Tracker_ClearPeerCandidates(TorrentRec& torrent);

// --- outcome of a finished announce, on the slot's tier ---------------------
// All run on the tracker thread with TorrentListMutex held, after the
// finishing step has cleared the tier's TrackerError.

// A reply was parsed. request_event is the event the slot sent.
void Tracker_ApplyResponseToTier(TorrentRec& torrent, TierRec& tier, const TrackerReplyRec& reply,
                                 uint8_t request_event);
// The attempt failed (slot.State 6, 7 or 8, slot.Message). Unless it timed
// out, re-arms the slot for the tier's next non-empty URL (State 0,
// Request.Url and TierUrl set) and changes nothing else; otherwise the round
// has failed and the tier waits its retry delay.
void Tracker_ApplyFailureToTier(TierRec& tier, TrackerSlotRec& slot);
// A "stopped" announce ended, whatever its outcome (slot_state 5 to 8).
void Tracker_ApplyStopFinished(TierRec& tier, uint8_t slot_state);
// Seconds to wait after the error_count-th failed round in a row (1..11).
int32_t Tracker_RetryDelay(uint8_t error_count);

// Forgets seconds carried from calls that missed the lock (tests).
void Tracker_ResetSchedule();

}  // namespace vk
