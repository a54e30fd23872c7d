// Winsock 2.2: the system calls of platform/net_sys.h, and the socket
// events of platform/net.h through the entry points looked up in
// "ws2_32.dll" by Net_LoadEventFunctions.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/net.h"
#include "platform/net_handles.h"
#include "platform/net_sys.h"
#include "platform/text.h"
#include "platform/win32/wide.h"

namespace plat {

namespace {

using CreateEventFn = WSAEVENT(WSAAPI*)();
using CloseEventFn = BOOL(WSAAPI*)(WSAEVENT);
using EventSelectFn = int(WSAAPI*)(SOCKET, WSAEVENT, long);
using WaitEventsFn = DWORD(WSAAPI*)(DWORD, const WSAEVENT*, BOOL, DWORD, BOOL);
using EnumEventsFn = int(WSAAPI*)(SOCKET, WSAEVENT, LPWSANETWORKEVENTS);
using StartupFn = int(WSAAPI*)(WORD, LPWSADATA);

// Entry points filled in by LoadEventFunctions. While one is null, the NetEvent functions that
// need it fail with WSANOTINITIALISED.
std::atomic<CreateEventFn> g_create{nullptr};
std::atomic<CloseEventFn> g_close{nullptr};
std::atomic<EventSelectFn> g_select{nullptr};
std::atomic<WaitEventsFn> g_wait{nullptr};
std::atomic<EnumEventsFn> g_enum{nullptr};
// Written last by LoadEventFunctions, so a non-null value also marks the lookup as done.
std::atomic<HMODULE> g_ws2{nullptr};
std::atomic<int> g_starts{0};  // successful WSAStartup calls to undo

SOCKET Sock(net_sys::Socket s) { return static_cast<SOCKET>(s); }
// Callers compare with kNoSocket and never see Winsock's own INVALID_SOCKET.
net_sys::Socket Handle(SOCKET s) { return s == INVALID_SOCKET ? net_sys::kNoSocket : static_cast<net_sys::Socket>(s); }

// Only the port changes its byte order: 80 is 0x0050 in the host and is stored as the bytes 00 50.
sockaddr_in MakeAddr(uint32_t addr, uint16_t port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr;  // the program's form is the network order in memory
  sa.sin_port = htons(port);
  return sa;
}

// Winsock takes lengths as int, so a larger one is cut to INT_MAX, and a stream call then returns
// a smaller count than was asked for.
int Len(int64_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

// Brings a Winsock result into the shared form: a count with err 0, or -1 with the code. The 0 of
// a receive after the peer's orderly close stays 0 and is no error.
int64_t Done(int r, int& err) {
  err = r == SOCKET_ERROR ? WSAGetLastError() : 0;
  return r == SOCKET_ERROR ? -1 : r;
}

}  // namespace

namespace net_sys {

// Plain system codes and WSA codes share one int, and Classify and ErrorText take either kind.
const int kErrBadHandle = ERROR_INVALID_HANDLE;
const int kErrInvalid = WSAEINVAL;
const int kErrMsgSize = WSAEMSGSIZE;
const int kErrWouldBlock = WSAEWOULDBLOCK;

bool Startup(int& err) {
  WSADATA d;
  if (WSAStartup(MAKEWORD(2, 2), &d) != 0) {
    err = WSAGetLastError();
    return false;
  }
  // WSAStartup can succeed with a lower version than was asked for. Such a start is undone at once
  // and does not enter the count.
  if (d.wVersion != MAKEWORD(2, 2)) {
    WSACleanup();
    err = WSAVERNOTSUPPORTED;
    return false;
  }
  ++g_starts;
  err = 0;
  return true;
}

// Does its work once: a later call finds g_ws2 set and returns true, and the mutex keeps two
// threads from loading together. After a failed load g_ws2 stays null, so the next call tries
// again. A missing entry point is no error here; its pointer stays null and the function that
// needs it reports that.
bool LoadEventFunctions(int& err) {
  static std::mutex mu;
  std::lock_guard<std::mutex> g(mu);
  err = 0;
  if (g_ws2.load()) return true;
  HMODULE m = LoadLibraryW(L"ws2_32.dll");
  if (!m) {
    err = static_cast<int>(GetLastError());
    return false;
  }
  auto get = [m](const char* name) { return reinterpret_cast<void*>(GetProcAddress(m, name)); };
  g_create = reinterpret_cast<CreateEventFn>(get("WSACreateEvent"));
  g_close = reinterpret_cast<CloseEventFn>(get("WSACloseEvent"));
  g_select = reinterpret_cast<EventSelectFn>(get("WSAEventSelect"));
  g_wait = reinterpret_cast<WaitEventsFn>(get("WSAWaitForMultipleEvents"));
  g_enum = reinterpret_cast<EnumEventsFn>(get("WSAEnumNetworkEvents"));
  if (auto startup = reinterpret_cast<StartupFn>(get("WSAStartup"))) {
    WSADATA d;
    // This start is counted like those of Startup, so Cleanup undoes it too.
    if (startup(MAKEWORD(2, 2), &d) == 0) ++g_starts;
  }
  g_ws2 = m;  // kept open for the life of the process
  return true;
}

void Cleanup() {
  // The exchange takes the count and zeroes it in one step, so two callers cannot undo the same
  // start twice.
  for (int n = g_starts.exchange(0); n > 0; --n) WSACleanup();
}

// Sorts system codes into the classes the program acts on. Some codes that do not come from the
// peer, such as a bad handle or no free socket descriptors, also count as a lost connection.
NetError Classify(int code) {
  switch (code) {
    case 0: return NetError::None;
    case WSAEWOULDBLOCK: return NetError::WouldBlock;
    case ERROR_INVALID_HANDLE: case WSAEMFILE: case WSAENOTSOCK: case WSAENETDOWN:
    case WSAENETUNREACH: case WSAECONNABORTED: case WSAECONNRESET:
      return NetError::ConnectionLost;
    default: return NetError::Other;
  }
}

bool IsWouldBlock(int code) { return code == WSAEWOULDBLOCK; }

std::string ErrorText(int code) {
  wchar_t buf[512];
  // System messages can hold inserts such as %1, and with no arguments to fill them they must be
  // left as text. An unknown code gives n = 0 and so an empty string.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, buf, sizeof buf / sizeof buf[0], nullptr);
  while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ')) --n;
  return Narrow(std::wstring_view(buf, n));
}

// Text that is no dotted address gives INADDR_NONE, which is also the value of 255.255.255.255.
uint32_t InetAddr(const std::string& text) { return inet_addr(Text_Utf8ToAnsi(text).c_str()); }

// Takes the first address of the answer, in network order. A failed lookup gives 0 with a code in
// err, while an answer without an IPv4 address gives 0 with err 0.
uint32_t ResolveName(const std::string& host, int& err) {
  hostent* h = gethostbyname(Text_Utf8ToAnsi(host).c_str());
  if (!h) {
    err = WSAGetLastError();
    return 0;
  }
  err = 0;
  uint32_t a = 0;
  if (h->h_addrtype == AF_INET && h->h_length == 4 && h->h_addr_list && h->h_addr_list[0])
    std::memcpy(&a, h->h_addr_list[0], 4);
  return a;
}

// A failed lookup and a host without a name both give an empty string.
std::string HostByAddr(uint32_t addr) {
  hostent* h = gethostbyaddr(reinterpret_cast<const char*>(&addr), 4, AF_INET);
  if (!h || !h->h_name) return std::string();
  return Text_AnsiToUtf8(h->h_name);
}

// The new socket blocks until SetNonBlocking changes it, while OpenListener and Accept switch
// theirs themselves.
Socket OpenTcp(int& err) {
  Count();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  err = s == INVALID_SOCKET ? WSAGetLastError() : 0;
  return Handle(s);
}

Socket OpenUdp(uint32_t local_addr, int& err) {
  Count();
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) {
    err = WSAGetLastError();
    return kNoSocket;
  }
  // Port 0 lets the system choose a free port, which LocalPort can tell afterwards.
  sockaddr_in local = MakeAddr(local_addr, 0);
  Count();
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // The code is read before closesocket, which could replace it.
    err = WSAGetLastError();
    closesocket(s);
    return kNoSocket;
  }
  // An ICMP "port unreachable" must not turn into an error on the next read.
  BOOL off = FALSE;
  DWORD got = 0;
  // The result is not checked, as the socket also works without this setting.
  WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &got, nullptr, nullptr);
  err = 0;
  return Handle(s);
}

