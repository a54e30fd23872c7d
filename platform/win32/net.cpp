// Winsock 2.2. The socket-event functions are called through the entry points
// looked up in "ws2_32.dll" by Net_LoadEventFunctions.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include "platform/net.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/net_handles.h"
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

std::atomic<CreateEventFn> g_create{nullptr};
std::atomic<CloseEventFn> g_close{nullptr};
std::atomic<EventSelectFn> g_select{nullptr};
std::atomic<WaitEventsFn> g_wait{nullptr};
std::atomic<EnumEventsFn> g_enum{nullptr};
std::atomic<HMODULE> g_ws2{nullptr};
std::atomic<int> g_starts{0};  // successful WSAStartup calls to undo

enum class Kind { Tcp, Udp, Server, Event };

struct Pending {
  bool accepted;  // true: Connect; false: the connection looked readable
  NetConn conn;
};

struct Entry {
  Kind kind = Kind::Tcp;
  SOCKET s = INVALID_SOCKET;
  WSAEVENT ev = WSA_INVALID_EVENT;
  NetServer server = 0;  // the listen server that accepted it
  uint32_t dest_addr = 0;
  uint16_t dest_port = 0;
  std::unordered_set<NetConn> conns;  // servers
  std::deque<Pending> queue;
};

void DestroyEntry(Entry& e) {
  if (e.s != INVALID_SOCKET) closesocket(e.s);
  e.s = INVALID_SOCKET;
  if (e.ev != WSA_INVALID_EVENT) {
    if (CloseEventFn f = g_close.load()) f(e.ev);
    e.ev = WSA_INVALID_EVENT;
  }
}
void WakeEntry(Entry& e) {
  if (e.s == INVALID_SOCKET) return;
  shutdown(e.s, SD_BOTH);
  CancelIoEx(reinterpret_cast<HANDLE>(e.s), nullptr);
}

net_detail::HandleTable<Entry>& Table() {
  static net_detail::HandleTable<Entry> t(DestroyEntry, WakeEntry);
  return t;
}
using Lock = std::lock_guard<std::mutex>;
using Pinned = net_detail::HandleTable<Entry>::Pinned;

thread_local int t_error = 0;

void SetError(int code) { t_error = code; }
void SetLastSocketError() { t_error = WSAGetLastError(); }
void SetBadHandle() { t_error = ERROR_INVALID_HANDLE; }

bool IsConn(const Entry* e) { return e && (e->kind == Kind::Tcp || e->kind == Kind::Udp); }

sockaddr_in MakeAddr(uint32_t addr, uint16_t port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr;  // the program's form is the network order in memory
  sa.sin_port = htons(port);
  return sa;
}

int ClampLen(int64_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

short PollOne(SOCKET s, short events, int timeout_ms) {
  WSAPOLLFD p;
  p.fd = s;
  p.events = events;
  p.revents = 0;
  int r = WSAPoll(&p, 1, timeout_ms);
  return r > 0 ? p.revents : 0;
}

// 1 data waiting, 0 the other side closed, -1 nothing, -2 an error (in err).
// Never blocks, whatever the socket's mode.
int PeekState(SOCKET s, int& err) {
  if (!(PollOne(s, POLLRDNORM, 0) & (POLLRDNORM | POLLHUP | POLLERR))) return -1;
  u_long n = 0;
  if (ioctlsocket(s, FIONREAD, &n) == 0 && n > 0) return 1;
  char b;
  int r = recv(s, &b, 1, MSG_PEEK);
  if (r > 0) return 1;
  if (r == 0) return 0;
  err = WSAGetLastError();
  return err == WSAEWOULDBLOCK ? -1 : -2;
}

void CloseConnLocked(NetConn h) {
  auto& t = Table();
  Entry* c = t.Find(h);
  if (!IsConn(c)) return;
  if (Entry* s = t.Find(c->server)) s->conns.erase(h);
  t.Remove(h);
}

uint16_t LocalPortOf(SOCKET s) {
  sockaddr_in sa;
  int len = sizeof sa;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    SetLastSocketError();
    return 0;
  }
  SetError(0);
  return ntohs(sa.sin_port);
}

std::string AnsiZ(std::string_view utf8, bool& ok) {
  ok = utf8.find('\0') == std::string_view::npos;
  return ok ? Text_Utf8ToAnsi(utf8) : std::string();
}

}  // namespace

// --- library ---------------------------------------------------------------

