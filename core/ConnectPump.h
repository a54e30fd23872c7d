// Outgoing TCP connects. The peer side only asks for a connect (an entry of
// NetShared.ConnectRequestList); once a second the network thread runs the
// pump, which opens new requests as non-blocking sockets with a socket
// event, polls the ones in progress without ever waiting, and hands every
// finished attempt, connected or failed, to NetShared.ConnectedList.
#pragma once
#include <cstdint>
#include <string>

#include "core/Structures.h"

namespace vk {

inline constexpr size_t kMaxConnecting = 1000;   // sockets connecting at once
inline constexpr size_t kMaxConnected = 200;     // results waiting for their peers
inline constexpr int32_t kConnectTimeoutSeconds = 10;

// Resolves host (a dotted address directly, else the first IPv4 address of
// a blocking look-up), opens a non-blocking TCP socket and starts the
// connect. With event given, a new socket event selected for the connect's
// end is stored there (0 on failure). The caller owns what is returned.
// 0 when the host does not resolve or no socket or event can be made;
// nothing is left open then. Touches no shared state: any thread may call.
uint64_t Core_OpenConnectionAsync(const std::string& host, uint16_t port, uint64_t* event);

// Network thread, at the end of each per-second sync. now is the shared
// clock in seconds; the no-argument form reads SharedClock.
void Core_PumpOutgoingConnects(int32_t now);
void Core_PumpOutgoingConnects();

// Stores a finished attempt (conn 0 = failed) for the taken request with the
// same torrent key, address and port, and deletes that request. 1 when it
// went into ConnectedList; 0 when no such request exists or the list is
// full, and then conn and request.SocketEvent are closed.
int Core_CompleteConnectRequest(uint64_t conn, const ConnectRequestRec& request);

// Shut-down: closes every connection and event the three lists hold and
// empties them. Only once the network thread has ended.
void Core_EmptyConnectLists();

}  // namespace vk
