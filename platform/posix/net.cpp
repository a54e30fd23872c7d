// BSD sockets: the system calls of platform/net_sys.h, and the socket
// events of platform/net.h kept by hand (WSAEventSelect semantics) over poll.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/net_handles.h"
#include "platform/net_sys.h"

namespace plat {

namespace net_sys {

const int kErrBadHandle = EBADF;
const int kErrInvalid = EINVAL;
const int kErrMsgSize = EMSGSIZE;
const int kErrWouldBlock = EWOULDBLOCK;

namespace {

int Fd(Socket s) { return static_cast<int>(s); }

// addr goes in unchanged, while the port is given in host order and swapped: 80 (0x0050) lies in
// memory as the bytes 00 50.
sockaddr_in MakeAddr(uint32_t addr, uint16_t port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr;  // the program's form is the network order in memory
  sa.sin_port = htons(port);
  return sa;
}

// Takes the raw result of a system call as its argument, so errno is read before another call can
// overwrite it.
int64_t Done(ssize_t r, int& err) {
  err = r < 0 ? errno : 0;
  return r;
}

}  // namespace

// Sends use MSG_NOSIGNAL, so a closed peer never raises SIGPIPE.
bool Startup(int& err) {
  err = 0;
  return true;
}
bool LoadEventFunctions(int& err) {
  err = 0;
  return true;
}
void Cleanup() {}

NetError Classify(int code) {
  switch (code) {
    case 0: return NetError::None;
    // Where both names share one value, a second case label would not compile.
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

bool IsWouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINPROGRESS; }

std::string ErrorText(int code) {
  char buf[256];
  const char* s = strerror_r(code, buf, sizeof buf);
  return s ? std::string(s) : std::string();
}

// Malformed text gives INADDR_NONE, the same value as the valid address 255.255.255.255.
uint32_t InetAddr(const std::string& text) { return ::inet_addr(text.c_str()); }

uint32_t ResolveName(const std::string& host, int& err) {
  err = 0;
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return 0;
  uint32_t a = 0;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET && p->ai_addr) {
      a = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
      break;
    }
  }
  ::freeaddrinfo(res);
  return a;
}

std::string HostByAddr(uint32_t addr) {
  sockaddr_in sa = MakeAddr(addr, 0);
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes an address without a name fail; otherwise its dotted digits would come back
  // as the name.
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
    return std::string();
  return host;
}

Socket OpenTcp(int& err) {
  Count();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  err = fd < 0 ? errno : 0;
  return fd < 0 ? kNoSocket : fd;
}

Socket OpenUdp(uint32_t local_addr, int& err) {
  Count();
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    err = errno;
    return kNoSocket;
  }
  // Port 0 lets the system pick a free port, which LocalPort can read afterwards.
  sockaddr_in local = MakeAddr(local_addr, 0);
  Count();
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // Saved before ::close, which may change errno.
    err = errno;
    ::close(fd);
    return kNoSocket;
  }
  err = 0;
  return fd;
}

Socket OpenListener(uint32_t addr, uint16_t port, int& err) {
  Count();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) {
    err = errno;
    return kNoSocket;
  }
  int one = 1;  // lets a restart reuse the port while old connections linger
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = MakeAddr(addr, port);
  Count();
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    err = errno;
    ::close(fd);
    return kNoSocket;
  }
  err = 0;
  return fd;
}

