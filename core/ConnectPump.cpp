/*
 * Drives outgoing connects from request to result. The pump marks a queued request as taken, opens
 * its socket and keeps the attempt in ConnectingList until a poll or the time limit ends it.
 * Core_CompleteConnectRequest then matches the attempt to its request again and either passes the
 * connection and event on to ConnectedList or closes them. The lists are used here without a lock,
 * so the calls that touch them must not overlap.
 */
#include "core/ConnectPump.h"

#include <new>
#include <vector>

#include "core/Core.h"
#include "core/misc.h"
#include "platform/net.h"

namespace vk {

namespace {

// Both values can be 0 here, as when an attempt that never got a socket finds no room in the
// result list.
void CloseBoth(uint64_t conn, uint64_t event) {
  plat::NetEvent_Close(event);
  plat::Conn_Close(conn);
}

enum class Poll { Pending, Connected, Failed };

// One look at a connecting socket, never waiting.
Poll PollConnect(const ConnectingRec& c) {
  const int signalled = plat::NetEvent_Wait(c.SocketEvent, 0);
  if (signalled < 0) return Poll::Failed;
  if (signalled == 0) return Poll::Pending;
  plat::NetEventState st;
  if (!plat::NetEvent_Enum(c.Conn, c.SocketEvent, st)) return Poll::Failed;
  // A signal without the connect bit says nothing about the outcome, so the attempt stays pending.
  if (!(st.events & plat::kNetEvConnect)) return Poll::Pending;
  return st.connect_error == 0 ? Poll::Connected : Poll::Failed;
}

}  // namespace

uint64_t Core_OpenConnectionAsync(const std::string& host, uint16_t port, uint64_t* event) {
  // Cleared first, so that each early return leaves the caller with 0.
  if (event) *event = 0;
  const uint32_t addr = plat::Net_ResolveHost(host);
  if (addr == 0 || addr == plat::kNetAddrNone) return 0;
  const plat::NetConn c = plat::Tcp_Open();
  if (!c) return 0;
  // This has to come before the connect starts, or the connect itself could block the thread.
  if (!plat::Conn_SetNonBlocking(c, true)) {
    plat::Conn_Close(c);
    return 0;
  }
  // The event is selected before the connect starts, so even an immediate end is reported through
  // it.
  if (event) {
    const plat::NetEvent ev = plat::NetEvent_Create();
    if (!ev || !plat::NetEvent_Select(c, ev, plat::kNetEvConnect)) {
      CloseBoth(c, ev);
      return 0;
    }
    *event = ev;
  }
  // A connect that fails at once still ends through the event.
  plat::Tcp_StartConnect(c, addr, port);
  return c;
}

// request must not refer to an element of ConnectRequestList: it is read again after the matching
// element is erased. The pump passes copies for this reason.
int Core_CompleteConnectRequest(uint64_t conn, const ConnectRequestRec& request) {
  auto& requests = NetShared.ConnectRequestList;
  int stored = 0;
  for (auto it = requests.begin(); it != requests.end(); ++it) {
    // An equal request queued anew has not been taken yet, so it does not match and keeps its own
    // turn.
    if (it->Taken != 1 || it->TorrentKey != request.TorrentKey || it->IpText != request.IpText ||
        it->Port != request.Port)
      continue;
    if (NetShared.ConnectedList.size() < kMaxConnected) {
      try {
        ConnectedRec done;
        done.TorrentKey = request.TorrentKey;
        done.IpText = request.IpText;
        done.Port = request.Port;
        done.Conn = conn;
        done.SocketEvent = request.SocketEvent;
        NetShared.ConnectedList.push_back(std::move(done));
        stored = 1;
      } catch (const std::bad_alloc&) {
      }
    }
    // The request goes away even when its result could not be stored.
    requests.erase(it);
    break;
  }
  // Purged meanwhile or no room: nobody would ever use it.
  if (!stored) CloseBoth(conn, request.SocketEvent);
  return stored;
}

void Core_PumpOutgoingConnects() { Core_PumpOutgoingConnects(SharedClock.load(std::memory_order_relaxed)); }

void Core_PumpOutgoingConnects(int32_t now) {
  // Phase 1: start every request not started yet. Attempts that cannot even
  // begin are handed over after the walk, which keeps it on valid elements.
  std::vector<ConnectRequestRec> failed_at_once;
  auto& connecting = NetShared.ConnectingList;
  for (auto it = NetShared.ConnectRequestList.begin(); it != NetShared.ConnectRequestList.end(); ++it) {
    if (AppState.ExitFlag) break;
    if (it->Taken == 1) continue;
    // Full: the rest wait, not taken, for a pump with room.
    if (connecting.size() >= kMaxConnecting) break;
    it->Taken = 1;
    uint64_t event = 0;
    // An incomplete request opens nothing and takes the same path as a failed attempt, so the
    // requester still gets an answer.
    const uint64_t conn = !it->TorrentKey.empty() && !it->IpText.empty() && it->Port > 0
                              ? Core_OpenConnectionAsync(it->IpText, it->Port, &event)
                              : 0;
    try {
      if (!conn) {
        failed_at_once.push_back({it->TorrentKey, it->IpText, 0, it->Port, 1});
        continue;
      }
      ConnectingRec rec;
      rec.TorrentKey = it->TorrentKey;
      rec.IpText = it->IpText;
      rec.Port = it->Port;
      rec.Conn = conn;
      rec.SocketEvent = event;
      rec.StartTime = now;
      connecting.push_back(std::move(rec));
    } catch (const std::bad_alloc&) {
      CloseBoth(conn, event);
      // Out of memory is not a failed connect: the request becomes untaken again and a later pump
      // retries it.
      it->Taken = 0;
      break;
    }
  }
  for (const ConnectRequestRec& r : failed_at_once) Core_CompleteConnectRequest(0, r);

  // Phase 2: look at every socket in progress, also while exiting.
  for (auto it = connecting.begin(); it != connecting.end();) {
    Poll result = PollConnect(*it);
    if (result == Poll::Pending) {
      // An attempt started at 100 is still pending at 109 and fails at 110.
      if (now - it->StartTime < kConnectTimeoutSeconds) {
        ++it;
        continue;
      }
      result = Poll::Failed;  // no answer in time
    }
    if (result == Poll::Connected) {
      // The peer side waits for these; the socket stays non-blocking.
      plat::NetEvent_Select(it->Conn, it->SocketEvent, plat::kNetEvWrite | plat::kNetEvClose);
    } else {
      CloseBoth(it->Conn, it->SocketEvent);
      // The zeros mark the attempt as failed and keep the closed handles from being closed again
      // by Core_CompleteConnectRequest.
      it->Conn = 0;
      it->SocketEvent = 0;
    }
    ConnectRequestRec done{it->TorrentKey, it->IpText, it->SocketEvent, it->Port, 1};
    // The result needs no check, since the handles are by now either owned by ConnectedList or
    // closed.
    Core_CompleteConnectRequest(it->Conn, done);
    it = connecting.erase(it);
  }
}

void Core_EmptyConnectLists() {
  for (const ConnectingRec& c : NetShared.ConnectingList) CloseBoth(c.Conn, c.SocketEvent);
  for (const ConnectedRec& c : NetShared.ConnectedList) CloseBoth(c.Conn, c.SocketEvent);
  for (const ConnectRequestRec& r : NetShared.ConnectRequestList) plat::NetEvent_Close(r.SocketEvent);
  NetShared.ConnectingList.clear();
  NetShared.ConnectedList.clear();
  NetShared.ConnectRequestList.clear();
}

}  // namespace vk
