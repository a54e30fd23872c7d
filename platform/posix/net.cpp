#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/net_handles.h"

namespace plat {
namespace {

enum class Kind { Tcp, Udp, Server, Event };

struct Pending {
  bool accepted;  // true: Connect; false: the connection looked readable
  NetConn conn;
};

struct Entry {
  Kind kind = Kind::Tcp;
  int fd = -1;
  // connections
  NetServer server = 0;  // the listen server that accepted it
  uint32_t dest_addr = 0;
  uint16_t dest_port = 0;
  // socket-event state of a connection (WSAEventSelect done by hand)
  NetEvent event = 0;
  uint32_t mask = 0;
  uint32_t recorded = 0;
  int connect_error = 0, close_error = 0, failed_connect = 0;
  bool connected = false, connect_pending = false, write_armed = false, close_done = false;
  // servers
  std::unordered_set<NetConn> conns;
  std::deque<Pending> queue;
  // events: the connection selected for it
  NetConn conn = 0;
};

void DestroyEntry(Entry& e) {
  if (e.fd >= 0) ::close(e.fd);
  e.fd = -1;
}
void WakeEntry(Entry& e) {
  if (e.fd >= 0) ::shutdown(e.fd, SHUT_RDWR);
}

net_detail::HandleTable<Entry>& Table() {
  static net_detail::HandleTable<Entry> t(DestroyEntry, WakeEntry);
  return t;
}
using Lock = std::lock_guard<std::mutex>;
using Pinned = net_detail::HandleTable<Entry>::Pinned;

thread_local int t_error = 0;

void SetError(int code) { t_error = code; }
// Failure on a handle that is not (or no longer) open.
void SetBadHandle() { t_error = EBADF; }

bool IsConn(const Entry* e) { return e && (e->kind == Kind::Tcp || e->kind == Kind::Udp); }

sockaddr_in MakeAddr(uint32_t addr, uint16_t port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr;  // the program's form is the network order in memory
  sa.sin_port = htons(port);
  return sa;
}

int64_t ClampLen(int64_t n) { return n > INT_MAX ? INT_MAX : n; }

int PollOne(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int r = ::poll(&p, 1, timeout_ms);
  return r > 0 ? p.revents : 0;
}

// Peeks one byte: 1 data waiting, 0 the other side closed, -1 nothing yet,
// -2 an error (code in err).
int PeekState(int fd, int& err) {
  char b;
  ssize_t r = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r > 0) return 1;
  if (r == 0) return 0;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
  err = errno;
  return -2;
}

// Records the network events that have come about on a connection since the
// last look. Table lock held.
void Refresh(Entry& c) {
  if (c.fd < 0) return;
  if (c.connect_pending && (c.mask & kNetEvConnect)) {
    int err = c.failed_connect;
    bool done = err != 0;
    if (!done && (PollOne(c.fd, POLLOUT, 0) & (POLLOUT | POLLERR | POLLHUP))) {
      socklen_t len = sizeof err;
      if (::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      done = true;
    }
    if (done) {
      c.connect_pending = false;
      c.recorded |= kNetEvConnect;
      c.connect_error = err;
      if (err == 0) c.connected = c.write_armed = true;
    }
  }
  if (!c.connected || c.connect_pending) return;
  if ((c.mask & kNetEvWrite) && c.write_armed && (PollOne(c.fd, POLLOUT, 0) & POLLOUT)) {
    c.write_armed = false;
    c.recorded |= kNetEvWrite;
  }
  if ((c.mask & kNetEvClose) && !c.close_done && c.kind == Kind::Tcp &&
      (PollOne(c.fd, POLLIN, 0) & (POLLIN | POLLHUP | POLLERR))) {
    int err = 0;
    int s = PeekState(c.fd, err);
    if (s == 0 || s == -2) {
      c.close_done = true;
      c.recorded |= kNetEvClose;
      c.close_error = err;
    }
  }
}

// Detaches a connection from its event and its server, then closes it.
// Table lock held.
void CloseConnLocked(NetConn h) {
  auto& t = Table();
  Entry* c = t.Find(h);
  if (!IsConn(c)) return;
  if (Entry* ev = t.Find(c->event); ev && ev->conn == h) ev->conn = 0;
  if (Entry* s = t.Find(c->server)) s->conns.erase(h);
  t.Remove(h);
}

}  // namespace

// --- library ---------------------------------------------------------------

// Sends use MSG_NOSIGNAL, so a closed peer never raises SIGPIPE.
bool Net_Init() {
  SetError(0);
  return true;
}
bool Net_LoadEventFunctions() {
  SetError(0);
  return true;
}
void Net_Cleanup() {}

// --- errors ----------------------------------------------------------------

int Net_LastErrorCode() { return t_error; }

NetError Net_LastError() {
  switch (t_error) {
    case 0: return NetError::None;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINPROGRESS: return NetError::WouldBlock;
    case EBADF: case EMFILE: case ENOTSOCK: case ENETDOWN: case ENETUNREACH:
    case ECONNABORTED: case ECONNRESET: case EPIPE:
      return NetError::ConnectionLost;
    default: return NetError::Other;
  }
}

std::string Net_ErrorText(int code) {
  if (code == 0) return std::string();
  char buf[256];
  const char* s = strerror_r(code, buf, sizeof buf);
  return s ? std::string(s) : std::string();
}

// --- addresses -------------------------------------------------------------

uint32_t Net_InetAddr(std::string_view text) {
  std::string z(text);
  if (z.find('\0') != std::string::npos) return kNetAddrNone;
  return ::inet_addr(z.c_str());
}

uint32_t Net_ResolveHost(std::string_view host) {
  SetError(0);
  std::string z(host);
  if (z.empty() || z.find('\0') != std::string::npos) return 0;
  uint32_t a = ::inet_addr(z.c_str());
  if (a != kNetAddrNone && a != 0) return a;  // dotted: no look-up
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(z.c_str(), nullptr, &hints, &res) != 0 || !res) return 0;
  a = 0;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET && p->ai_addr) {
      a = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
      break;
    }
  }
  ::freeaddrinfo(res);
  return a == kNetAddrNone ? 0 : a;
}

