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
// Receives up to cap bytes. TCP: >0 bytes, 0 when the other side closed,
// -1 on error (WouldBlock when nothing is waiting on a non-blocking socket).
// UDP: one datagram (its length, possibly 0); a datagram longer than cap is
// dropped whole and reported as -1 (Other); -1 WouldBlock when none waits.
int64_t Conn_Receive(NetConn c, void* buf, int64_t cap);
// Bytes waiting to be read without blocking (FIONREAD); -1 on error. A TCP
// connection closed by the other side has 0 waiting.
int64_t Conn_Available(NetConn c);
// Whether a read would not block (data, a datagram, the other side's close,
// or an error), waiting up to timeout_ms (0 = just test).
bool Conn_Readable(NetConn c, int timeout_ms = 0);
bool Conn_RemoteAddr(NetConn c, uint32_t& addr, uint16_t& port);  // UDP: the destination
uint16_t Conn_LocalPort(NetConn c);                              // 0 on error
bool Conn_LocalAddr(NetConn c, uint32_t& addr, uint16_t& port);   // the socket's own end (TCP)
// Closes the socket. Safe on 0 and on closed handles.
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