bool Net_Init() {
  WSADATA d;
  if (WSAStartup(MAKEWORD(2, 2), &d) != 0) {
    SetLastSocketError();
    return false;
  }
  if (d.wVersion != MAKEWORD(2, 2)) {
    WSACleanup();
    SetError(WSAVERNOTSUPPORTED);
    return false;
  }
  ++g_starts;
  SetError(0);
  return true;
}

bool Net_LoadEventFunctions() {
  static std::mutex mu;
  Lock g(mu);
  if (g_ws2.load()) return true;
  HMODULE m = LoadLibraryW(L"ws2_32.dll");
  if (!m) {
    SetError(static_cast<int>(GetLastError()));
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
    if (startup(MAKEWORD(2, 2), &d) == 0) ++g_starts;
  }
  g_ws2 = m;  // kept open for the life of the process
  SetError(0);
  return true;
}

void Net_Cleanup() {
  for (int n = g_starts.exchange(0); n > 0; --n) WSACleanup();
}

// --- errors ----------------------------------------------------------------

int Net_LastErrorCode() { return t_error; }

NetError Net_LastError() {
  switch (t_error) {
    case 0: return NetError::None;
    case WSAEWOULDBLOCK: return NetError::WouldBlock;
    case ERROR_INVALID_HANDLE: case WSAEMFILE: case WSAENOTSOCK: case WSAENETDOWN:
    case WSAENETUNREACH: case WSAECONNABORTED: case WSAECONNRESET:
      return NetError::ConnectionLost;
    default: return NetError::Other;
  }
}

std::string Net_ErrorText(int code) {
  if (code == 0) return std::string();
  wchar_t buf[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, buf, sizeof buf / sizeof buf[0], nullptr);
  while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ')) --n;
  return Narrow(std::wstring_view(buf, n));
}

// --- addresses -------------------------------------------------------------

uint32_t Net_InetAddr(std::string_view text) {
  bool ok;
  std::string z = AnsiZ(text, ok);
  if (!ok || z.empty()) return kNetAddrNone;
  return inet_addr(z.c_str());
}

uint32_t Net_ResolveHost(std::string_view host) {
  SetError(0);
  bool ok;
  std::string z = AnsiZ(host, ok);
  if (!ok || z.empty()) return 0;
  uint32_t a = inet_addr(z.c_str());
  if (a != kNetAddrNone && a != 0) return a;  // dotted: no look-up
  hostent* h = gethostbyname(z.c_str());
  if (!h) {
    SetLastSocketError();
    return 0;
  }
  a = 0;
  if (h->h_addrtype == AF_INET && h->h_length == 4 && h->h_addr_list && h->h_addr_list[0])
    std::memcpy(&a, h->h_addr_list[0], 4);
  return a == kNetAddrNone ? 0 : a;
}

std::string Net_HostByAddr(uint32_t addr) {
  if (addr == 0 || addr == kNetAddrNone) return std::string();
  hostent* h = gethostbyaddr(reinterpret_cast<const char*>(&addr), 4, AF_INET);
  if (!h || !h->h_name) return std::string();
  return Text_AnsiToUtf8(h->h_name);
}

std::string Net_AddrText(uint32_t addr) {
  const auto* b = reinterpret_cast<const unsigned char*>(&addr);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// --- connections -----------------------------------------------------------

NetConn Tcp_Open() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    SetLastSocketError();
    return 0;
  }
  SetError(0);
  Entry e;
  e.kind = Kind::Tcp;
  e.s = s;
  auto& t = Table();
  Lock g(t.mu);
  return t.Add(std::move(e));
}

bool Tcp_StartConnect(NetConn c, uint32_t addr, uint16_t port) {
  Pinned p(Table(), c);
  if (!p || p->kind != Kind::Tcp) {
    SetBadHandle();
    return false;
  }
  sockaddr_in sa = MakeAddr(addr, port);
  if (connect(p->s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    SetError(0);
    return true;
  }
  SetLastSocketError();
  return t_error == WSAEWOULDBLOCK;  // under way: the event reports the end
}

NetConn Tcp_Connect(uint32_t addr, uint16_t port) {
  NetConn c = Tcp_Open();
  if (c == 0) return 0;
  if (!Tcp_StartConnect(c, addr, port)) {
    int err = t_error;
    Conn_Close(c);
    SetError(err);
    return 0;
  }
  return c;
}

NetConn Udp_Open(uint32_t dest_addr, uint16_t dest_port, uint32_t local_addr) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) {
    SetLastSocketError();
    return 0;
  }
  sockaddr_in local = MakeAddr(local_addr, 0);
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    SetLastSocketError();
    closesocket(s);
    return 0;
  }
  // An ICMP "port unreachable" must not turn into an error on the next read.
  BOOL off = FALSE;
  DWORD got = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &got, nullptr, nullptr);
  SetError(0);
  Entry e;
  e.kind = Kind::Udp;
  e.s = s;
  e.dest_addr = dest_addr;
  e.dest_port = dest_port;
  auto& t = Table();
  Lock g(t.mu);
  return t.Add(std::move(e));
}

