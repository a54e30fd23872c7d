// Sockets: TCP connections and a listen server, UDP sockets, name look-up and
// socket events, over Winsock 2.2 on Windows and BSD sockets elsewhere.
//
// Connections, servers and events are handles; 0 is "none". A handle is never
// reused, so every call on a closed, stale or zero handle fails cleanly
// (ConnectionLost) instead of reaching another socket. All calls may be made
// from any thread; a connection closed while another thread is inside a call
// on it is released when that call returns.
//
// IPv4 addresses are 32-bit values whose four bytes in memory are the octets
// in written order (first octet in the lowest byte); ports are host order.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace plat {

using NetConn = uint64_t;
using NetServer = uint64_t;
using NetEvent = uint64_t;

// --- the library -------------------------------------------------------------

// Starts the socket library (Winsock 2.2). False when it cannot start.
bool Net_Init();
// Opens "ws2_32.dll", looks up the socket-event functions in it and starts
// Winsock 2.2 once more through it (unchecked). False when the library cannot
// be loaded. The NetEvent_* calls fail until this has succeeded. Natively a
// no-op that returns true.
bool Net_LoadEventFunctions();
// Undoes every successful start. Handles still open stay valid to close.
void Net_Cleanup();
// Socket system calls made so far by this process, all threads together;
// benchmarks and tests read it.
uint64_t Net_SystemCalls();

// --- errors ------------------------------------------------------------------

enum class NetError {
  None,
  WouldBlock,      // a non-blocking call could not go on now
  ConnectionLost,  // the connection is gone (reset, aborted, invalid handle...)
  Other
};
// Of the calling thread's last net call: 0 / None after a success.
int Net_LastErrorCode();  // the system's code (WSAGetLastError / errno)
NetError Net_LastError();
// The system's message text for a code; empty for 0 or an unknown code.
std::string Net_ErrorText(int code);

// --- addresses ---------------------------------------------------------------

constexpr uint32_t kNetAddrNone = 0xFFFFFFFFu;  // INADDR_NONE
constexpr uint32_t kNetAddrAny = 0;              // INADDR_ANY

// inet_addr: the dotted text as an address, kNetAddrNone when it is none.
uint32_t Net_InetAddr(std::string_view text);
// A dotted address directly; any other text by a blocking name look-up (first
// IPv4 address). 0 when empty, unresolved or kNetAddrNone.
uint32_t Net_ResolveHost(std::string_view host);
// Reverse look-up (gethostbyaddr): the registered host name or "". Blocks.
std::string Net_HostByAddr(uint32_t addr);
std::string Net_AddrText(uint32_t addr);  // "a.b.c.d"

// --- connections -------------------------------------------------------------

// A new, unconnected TCP socket (blocking). 0 on failure.
NetConn Tcp_Open();
// Starts a connect. Blocking socket: waits for the outcome, true = connected.
// Non-blocking socket: true when the connect is under way (its end is
// reported by a NetEvent selected for kNetEvConnect), false when it failed
// at once.
bool Tcp_StartConnect(NetConn c, uint32_t addr, uint16_t port);
// Tcp_Open + Tcp_StartConnect, blocking. 0 when it does not connect.
NetConn Tcp_Connect(uint32_t addr, uint16_t port);

// A UDP socket bound to local_addr (any port) whose datagrams go to
// dest_addr:dest_port. Datagrams from any sender are received. 0 on failure.
NetConn Udp_Open(uint32_t dest_addr, uint16_t dest_port, uint32_t local_addr = kNetAddrAny);

bool Conn_SetNonBlocking(NetConn c, bool on);  // ioctlsocket FIONBIO
// Sends up to n bytes (UDP: one datagram to the destination). Returns the
// count taken (0 for n = 0, which still probes the socket for an error), or
// -1 (see Net_LastError: WouldBlock, ConnectionLost, Other).
int64_t Conn_Send(NetConn c, const void* data, int64_t n);
// One run of bytes for Conn_SendV.
struct NetSlice {
  const void* data = nullptr;
  int64_t n = 0;
};
// TCP: sends the slices in order as one stream, in one system call; the
// count taken (it may end inside any slice), or -1 as Conn_Send.
int64_t Conn_SendV(NetConn c, const NetSlice* slices, int count);
// Deferred sends (TCP): the bytes wait in the connection's queue and leave,
// in order, with its next flush (Net_FlushQueued, a Conn_Queue over the
// queue's cap, or Conn_Close), all of a flush in one system call. data must
// stay valid and unchanged until then: a block its owner would free earlier
// goes to Conn_KeepUntilSent. Returns n, or -1: WouldBlock while the queue
// is full and the system takes nothing more, ConnectionLost (or Other) once
// a flush failed so. The queued sends of a connection come from one thread.
int64_t Conn_Queue(NetConn c, const void* data, int64_t n);
// Frees the block once the bytes queued so far have left (at once when none
// wait, or when the handle is not an open connection).
void Conn_KeepUntilSent(NetConn c, std::unique_ptr<uint8_t[]> block);
// Queued bytes not yet taken by the system; -1 for a bad handle.
int64_t Conn_Queued(NetConn c);
// Flushes every connection with queued bytes: one gathered send each.
void Net_FlushQueued();
// Receives up to cap bytes. TCP: >0 bytes, 0 when the other side closed,
// -1 on error (WouldBlock when nothing is waiting on a non-blocking socket).
// UDP: one datagram (its length, possibly 0); a datagram longer than cap is
// dropped whole and reported as -1 (Other); -1 WouldBlock when none waits.
// A TCP receive takes what the system holds in one call and keeps what is
// beyond cap for the next receives, which then need no system call. On a
// non-blocking connection that had nothing waiting earlier in the same pass
// (Net_PassBegin), it answers WouldBlock without asking the system again.
// The receives of one connection come from one thread at a time.
int64_t Conn_Receive(NetConn c, void* buf, int64_t cap);
// Conn_Receive that never blocks, whatever the connection's mode: -1
// WouldBlock when nothing waits. A non-blocking connection needs no more
// system calls for it than Conn_Receive; a blocking one asks first.
int64_t Conn_ReceiveNow(NetConn c, void* buf, int64_t cap);
// Bytes waiting to be read without blocking (kept ones and FIONREAD); -1 on
// error. A TCP connection closed by the other side has 0 waiting.
int64_t Conn_Available(NetConn c);
// Whether a read would not block (data, a datagram, the other side's close,
// or an error), waiting up to timeout_ms (0 = just test).
bool Conn_Readable(NetConn c, int timeout_ms = 0);
bool Conn_RemoteAddr(NetConn c, uint32_t& addr, uint16_t& port);  // UDP: the destination
uint16_t Conn_LocalPort(NetConn c);                              // 0 on error
bool Conn_LocalAddr(NetConn c, uint32_t& addr, uint16_t& port);   // the socket's own end (TCP)
// Closes the socket, after one last try to flush its queued bytes. Safe on
// 0 and on closed handles.
void Conn_Close(NetConn c);