Socket OpenListener(uint32_t addr, uint16_t port, int& err) {
  Count();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    err = WSAGetLastError();
    return kNoSocket;
  }
  sockaddr_in sa = MakeAddr(addr, port);
  u_long on = 1;
  Count();
  // The chain stops at the first call that fails, so the code read below belongs to that call.
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, SOMAXCONN) != 0 ||
      ioctlsocket(s, FIONBIO, &on) != 0) {
    err = WSAGetLastError();
    closesocket(s);
    return kNoSocket;
  }
  err = 0;
  return Handle(s);
}

// Gives no error code: an empty queue and a failed accept both come back as kNoSocket.
Socket Accept(Socket listener) {
  Count();
  SOCKET a = accept(Sock(listener), nullptr, nullptr);
  if (a == INVALID_SOCKET) return kNoSocket;
  u_long on = 1;
  Count();
  ioctlsocket(a, FIONBIO, &on);
  return Handle(a);
}

void Close(Socket s) {
  Count();
  closesocket(Sock(s));
}

// Ends calls that another thread has waiting on the socket: shutdown stops both directions, and
// CancelIoEx cancels I/O still under way. The handle stays open, so Close is still needed.
void Wake(Socket s) {
  Count();
  shutdown(Sock(s), SD_BOTH);
  CancelIoEx(reinterpret_cast<HANDLE>(Sock(s)), nullptr);
}