bool Conn_SetNonBlocking(NetConn c, bool on) {
  Pinned p(Table(), c);
  if (!IsConn(p.get())) {
    SetBadHandle();
    return false;
  }
  u_long arg = on ? 1 : 0;
  if (ioctlsocket(p->s, FIONBIO, &arg) != 0) {
    SetLastSocketError();
    return false;
  }
  SetError(0);
  return true;
}

int64_t Conn_Send(NetConn c, const void* data, int64_t n) {
  Pinned p(Table(), c);
  if (!IsConn(p.get())) {
    SetBadHandle();
    return -1;
  }
  if (n < 0 || (n > 0 && !data)) {
    SetError(WSAEINVAL);
    return -1;
  }
  char none = 0;
  const char* d = data ? static_cast<const char*>(data) : &none;
  int r;
  if (p->kind == Kind::Udp) {
    sockaddr_in sa = MakeAddr(p->dest_addr, p->dest_port);
    r = sendto(p->s, d, ClampLen(n), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    r = send(p->s, d, ClampLen(n), 0);
  }
  if (r == SOCKET_ERROR) {
    SetLastSocketError();
    return -1;
  }
  SetError(0);
  return r;
}

static int64_t ReceiveImpl(NetConn c, void* buf, int64_t cap, uint32_t* from_addr, uint16_t* from_port) {
  Pinned p(Table(), c);
  if (!IsConn(p.get())) {
    SetBadHandle();
    return -1;
  }
  if (cap <= 0 || !buf) {
    SetError(WSAEINVAL);
    return -1;
  }
  char* b = static_cast<char*>(buf);
  if (p->kind == Kind::Tcp) {
    int r = recv(p->s, b, ClampLen(cap), 0);
    if (r == SOCKET_ERROR) {
      SetLastSocketError();
      return -1;
    }
    SetError(0);
    return r;
  }
  sockaddr_in sa;
  int len = sizeof sa;
  std::memset(&sa, 0, sizeof sa);
  int r = recvfrom(p->s, b, ClampLen(cap), 0, reinterpret_cast<sockaddr*>(&sa), &len);
  if (r == SOCKET_ERROR) {  // WSAEMSGSIZE: longer than cap, and lost
    SetLastSocketError();
    return -1;
  }
  if (from_addr) *from_addr = sa.sin_addr.s_addr;
  if (from_port) *from_port = ntohs(sa.sin_port);
  SetError(0);
  return r;
}

int64_t Conn_Receive(NetConn c, void* buf, int64_t cap) { return ReceiveImpl(c, buf, cap, nullptr, nullptr); }

int64_t Udp_ReceiveFrom(NetConn c, void* buf, int64_t cap, uint32_t& from_addr, uint16_t& from_port) {
  {
    Lock g(Table().mu);
    Entry* e = Table().Find(c);
    if (!e || e->kind != Kind::Udp) {
      SetBadHandle();
      return -1;
    }
  }
  return ReceiveImpl(c, buf, cap, &from_addr, &from_port);
}

int64_t Udp_SendTo(NetConn c, uint32_t addr, uint16_t port, const void* data, int64_t n) {
  Pinned p(Table(), c);
  if (!p || p->kind != Kind::Udp) {
    SetBadHandle();
    return -1;
  }
  if (n < 0 || (n > 0 && !data)) {
    SetError(WSAEINVAL);
    return -1;
  }
  char none = 0;
  sockaddr_in sa = MakeAddr(addr, port);
  int r = sendto(p->s, data ? static_cast<const char*>(data) : &none, ClampLen(n), 0,
                 reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (r == SOCKET_ERROR) {
    SetLastSocketError();
    return -1;
  }
  SetError(0);
  return r;
}

int64_t Conn_Available(NetConn c) {
  Pinned p(Table(), c);
  if (!IsConn(p.get())) {
    SetBadHandle();
    return -1;
  }
  u_long n = 0;
  if (ioctlsocket(p->s, FIONREAD, &n) != 0) {
    SetLastSocketError();
    return -1;
  }
  SetError(0);
  return static_cast<int64_t>(n);
}

bool Conn_Readable(NetConn c, int timeout_ms) {
  Pinned p(Table(), c);
  if (!IsConn(p.get())) {
    SetBadHandle();
    return false;
  }
  SetError(0);
  return (PollOne(p->s, POLLRDNORM, timeout_ms < 0 ? 0 : timeout_ms) & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
}

// One end of a TCP connection: the far one (getpeername) or our own.
static bool EndOf(SOCKET s, bool far_end, uint32_t& addr, uint16_t& port) {
  sockaddr_in sa;
  int len = sizeof sa;
  const int r = far_end ? getpeername(s, reinterpret_cast<sockaddr*>(&sa), &len)
                        : getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  if (r != 0 || sa.sin_family != AF_INET) {
    SetLastSocketError();
    return false;
  }
  addr = sa.sin_addr.s_addr;
  port = ntohs(sa.sin_port);
  SetError(0);
  return true;
}

bool Conn_RemoteAddr(NetConn c, uint32_t& addr, uint16_t& port) {
  Pinned p(Table(), c);
  if (!IsConn(p.get())) {
    SetBadHandle();
    return false;
  }
  if (p->kind == Kind::Udp) {
    addr = p->dest_addr;
    port = p->dest_port;
    SetError(0);
    return true;
  }
  return EndOf(p->s, true, addr, port);
}

uint16_t Conn_LocalPort(NetConn c) {
  Pinned p(Table(), c);
  if (!IsConn(p.get())) {
    SetBadHandle();
    return 0;
  }
  return LocalPortOf(p->s);
}

bool Conn_LocalAddr(NetConn c, uint32_t& addr, uint16_t& port) {
  Pinned p(Table(), c);
  if (!IsConn(p.get())) {
    SetBadHandle();
    return false;
  }
  return EndOf(p->s, false, addr, port);
}

void Conn_Close(NetConn c) {
  Lock g(Table().mu);
  CloseConnLocked(c);
}

// --- listen server ---------------------------------------------------------

NetServer Server_Open(uint16_t port, uint32_t bind_addr) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    SetLastSocketError();
    return 0;
  }
  sockaddr_in sa = MakeAddr(bind_addr, port);
  u_long on = 1;
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, SOMAXCONN) != 0 ||
      ioctlsocket(s, FIONBIO, &on) != 0) {
    SetLastSocketError();
    closesocket(s);
    return 0;
  }
  SetError(0);
  Entry e;
  e.kind = Kind::Server;
  e.s = s;
  auto& t = Table();
  Lock g(t.mu);
  return t.Add(std::move(e));
}