std::string Net_HostByAddr(uint32_t addr) {
  if (addr == 0 || addr == kNetAddrNone) return std::string();
  sockaddr_in sa = MakeAddr(addr, 0);
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
    return std::string();
  return host;
}

std::string Net_AddrText(uint32_t addr) {
  const auto* b = reinterpret_cast<const unsigned char*>(&addr);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// --- connections -----------------------------------------------------------

NetConn Tcp_Open() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    SetError(errno);
    return 0;
  }
  SetError(0);
  Entry e;
  e.kind = Kind::Tcp;
  e.fd = fd;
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
  int fd = p->fd;
  bool nonblocking = (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
  sockaddr_in sa = MakeAddr(addr, port);
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int err = r == 0 ? 0 : errno;
  {
    Lock g(Table().mu);
    if (!nonblocking) {
      p->connected = r == 0;
    } else if (r == 0 || err == EINPROGRESS) {
      p->connect_pending = true;  // the event reports the end
    } else {
      // Failed at once: the event still reports it, as a connect that ended.
      p->connect_pending = true;
      p->failed_connect = err;
    }
  }
  if (nonblocking && err == EINPROGRESS) {
    SetError(EINPROGRESS);
    return true;
  }
  SetError(err);
  return r == 0;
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
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    SetError(errno);
    return 0;
  }
  sockaddr_in local = MakeAddr(local_addr, 0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    SetError(errno);
    ::close(fd);
    return 0;
  }
  SetError(0);
  Entry e;
  e.kind = Kind::Udp;
  e.fd = fd;
  e.dest_addr = dest_addr;
  e.dest_port = dest_port;
  e.connected = true;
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
  int fl = ::fcntl(p->fd, F_GETFL);
  if (fl < 0 || ::fcntl(p->fd, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK)) != 0) {
    SetError(errno);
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
    SetError(EINVAL);
    return -1;
  }
  char none = 0;
  if (!data) data = &none;
  ssize_t r;
  if (p->kind == Kind::Udp) {
    sockaddr_in sa = MakeAddr(p->dest_addr, p->dest_port);
    r = ::sendto(p->fd, data, ClampLen(n), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    r = ::send(p->fd, data, ClampLen(n), MSG_NOSIGNAL);
  }
  if (r < 0) {
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      Lock g(Table().mu);
      p->write_armed = true;  // writable again: reported as kNetEvWrite
    }
    SetError(err);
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
    SetError(EINVAL);
    return -1;
  }
  cap = ClampLen(cap);
  if (p->kind == Kind::Tcp) {
    ssize_t r = ::recv(p->fd, buf, cap, 0);
    SetError(r < 0 ? errno : 0);
    return r;
  }
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  std::memset(&sa, 0, sizeof sa);
  ssize_t r = ::recvfrom(p->fd, buf, cap, MSG_TRUNC, reinterpret_cast<sockaddr*>(&sa), &len);
  if (r < 0) {
    SetError(errno);
    return -1;
  }
  if (r > cap) {  // cut: the datagram is lost, as on Windows
    SetError(EMSGSIZE);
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
    SetError(EINVAL);
    return -1;
  }
  char none = 0;
  sockaddr_in sa = MakeAddr(addr, port);
  ssize_t r = ::sendto(p->fd, data ? data : &none, ClampLen(n), MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  SetError(r < 0 ? errno : 0);
  return r;
}