// A failed accept looks the same as an empty queue: both give kNoSocket, and the error code is not
// kept. accept4 sets the non-blocking flag itself because Linux does not pass it on from the
// listener.
Socket Accept(Socket listener) {
  Count();
  int fd = ::accept4(Fd(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  return fd < 0 ? kNoSocket : fd;
}

void Close(Socket s) {
  Count();
  ::close(Fd(s));
}

// shutdown ends blocked calls but keeps the descriptor, so its number can't be reused for another
// socket until Close.
void Wake(Socket s) {
  Count();
  ::shutdown(Fd(s), SHUT_RDWR);
}

bool SetNonBlocking(Socket s, bool on, int& err) {
  Count();
  int fl = ::fcntl(Fd(s), F_GETFL);
  // F_SETFL replaces the whole flag word, so the current flags are read first and only O_NONBLOCK
  // changes.
  if (fl < 0 || ::fcntl(Fd(s), F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK)) != 0) {
    err = errno;
    return false;
  }
  err = 0;
  return true;
}

int Connect(Socket s, uint32_t addr, uint16_t port, int& err) {
  Count();
  sockaddr_in sa = MakeAddr(addr, port);
  int r = ::connect(Fd(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  err = r == 0 ? 0 : errno;
  return r == 0 ? 0 : -1;
}

// Reading SO_ERROR also clears it, so Refresh asks once and keeps the answer in connect_error.
int PendingError(Socket s) {
  Count();
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err;
}

int64_t Send(Socket s, const void* data, int64_t n, int& err) {
  Count();
  return Done(::send(Fd(s), data, static_cast<size_t>(n), MSG_NOSIGNAL), err);
}

// Gathers the slices into one sendmsg. Empty slices are left out, and no slice at index IOV_MAX or
// later is passed on, so the count returned can fall short of the total even when the socket has
// room.
int64_t SendV(Socket s, const NetSlice* slices, int count, int& err) {
  std::vector<iovec> iov;
  iov.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count && i < IOV_MAX; ++i)
    if (slices[i].n > 0) iov.push_back({const_cast<void*>(slices[i].data), static_cast<size_t>(slices[i].n)});
  msghdr m;
  std::memset(&m, 0, sizeof m);
  m.msg_iov = iov.data();
  m.msg_iovlen = iov.size();
  Count();
  return Done(::sendmsg(Fd(s), &m, MSG_NOSIGNAL), err);
}

int64_t SendTo(Socket s, uint32_t addr, uint16_t port, const void* data, int64_t n, int& err) {
  Count();
  sockaddr_in sa = MakeAddr(addr, port);
  return Done(::sendto(Fd(s), data, static_cast<size_t>(n), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa),
                       sizeof sa),
              err);
}

int64_t Recv(Socket s, void* buf, int64_t cap, bool nonblocking, int& err) {
  Count();
  return Done(::recv(Fd(s), buf, static_cast<size_t>(cap), nonblocking ? MSG_DONTWAIT : 0), err);
}

int64_t RecvFrom(Socket s, void* buf, int64_t cap, uint32_t& from_addr, uint16_t& from_port, int& err) {
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  std::memset(&sa, 0, sizeof sa);
  Count();
  // MSG_TRUNC makes Linux return the datagram's full length: one of 1500 bytes read with a cap of
  // 512 gives 1500, fails the check below and is reported as EMSGSIZE.
  ssize_t r = ::recvfrom(Fd(s), buf, static_cast<size_t>(cap), MSG_TRUNC, reinterpret_cast<sockaddr*>(&sa), &len);
  if (r < 0) {
    err = errno;
    return -1;
  }
  if (r > cap) {  // cut: the datagram is lost, as on Windows
    err = EMSGSIZE;
    return -1;
  }
  from_addr = sa.sin_addr.s_addr;
  from_port = ntohs(sa.sin_port);
  err = 0;
  return r;
}

int64_t Available(Socket s, int& err) {
  Count();
  int n = 0;
  if (::ioctl(Fd(s), FIONREAD, &n) != 0) {
    err = errno;
    return -1;
  }
  err = 0;
  return n;
}

bool EndAddr(Socket s, bool far_end, uint32_t& addr, uint16_t& port, int& err) {
  Count();
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  const int r = far_end ? ::getpeername(Fd(s), reinterpret_cast<sockaddr*>(&sa), &len)
                        : ::getsockname(Fd(s), reinterpret_cast<sockaddr*>(&sa), &len);
  if (r != 0 || sa.sin_family != AF_INET) {
    err = errno;
    return false;
  }
  addr = sa.sin_addr.s_addr;
  port = ntohs(sa.sin_port);
  err = 0;
  return true;
}

uint16_t LocalPort(Socket s, int& err) {
  Count();
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  if (::getsockname(Fd(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    err = errno;
    return 0;
  }
  err = 0;
  return ntohs(sa.sin_port);
}

int Poll(PollItem* items, size_t n, int timeout_ms, int& err) {
  std::vector<pollfd> fds(n);
  for (size_t i = 0; i < n; ++i) {
    fds[i].fd = Fd(items[i].s);
    fds[i].events = static_cast<short>((items[i].want_read ? POLLIN : 0) | (items[i].want_write ? POLLOUT : 0));
    fds[i].revents = 0;
  }
  Count();
  int r = ::poll(fds.data(), fds.size(), timeout_ms);
  err = r < 0 ? errno : 0;
  for (size_t i = 0; i < n; ++i) {
    const short ev = r > 0 ? fds[i].revents : 0;
    // poll reports POLLERR, POLLHUP and POLLNVAL unasked, hence the test of want_read. Counting
    // errors as ready lets the caller find the cause with its next call.
    items[i].readable = items[i].want_read && (ev & (POLLIN | POLLHUP | POLLERR | POLLNVAL));
    items[i].writable = items[i].want_write && (ev & (POLLOUT | POLLERR | POLLHUP));
  }
  return r;
}

}  // namespace net_sys

// --- socket events, kept by hand ---------------------------------------------

namespace net_detail {

// Records how a connect began. A blocking one is settled at once. A non-blocking one is left
// pending even if it has already succeeded or failed, so Refresh reports its end through the same
// path.
void OnConnectStarted(Entry& c, bool nonblocking, int result, int err) {
  if (!nonblocking) {
    c.connected = result == 0;
  } else if (result == 0 || err == EINPROGRESS) {
    c.connect_pending = true;  // the event reports the end
  } else {
    // Failed at once: the event still reports it, as a connect that ended.
    c.connect_pending = true;
    c.failed_connect = err;
  }
}

// Re-arms the write event, which Refresh disarms each time it reports one.
void OnSendWouldBlock(Entry& c) { c.write_armed = true; }

// An event here is only a table entry, with no system object to release.
void DestroyEvent(Entry&) {}

}  // namespace net_detail

using namespace net_detail;

namespace {

// Bit 1 is readable, bit 2 writable; a timeout and a poll error both give 0.
int PollOne(net_sys::Socket s, bool read, bool write, int timeout_ms) {
  net_sys::PollItem it;
  it.s = s;
  it.want_read = read;
  it.want_write = write;
  int err = 0;
  if (net_sys::Poll(&it, 1, timeout_ms, err) <= 0) return 0;
  return (it.readable ? 1 : 0) | (it.writable ? 2 : 0);
}

// Peeks one byte: 1 data waiting, 0 the other side closed, -1 nothing yet,
// -2 an error (code in err).
int PeekState(net_sys::Socket s, int& err) {
  char b;
  net_sys::Count();
  ssize_t r = ::recv(static_cast<int>(s), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r > 0) return 1;
  if (r == 0) return 0;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
  err = errno;
  return -2;
}

// Records the network events that have come about on a connection since the
// last look. Table lock held.
void Refresh(Entry& c) {
  if (c.s == net_sys::kNoSocket) return;
  // While the connect bit isn't in the mask, the end stays unrecorded and connect_pending stays
  // set, which also holds back the write and close events below.
  if (c.connect_pending && (c.mask & kNetEvConnect)) {
    int err = c.failed_connect;
    bool done = err != 0;
    // The timeout is 0 because waiting here would hold up the other users of the table. A refused
    // connect makes the socket writable too, so PendingError has to tell success from failure.
    if (!done && PollOne(c.s, false, true, 0)) {
      err = net_sys::PendingError(c.s);
      done = true;
    }
    if (done) {
      c.connect_pending = false;
      c.recorded |= kNetEvConnect;
      c.connect_error = err;
      // Arming write lets the check below report the first room to send.
      if (err == 0) c.connected = c.write_armed = true;
    }
  }
  if (!c.connected || c.connect_pending) return;
  if ((c.mask & kNetEvWrite) && c.write_armed && (PollOne(c.s, false, true, 0) & 2)) {
    // Without this, a socket with room to send would report the event on each look.
    c.write_armed = false;
    c.recorded |= kNetEvWrite;
  }
  // The close shows once every byte, the kept ones too, has been read.
  if ((c.mask & kNetEvClose) && !c.close_done && c.kind == Kind::Tcp && c.rx_held() == 0 &&
      (PollOne(c.s, true, false, 0) & 1)) {
    int err = 0;
    // Waiting data and a close both make the socket readable; only the peek tells them apart. A
    // reset is also recorded as a close, with its code in close_error.
    int s = PeekState(c.s, err);
    if (s == 0 || s == -2) {
      c.close_done = true;
      c.recorded |= kNetEvClose;
      c.close_error = err;
    }
  }
}

}  // namespace

NetEvent NetEvent_Create() {
  SetError(0);
  Entry e;
  e.kind = Kind::Event;
  auto& t = NetTable();
  Lock g(t.mu);
  return t.Add(std::move(e));
}

// Ties e to c so that each entry names the other, through conn->event and ev->conn. Older ties of
// both are undone first, which keeps the pairing one to one.
bool NetEvent_Select(NetConn c, NetEvent e, uint32_t mask) {
  auto& t = NetTable();
  Lock g(t.mu);
  Entry* conn = t.Find(c);
  Entry* ev = t.Find(e);
  if (!IsConn(conn) || !ev || ev->kind != Kind::Event) {
    SetError(EBADF);
    return false;
  }
  if (Entry* old = t.Find(conn->event); old && old->conn == c) old->conn = 0;
  if (Entry* other = t.Find(ev->conn); other && other->event == e && ev->conn != c) {
    other->event = 0;  // an event serves one connection at a time
    other->mask = 0;
  }
  // Bits outside these three are dropped, so a mask with none of them undoes the tie.
  mask &= kNetEvWrite | kNetEvConnect | kNetEvClose;
  conn->recorded = 0;
  conn->connect_error = conn->close_error = 0;
  // Selecting again forgets what was recorded, so a close already reported is found anew.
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

// Waits in short steps, since no system object is signalled: looks under the table lock, then
// polls unlocked so other threads can use the table. Returns 1 with the events still recorded
// (NetEvent_Enum takes them), 0 on timeout, -1 for a bad handle. A negative timeout looks once.
int NetEvent_Wait(NetEvent e, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  auto& t = NetTable();
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    net_sys::Socket s = net_sys::kNoSocket;
    bool read = false, write = false;
    {
      Lock g(t.mu);
      Entry* ev = t.Find(e);
      if (!ev || ev->kind != Kind::Event) {
        SetError(EBADF);
        return -1;
      }
      SetError(0);
      if (Entry* c = t.Find(ev->conn)) {
        Refresh(*c);
        if (c->recorded) return 1;
        s = c->s;
        write = c->connect_pending || c->write_armed;
        read = (c->mask & kNetEvClose) != 0;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    // Short steps let a change made by another thread be noticed at the next look, roughly 10 ms
    // later at most. With 25 ms left and nothing ready, the steps are about 10, 10 and 5.
    int step = static_cast<int>(left < 10 ? left : 10);
    if (s != net_sys::kNoSocket && (read || write) && PollOne(s, read, write, step))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // e.g. data waiting: not an event
    else if (s == net_sys::kNoSocket || !(read || write))
      std::this_thread::sleep_for(std::chrono::milliseconds(step));
  }
}

bool NetEvent_Enum(NetConn c, NetEvent e, NetEventState& out) {
  auto& t = NetTable();
  Lock g(t.mu);
  Entry* conn = t.Find(c);
  Entry* ev = t.Find(e);
  if (!IsConn(conn) || !ev || ev->kind != Kind::Event) {
    SetError(EBADF);
    return false;
  }
  out = NetEventState{};
  // An event not tied to c yields an empty state and still returns true.
  if (conn->event == e) {
    Refresh(*conn);
    out.events = conn->recorded;
    out.connect_error = conn->connect_error;
    out.close_error = conn->close_error;
    // Taking the events clears them; the next NetEvent_Wait then reports only newer ones.
    conn->recorded = 0;
    conn->connect_error = conn->close_error = 0;
  }
  SetError(0);
  return true;
}

void NetEvent_Close(NetEvent e) {
  auto& t = NetTable();
  Lock g(t.mu);
  Entry* ev = t.Find(e);
  if (!ev || ev->kind != Kind::Event) return;
  // The connection must let go of the handle first, or it would go on naming a removed entry.
  if (Entry* c = t.Find(ev->conn); c && c->event == e) {
    c->event = 0;
    c->mask = 0;
  }
  t.Remove(e);
}

}  // namespace plat