uint16_t Server_Port(NetServer s) {
  Pinned p(Table(), s);
  if (!p || p->kind != Kind::Server) {
    SetBadHandle();
    return 0;
  }
  return LocalPortOf(p->s);
}

void Server_Close(NetServer s) {
  auto& t = Table();
  Lock g(t.mu);
  Entry* e = t.Find(s);
  if (!e || e->kind != Kind::Server) return;
  std::vector<NetConn> conns(e->conns.begin(), e->conns.end());
  for (NetConn c : conns) CloseConnLocked(c);
  t.Remove(s);
}

NetServerEvent Server_Poll(NetServer s, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  auto& t = Table();
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  SetError(0);
  for (;;) {
    std::vector<WSAPOLLFD> fds;
    std::vector<NetConn> ids;  // ids[i] belongs to fds[i + 1]
    {
      Lock g(t.mu);
      Entry* srv = t.Find(s);
      if (!srv || srv->kind != Kind::Server) {
        SetBadHandle();
        return {};
      }
      while (!srv->queue.empty()) {
        Pending q = srv->queue.front();
        srv->queue.pop_front();
        Entry* c = t.Find(q.conn);
        if (!c || c->server != s) continue;  // closed meanwhile
        if (q.accepted) return {NetServerEventKind::Connect, q.conn};
        int err = 0;
        int st = PeekState(c->s, err);
        if (st == 1) return {NetServerEventKind::Data, q.conn};
        if (st == -1) continue;
        CloseConnLocked(q.conn);  // closed or reset: the server lets it go
        return {NetServerEventKind::Closed, q.conn};
      }
      WSAPOLLFD lp{srv->s, POLLRDNORM, 0};
      fds.push_back(lp);
      for (NetConn c : srv->conns) {
        Entry* e = t.Find(c);
        if (!e) continue;
        WSAPOLLFD cp{e->s, POLLRDNORM, 0};
        fds.push_back(cp);
        ids.push_back(c);
      }
    }
    int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), wait < 0 ? 0 : wait);
    if (n > 0) {
      Lock g(t.mu);
      Entry* srv = t.Find(s);
      if (!srv || srv->kind != Kind::Server) {
        SetBadHandle();
        return {};
      }
      if (fds[0].revents & POLLRDNORM) {
        for (int i = 0; i < 64; ++i) {
          SOCKET a = accept(srv->s, nullptr, nullptr);
          if (a == INVALID_SOCKET) break;
          u_long on = 1;
          ioctlsocket(a, FIONBIO, &on);
          Entry e;
          e.kind = Kind::Tcp;
          e.s = a;
          e.server = s;
          NetConn h = t.Add(std::move(e));  // map nodes stay put: srv is still valid
          srv->conns.insert(h);
          srv->queue.push_back({true, h});
        }
      }
      for (size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) srv->queue.push_back({false, ids[i - 1]});
      if (!srv->queue.empty()) continue;
    }
    SetError(0);
    if (Clock::now() >= deadline) return {};
    if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // ready but nothing to report
  }
}