// UDP with an explicit peer.
int64_t Udp_SendTo(NetConn c, uint32_t addr, uint16_t port, const void* data, int64_t n);
int64_t Udp_ReceiveFrom(NetConn c, void* buf, int64_t cap, uint32_t& from_addr, uint16_t& from_port);

// --- listen server -----------------------------------------------------------

// Listens for TCP on bind_addr:port (port 0: any free port). 0 when the port
// cannot be opened (taken, no right...).
NetServer Server_Open(uint16_t port, uint32_t bind_addr = kNetAddrAny);
uint16_t Server_Port(NetServer s);  // the bound port, 0 on error
// Closes the listen socket and every connection it accepted.
void Server_Close(NetServer s);

enum class NetServerEventKind {
  None,     // nothing pending
  Connect,  // a new connection was accepted (non-blocking)
  Data,     // data is waiting on the connection
  Closed    // the other side closed or reset it; the server has already
            // closed the connection and its handle is no longer valid
};
struct NetServerEvent {
  NetServerEventKind kind = NetServerEventKind::None;
  NetConn conn = 0;
};
// The next event of the server, waiting up to timeout_ms (0 = never blocks).
// Data is reported again on later polls while it stays unread.
NetServerEvent Server_Poll(NetServer s, int timeout_ms = 0);
// Up to max events of the server at once, from one readiness query over the
// listen socket and every connection it accepted (waiting up to timeout_ms
// when none is pending); a data event's bytes are already taken from the
// system, so the receive that follows needs no system call. The count.
int Server_PollEvents(NetServer s, NetServerEvent* out, int max, int timeout_ms = 0);

// --- the network thread's pass ------------------------------------------------

// Starts a pass of the network thread with one readiness query over the
// connections it will read and over the listen server (its socket and its
// connections). Until the next pass, a receive on one of those connections
// that had nothing waiting answers WouldBlock without a system call, and
// Server_PollEvents without a wait hands out what the query found.
void Net_PassBegin(const NetConn* conns, size_t n, NetServer server);
// One readiness query over the connections, the listen server (its socket
// and its connections) and nothing else: true as soon as one of them has
// data, a new connection, a close or an error, false after timeout_ms.
// Connections whose other side has closed are left out.
bool Net_WaitReadable(const NetConn* conns, size_t n, NetServer server, int timeout_ms);

// --- socket events -----------------------------------------------------------
// One event per connection, signalled by the network events selected for it
// (WSAEventSelect semantics): kNetEvConnect once when a connect ends;
// kNetEvWrite when the connection becomes writable after it connected, after
// the selection, and after a send that would have blocked; kNetEvClose once
// when the other side has closed (after the data it sent has been read) or
// reset the connection. Recorded events stay until NetEvent_Enum reads them.

enum : uint32_t {
  kNetEvWrite = 0x02,    // FD_WRITE
  kNetEvConnect = 0x10,  // FD_CONNECT
  kNetEvClose = 0x20     // FD_CLOSE
};
struct NetEventState {
  uint32_t events = 0;    // kNetEv* recorded
  int connect_error = 0;  // system code with kNetEvConnect; 0 = connected
  int close_error = 0;    // system code with kNetEvClose; 0 = orderly close
};

NetEvent NetEvent_Create();  // WSACreateEvent; 0 on failure
// WSAEventSelect: the events of c that signal e; mask 0 cancels the selection
// (the socket may then be made blocking again).
bool NetEvent_Select(NetConn c, NetEvent e, uint32_t mask);
// WSAWaitForMultipleEvents on one event: 1 signalled, 0 time-out, -1 failed.
int NetEvent_Wait(NetEvent e, int timeout_ms = 0);
// WSAEnumNetworkEvents: takes the recorded events of c and resets e.
bool NetEvent_Enum(NetConn c, NetEvent e, NetEventState& out);
void NetEvent_Close(NetEvent e);  // WSACloseEvent; safe on 0 and closed handles

}  // namespace plat