int64_t Conn_Available(NetConn c) {
  Pinned p(Table(), c);
  if (!IsConn(p.get())) {
    SetBadHandle();
    return -1;
  }
  int n = 0;
  if (::ioctl(p->fd, FIONREAD, &n) != 0) {
    SetError(errno);
    return -1;
  }
  SetError(0);
  return n;
}

bool Conn_Readable(NetConn c, int timeout_ms) {
  Pinned p(Table(), c);
  if (!IsConn(p.get())) {
    SetBadHandle();
    return false;
  }
  SetError(0);
  return (PollOne(p->fd, POLLIN, timeout_ms < 0 ? 0 : timeout_ms) & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// One end of a TCP connection: the far one (getpeername) or our own.
static bool EndOf(int fd, bool far_end, uint32_t& addr, uint16_t& port) {
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  const int r = far_end ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (r != 0 || sa.sin_family != AF_INET) {
    SetError(errno);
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
  return EndOf(p->fd, true, addr, port);
}

static uint16_t LocalPortOf(int fd) {
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    SetError(errno);
    return 0;
  }
  SetError(0);
  return ntohs(sa.sin_port);
}

uint16_t Conn_LocalPort(NetConn c) {
  Pinned p(Table(), c);
  if (!IsConn(p.get())) {
    SetBadHandle();
    return 0;
  }
  return LocalPortOf(p->fd);
}

bool Conn_LocalAddr(NetConn c, uint32_t& addr, uint16_t& port) {
  Pinned p(Table(), c);
  if (!IsConn(p.get())) {
    SetBadHandle();
    return false;
  }
  return EndOf(p->fd, false, addr, port);
}

void Conn_Close(NetConn c) {
  Lock g(Table().mu);
  CloseConnLocked(c);
}

// --- listen server ---------------------------------------------------------

NetServer Server_Open(uint16_t port, uint32_t bind_addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) {
    SetError(errno);
    return 0;
  }
  int one = 1;  // lets a restart reuse the port while old connections linger
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = MakeAddr(bind_addr, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    SetError(errno);
    ::close(fd);
    return 0;
  }
  SetError(0);
  Entry e;
  e.kind = Kind::Server;
  e.fd = fd;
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
  return LocalPortOf(p->fd);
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
    std::vector<pollfd> fds;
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
        int st = PeekState(c->fd, err);
        if (st == 1) return {NetServerEventKind::Data, q.conn};
        if (st == -1) continue;
        CloseConnLocked(q.conn);  // closed or reset: the server lets it go
        return {NetServerEventKind::Closed, q.conn};
      }
      fds.push_back({srv->fd, POLLIN, 0});
      for (NetConn c : srv->conns) {
        Entry* e = t.Find(c);
        if (!e) continue;
        fds.push_back({e->fd, POLLIN, 0});
        ids.push_back(c);
      }
    }
    int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    int n = ::poll(fds.data(), fds.size(), wait < 0 ? 0 : wait);
    if (n > 0) {
      Lock g(t.mu);
      Entry* srv = t.Find(s);
      if (!srv || srv->kind != Kind::Server) {
        SetBadHandle();
        return {};
      }
      if (fds[0].revents & POLLIN) {
        for (int i = 0; i < 64; ++i) {
          int fd = ::accept4(srv->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          Entry e;
          e.kind = Kind::Tcp;
          e.fd = fd;
          e.server = s;
          e.connected = true;
          NetConn h = t.Add(std::move(e));  // map nodes stay put: srv is still valid
          srv->conns.insert(h);
          srv->queue.push_back({true, h});
        }
      }
      for (size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) srv->queue.push_back({false, ids[i - 1]});
      if (!srv->queue.empty()) continue;
    }
    if (Clock::now() >= deadline) return {};
    if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // ready but nothing to report
  }
}