// --- socket events ---------------------------------------------------------

NetEvent NetEvent_Create() {
  CreateEventFn create = g_create.load();
  if (!create || !g_close.load()) {
    SetError(WSANOTINITIALISED);
    return 0;
  }
  WSAEVENT ev = create();
  if (ev == WSA_INVALID_EVENT) {
    SetLastSocketError();
    return 0;
  }
  SetError(0);
  Entry e;
  e.kind = Kind::Event;
  e.ev = ev;
  auto& t = Table();
  Lock g(t.mu);
  return t.Add(std::move(e));
}

bool NetEvent_Select(NetConn c, NetEvent e, uint32_t mask) {
  EventSelectFn sel = g_select.load();
  auto& t = Table();
  Lock g(t.mu);
  Entry* conn = t.Find(c);
  Entry* ev = t.Find(e);
  if (!IsConn(conn) || !ev || ev->kind != Kind::Event) {
    SetBadHandle();
    return false;
  }
  if (!sel) {
    SetError(WSANOTINITIALISED);
    return false;
  }
  mask &= kNetEvWrite | kNetEvConnect | kNetEvClose;
  if (sel(conn->s, ev->ev, static_cast<long>(mask)) == SOCKET_ERROR) {
    SetLastSocketError();
    return false;
  }
  SetError(0);
  return true;
}

int NetEvent_Wait(NetEvent e, int timeout_ms) {
  Pinned p(Table(), e);
  if (!p || p->kind != Kind::Event) {
    SetBadHandle();
    return -1;
  }
  WaitEventsFn wait = g_wait.load();
  if (!wait) {
    SetError(WSANOTINITIALISED);
    return -1;
  }
  WSAEVENT ev = p->ev;
  DWORD r = wait(1, &ev, FALSE, static_cast<DWORD>(timeout_ms < 0 ? 0 : timeout_ms), FALSE);
  if (r == WSA_WAIT_FAILED) {
    SetLastSocketError();
    return -1;
  }
  SetError(0);
  return r == WSA_WAIT_TIMEOUT ? 0 : 1;
}

bool NetEvent_Enum(NetConn c, NetEvent e, NetEventState& out) {
  EnumEventsFn en = g_enum.load();
  auto& t = Table();
  Lock g(t.mu);
  Entry* conn = t.Find(c);
  Entry* ev = t.Find(e);
  if (!IsConn(conn) || !ev || ev->kind != Kind::Event) {
    SetBadHandle();
    return false;
  }
  if (!en) {
    SetError(WSANOTINITIALISED);
    return false;
  }
  WSANETWORKEVENTS ne;
  std::memset(&ne, 0, sizeof ne);
  if (en(conn->s, ev->ev, &ne) == SOCKET_ERROR) {
    SetLastSocketError();
    return false;
  }
  out = NetEventState{};
  out.events = static_cast<uint32_t>(ne.lNetworkEvents) & (kNetEvWrite | kNetEvConnect | kNetEvClose);
  if (out.events & kNetEvConnect) out.connect_error = ne.iErrorCode[FD_CONNECT_BIT];
  if (out.events & kNetEvClose) out.close_error = ne.iErrorCode[FD_CLOSE_BIT];
  SetError(0);
  return true;
}

void NetEvent_Close(NetEvent e) {
  auto& t = Table();
  Lock g(t.mu);
  Entry* ev = t.Find(e);
  if (!ev || ev->kind != Kind::Event) return;
  t.Remove(e);
}

}  // namespace plat