bool SetNonBlocking(Socket s, bool on, int& err) {
  Count();
  u_long arg = on ? 1 : 0;
  if (ioctlsocket(Sock(s), FIONBIO, &arg) != 0) {
    err = WSAGetLastError();
    return false;
  }
  err = 0;
  return true;
}

// On a non-blocking socket a connect that has only begun also returns -1, with WSAEWOULDBLOCK in
// err. That code means wait, not failure.
int Connect(Socket s, uint32_t addr, uint16_t port, int& err) {
  Count();
  sockaddr_in sa = MakeAddr(addr, port);
  if (connect(Sock(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    err = 0;
    return 0;
  }
  err = WSAGetLastError();
  return -1;
}

// Reading SO_ERROR also clears it, so a second call can give 0. If the query itself fails, its own
// code is returned instead.
int PendingError(Socket s) {
  int err = 0;
  int len = sizeof err;
  Count();
  if (getsockopt(Sock(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) err = WSAGetLastError();
  return err;
}

int64_t Send(Socket s, const void* data, int64_t n, int& err) {
  Count();
  return Done(send(Sock(s), static_cast<const char*>(data), Len(n), 0), err);
}

// Sends the slices in order with one call and leaves out the empty ones: slices of 10, 0 and 20
// bytes become two buffers. The result can be less than their sum on a non-blocking socket.
int64_t SendV(Socket s, const NetSlice* slices, int count, int& err) {
  std::vector<WSABUF> bufs;
  bufs.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    if (slices[i].n > 0)
      bufs.push_back({static_cast<ULONG>(Len(slices[i].n)), const_cast<char*>(static_cast<const char*>(slices[i].data))});
  DWORD sent = 0;
  Count();
  if (WSASend(Sock(s), bufs.data(), static_cast<DWORD>(bufs.size()), &sent, 0, nullptr, nullptr) == SOCKET_ERROR) {
    err = WSAGetLastError();
    return -1;
  }
  err = 0;
  return static_cast<int64_t>(sent);
}

int64_t SendTo(Socket s, uint32_t addr, uint16_t port, const void* data, int64_t n, int& err) {
  sockaddr_in sa = MakeAddr(addr, port);
  Count();
  return Done(sendto(Sock(s), static_cast<const char*>(data), Len(n), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
              err);
}

// Winsock has no per-call non-blocking flag; the sockets that ask are
// non-blocking ones.
int64_t Recv(Socket s, void* buf, int64_t cap, bool /*nonblocking*/, int& err) {
  Count();
  return Done(recv(Sock(s), static_cast<char*>(buf), Len(cap), 0), err);
}

int64_t RecvFrom(Socket s, void* buf, int64_t cap, uint32_t& from_addr, uint16_t& from_port, int& err) {
  sockaddr_in sa;
  int len = sizeof sa;
  std::memset(&sa, 0, sizeof sa);
  Count();
  int r = recvfrom(Sock(s), static_cast<char*>(buf), Len(cap), 0, reinterpret_cast<sockaddr*>(&sa), &len);
  if (r == SOCKET_ERROR) {  // WSAEMSGSIZE: longer than cap, and lost
    err = WSAGetLastError();
    return -1;
  }
  // The sender is written only after success. The address keeps its network order and the port is
  // turned into host order, the reverse of MakeAddr.
  from_addr = sa.sin_addr.s_addr;
  from_port = ntohs(sa.sin_port);
  err = 0;
  return r;
}

// Counts the bytes that can be read at once. 0 does not tell a quiet connection from one the peer
// has closed.
int64_t Available(Socket s, int& err) {
  u_long n = 0;
  Count();
  if (ioctlsocket(Sock(s), FIONREAD, &n) != 0) {
    err = WSAGetLastError();
    return -1;
  }
  err = 0;
  return static_cast<int64_t>(n);
}

bool EndAddr(Socket s, bool far_end, uint32_t& addr, uint16_t& port, int& err) {
  sockaddr_in sa;
  int len = sizeof sa;
  Count();
  const int r = far_end ? getpeername(Sock(s), reinterpret_cast<sockaddr*>(&sa), &len)
                        : getsockname(Sock(s), reinterpret_cast<sockaddr*>(&sa), &len);
  if (r != 0 || sa.sin_family != AF_INET) {
    err = WSAGetLastError();
    return false;
  }
  addr = sa.sin_addr.s_addr;
  port = ntohs(sa.sin_port);
  err = 0;
  return true;
}

uint16_t LocalPort(Socket s, int& err) {
  sockaddr_in sa;
  int len = sizeof sa;
  Count();
  if (getsockname(Sock(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    err = WSAGetLastError();
    return 0;
  }
  err = 0;
  return ntohs(sa.sin_port);
}

// Copies the items into the system's form, polls, and copies the answers back. Both flags of each
// item are rewritten, and after a timeout or a failure they are all false.
int Poll(PollItem* items, size_t n, int timeout_ms, int& err) {
  std::vector<WSAPOLLFD> fds(n);
  for (size_t i = 0; i < n; ++i) {
    fds[i].fd = Sock(items[i].s);
    fds[i].events = static_cast<short>((items[i].want_read ? POLLRDNORM : 0) | (items[i].want_write ? POLLWRNORM : 0));
    fds[i].revents = 0;
  }
  Count();
  int r = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms);
  err = r == SOCKET_ERROR ? WSAGetLastError() : 0;
  for (size_t i = 0; i < n; ++i) {
    const short ev = r > 0 ? fds[i].revents : 0;
    // A hang-up, an error or a bad socket counts as readable, so the caller goes on to its receive
    // call and learns the state there. An item that did not ask for reading stays unmarked.
    items[i].readable = items[i].want_read && (ev & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL));
    items[i].writable = items[i].want_write && (ev & (POLLWRNORM | POLLERR | POLLHUP));
  }
  return r == SOCKET_ERROR ? -1 : r;
}

}  // namespace net_sys

// --- socket events -------------------------------------------------------------

namespace net_detail {

// After WSAEventSelect the system itself records connects and write readiness, so these two hooks
// have nothing to do.
void OnConnectStarted(Entry&, bool, int, int) {}
void OnSendWouldBlock(Entry&) {}
void DestroyEvent(Entry& e) {
  if (e.sys_event) {
    if (CloseEventFn f = g_close.load()) f(reinterpret_cast<WSAEVENT>(e.sys_event));
    // With the handle zeroed, a second call does nothing.
    e.sys_event = 0;
  }
}

}  // namespace net_detail

using namespace net_detail;

// The close function has to be there too, so that no event is made that could not be closed again.
// The table lock is taken only to enter the finished record.
NetEvent NetEvent_Create() {
  CreateEventFn create = g_create.load();
  if (!create || !g_close.load()) {
    SetError(WSANOTINITIALISED);
    return 0;
  }
  WSAEVENT ev = create();
  if (ev == WSA_INVALID_EVENT) {
    SetError(WSAGetLastError());
    return 0;
  }
  SetError(0);
  Entry e;
  e.kind = Kind::Event;
  e.sys_event = reinterpret_cast<intptr_t>(ev);
  auto& t = NetTable();
  Lock g(t.mu);
  return t.Add(std::move(e));
}

// Ties the event and the connection to each other under one lock: conn->event holds e and ev->conn
// holds c. A mask with none of the three known bits unties both sides.
bool NetEvent_Select(NetConn c, NetEvent e, uint32_t mask) {
  EventSelectFn sel = g_select.load();
  auto& t = NetTable();
  Lock g(t.mu);
  Entry* conn = t.Find(c);
  Entry* ev = t.Find(e);
  if (!IsConn(conn) || !ev || ev->kind != Kind::Event) {
    SetError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (!sel) {
    SetError(WSANOTINITIALISED);
    return false;
  }
  mask &= kNetEvWrite | kNetEvConnect | kNetEvClose;
  net_sys::Count();
  // The mask goes to Winsock unchanged, so the kNetEv bits must equal its FD_ bits. The call also
  // makes the socket non-blocking.
  if (sel(Sock(conn->s), reinterpret_cast<WSAEVENT>(ev->sys_event), static_cast<long>(mask)) == SOCKET_ERROR) {
    SetError(WSAGetLastError());
    return false;
  }
  conn->event = mask ? e : 0;
  ev->conn = mask ? c : 0;
  conn->close_held = false;
  SetError(0);
  return true;
}

// Returns 1 when the event is set, 0 after the timeout and -1 on failure. The table lock is given
// up before the system wait, so other threads can use the table meanwhile.
int NetEvent_Wait(NetEvent e, int timeout_ms) {
  Pinned p(NetTable(), e);
  if (!p || p->kind != Kind::Event) {
    SetError(ERROR_INVALID_HANDLE);
    return -1;
  }
  {
    // A close held back while kept bytes were unread shows once they are.
    auto& t = NetTable();
    Lock g(t.mu);
    if (Entry* c = t.Find(p->conn); c && c->close_held && c->rx_held() == 0) {
      SetError(0);
      return 1;
    }
  }
  WaitEventsFn wait = g_wait.load();
  if (!wait) {
    SetError(WSANOTINITIALISED);
    return -1;
  }
  WSAEVENT ev = reinterpret_cast<WSAEVENT>(p->sys_event);
  net_sys::Count();
  // A negative timeout becomes 0, a check without waiting. Passed on as it is, -1 would be the
  // system's infinite wait.
  DWORD r = wait(1, &ev, FALSE, static_cast<DWORD>(timeout_ms < 0 ? 0 : timeout_ms), FALSE);
  if (r == WSA_WAIT_FAILED) {
    SetError(WSAGetLastError());
    return -1;
  }
  SetError(0);
  return r == WSA_WAIT_TIMEOUT ? 0 : 1;
}

bool NetEvent_Enum(NetConn c, NetEvent e, NetEventState& out) {
  EnumEventsFn en = g_enum.load();
  auto& t = NetTable();
  Lock g(t.mu);
  Entry* conn = t.Find(c);
  Entry* ev = t.Find(e);
  if (!IsConn(conn) || !ev || ev->kind != Kind::Event) {
    SetError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (!en) {
    SetError(WSANOTINITIALISED);
    return false;
  }
  WSANETWORKEVENTS ne;
  std::memset(&ne, 0, sizeof ne);
  net_sys::Count();
  // The call also clears the recorded events and resets the event object, so the next wait reports
  // only what happens after it.
  if (en(Sock(conn->s), reinterpret_cast<WSAEVENT>(ev->sys_event), &ne) == SOCKET_ERROR) {
    SetError(WSAGetLastError());
    return false;
  }
  out = NetEventState{};
  out.events = static_cast<uint32_t>(ne.lNetworkEvents) & (kNetEvWrite | kNetEvConnect | kNetEvClose);
  if (out.events & kNetEvConnect) out.connect_error = ne.iErrorCode[FD_CONNECT_BIT];
  if (out.events & kNetEvClose) {
    out.close_error = ne.iErrorCode[FD_CLOSE_BIT];
    // The system saw the close once it had no byte left; bytes taken ahead
    // are still ours to read first.
    if (conn->rx_held() > 0) {
      // If 50 bytes are still held, the close is taken out of this answer and kept with its error.
      // Once the caller has read them, the next call adds it below.
      conn->close_held = true;
      conn->held_close_error = out.close_error;
      out.events &= ~static_cast<uint32_t>(kNetEvClose);
      out.close_error = 0;
    }
  }
  // Delivers a held close once. If this same call already reports a close, nothing is added.
  if (conn->close_held && conn->rx_held() == 0 && !(out.events & kNetEvClose)) {
    out.events |= kNetEvClose;
    out.close_error = conn->held_close_error;
    conn->close_held = false;
  }
  SetError(0);
  return true;
}

void NetEvent_Close(NetEvent e) {
  auto& t = NetTable();
  Lock g(t.mu);
  Entry* ev = t.Find(e);
  if (!ev || ev->kind != Kind::Event) return;
  // The connection may have been tied to another event since, so its link is cleared only while it
  // still names this one.
  if (Entry* c = t.Find(ev->conn); c && c->event == e) c->event = 0;
  t.Remove(e);
}

}  // namespace plat