// --- socket events ---------------------------------------------------------

NetEvent NetEvent_Create() {
  SetError(0);
  Entry e;
  e.kind = Kind::Event;
  auto& t = Table();
  Lock g(t.mu);
  return t.Add(std::move(e));
}

bool NetEvent_Select(NetConn c, NetEvent e, uint32_t mask) {
  auto& t = Table();
  Lock g(t.mu);
  Entry* conn = t.Find(c);
  Entry* ev = t.Find(e);
  if (!IsConn(conn) || !ev || ev->kind != Kind::Event) {
    SetBadHandle();
    return false;
  }
  if (Entry* old = t.Find(conn->event); old && old->conn == c) old->conn = 0;
  if (Entry* other = t.Find(ev->conn); other && other->event == e && ev->conn != c) {
    other->event = 0;  // an event serves one connection at a time
    other->mask = 0;
  }
  mask &= kNetEvWrite | kNetEvConnect | kNetEvClose;
  conn->recorded = 0;
  conn->connect_error = conn->close_error = 0;
  conn->close_done = false;
  conn->mask = mask;
  if (mask) {
    conn->event = e;
    ev->conn = c;
    if (mask & kNetEvWrite) conn->write_armed = true;
  } else {
    conn->event = 0;
    ev->conn = 0;
  }
  SetError(0);
  return true;
}

int NetEvent_Wait(NetEvent e, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  auto& t = Table();
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    int fd = -1;
    short interest = 0;
    {
      Lock g(t.mu);
      Entry* ev = t.Find(e);
      if (!ev || ev->kind != Kind::Event) {
        SetBadHandle();
        return -1;
      }
      SetError(0);
      if (Entry* c = t.Find(ev->conn)) {
        Refresh(*c);
        if (c->recorded) return 1;
        fd = c->fd;
        if (c->connect_pending || c->write_armed) interest |= POLLOUT;
        if (c->mask & kNetEvClose) interest |= POLLIN;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    int step = static_cast<int>(left < 10 ? left : 10);
    if (fd >= 0 && interest && PollOne(fd, interest, step))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // e.g. data waiting: not an event
    else if (fd < 0 || !interest)
      std::this_thread::sleep_for(std::chrono::milliseconds(step));
  }
}

bool NetEvent_Enum(NetConn c, NetEvent e, NetEventState& out) {
  auto& t = Table();
  Lock g(t.mu);
  Entry* conn = t.Find(c);
  Entry* ev = t.Find(e);
  if (!IsConn(conn) || !ev || ev->kind != Kind::Event) {
    SetBadHandle();
    return false;
  }
  out = NetEventState{};
  if (conn->event == e) {
    Refresh(*conn);
    out.events = conn->recorded;
    out.connect_error = conn->connect_error;
    out.close_error = conn->close_error;
    conn->recorded = 0;
    conn->connect_error = conn->close_error = 0;
  }
  SetError(0);
  return true;
}

void NetEvent_Close(NetEvent e) {
  auto& t = Table();
  Lock g(t.mu);
  Entry* ev = t.Find(e);
  if (!ev || ev->kind != Kind::Event) return;
  if (Entry* c = t.Find(ev->conn); c && c->event == e) {
    c->event = 0;
    c->mask = 0;
  }
  t.Remove(e);
}

}  // namespace plat
