// The portable half of platform/net.h: handles, the receive buffers of TCP
// connections, the listen server's events and the checks of every call.
// The system calls are the back end's (platform/net_sys.h), and so are the
// socket events (each back end's net.cpp).
#include "platform/net.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/net_handles.h"
#include "platform/net_sys.h"

namespace plat {

namespace net_detail {

namespace {
void DestroyEntry(Entry& e) {
  if (e.kind == Kind::Event) DestroyEvent(e);
  if (e.s != net_sys::kNoSocket) net_sys::Close(e.s);
  e.s = net_sys::kNoSocket;
}
void WakeEntry(Entry& e) {
  if (e.s != net_sys::kNoSocket) net_sys::Wake(e.s);
}
thread_local int t_error = 0;
}  // namespace

Table& NetTable() {
  static Table t(DestroyEntry, WakeEntry);
  return t;
}

void SetError(int code) { t_error = code; }

}  // namespace net_detail

namespace net_sys {
std::atomic<uint64_t> g_calls{0};
}

using namespace net_detail;

namespace {

// What one system receive may take ahead of the caller, per connection.
constexpr int64_t kReadAhead = 256 * 1024;
// A connection keeps a full buffer while receives fill at least this much of
// it; a slower one gives it back once it is empty and keeps a small one.
constexpr int64_t kKeepBufferFill = 64 * 1024;
constexpr int64_t kSmallBuffer = 16 * 1024;

std::atomic<uint64_t> g_pass{1};

void SetBadHandle() { SetError(net_sys::kErrBadHandle); }

// A negative length, or bytes without a buffer: refused as invalid.
bool BadBuffer(const void* data, int64_t n) {
  if (n >= 0 && (n == 0 || data)) return false;
  SetError(net_sys::kErrInvalid);
  return true;
}

int64_t Clamp(int64_t n) { return n > INT_MAX ? INT_MAX : n; }

std::string NoZeros(std::string_view text, bool& ok) {
  ok = text.find('\0') == std::string_view::npos;
  return ok ? std::string(text) : std::string();
}

// Hands out up to cap kept bytes.
int64_t TakeHeld(Entry& e, void* buf, int64_t cap) {
  const int64_t n = std::min(cap, e.rx_held());
  std::memcpy(buf, e.rx.get() + e.rx_begin, static_cast<size_t>(n));
  e.rx_begin += n;
  if (e.rx_begin == e.rx_end) e.rx_begin = e.rx_end = 0;
  return n;
}

// A small buffer is kept for the connection's life; a full one only while
// the connection fills much of it.
void MaybeShrink(Entry& e) {
  if (e.rx_cap >= kReadAhead && e.rx_held() == 0 && e.last_fill < kKeepBufferFill) {
    e.rx.reset();
    e.rx_cap = 0;
  }
}

// Keeps n bytes for the next receives.
void Keep(Entry& e, const uint8_t* data, int64_t n) {
  if (e.rx_cap < n) {
    const int64_t cap = n > kSmallBuffer ? kReadAhead : kSmallBuffer;
    e.rx.reset(new uint8_t[cap]);
    e.rx_cap = cap;
  }
  std::memcpy(e.rx.get(), data, static_cast<size_t>(n));
  e.rx_begin = 0;
  e.rx_end = n;
}

// Receive buffers for one system receive each, shared by the threads (no
// thread_local: this toolchain runs such destructors on freed memory).
std::mutex g_scratch_mu;
std::vector<std::unique_ptr<uint8_t[]>>& Scratches() {  // g_scratch_mu held
  static std::vector<std::unique_ptr<uint8_t[]>> free;
  return free;
}
std::unique_ptr<uint8_t[]> TakeScratch() {
  {
    std::lock_guard<std::mutex> g(g_scratch_mu);
    auto& free = Scratches();
    if (!free.empty()) {
      std::unique_ptr<uint8_t[]> b = std::move(free.back());
      free.pop_back();
      return b;
    }
  }
  return std::unique_ptr<uint8_t[]>(new uint8_t[kReadAhead]);
}
void GiveScratch(std::unique_ptr<uint8_t[]> b) {
  std::lock_guard<std::mutex> g(g_scratch_mu);
  if (Scratches().size() < 4) Scratches().push_back(std::move(b));
}

// One system receive of up to kReadAhead bytes; cap of them go to buf (when
// given), the rest is kept. The count received, 0 at the other side's
// close, -1 with err.
int64_t Fill(Entry& e, void* buf, int64_t cap, bool nonblocking, int64_t& given, int& err) {
  given = 0;
  int64_t r;
  if (e.rx_cap >= kReadAhead) {  // a fast connection reads into its own buffer
    r = net_sys::Recv(e.s, e.rx.get(), kReadAhead, nonblocking, err);
    if (r > 0) {
      e.rx_begin = 0;
      e.rx_end = r;
      if (buf) given = TakeHeld(e, buf, cap);
    }
  } else {
    std::unique_ptr<uint8_t[]> owned = TakeScratch();
    uint8_t* scratch = owned.get();
    r = net_sys::Recv(e.s, scratch, kReadAhead, nonblocking, err);
    if (r > 0) {
      if (buf) {
        given = std::min(r, cap);
        std::memcpy(buf, scratch, static_cast<size_t>(given));
      }
      if (r > given) Keep(e, scratch + given, r - given);
    }
    GiveScratch(std::move(owned));
  }
  e.last_fill = r;
  return r;
}

// A TCP receive of the calling thread; the entry is pinned.
int64_t ReceiveTcp(Entry& e, void* buf, int64_t cap) {
  if (e.rx_held() > 0) {
    SetError(0);
    const int64_t n = TakeHeld(e, buf, cap);
    MaybeShrink(e);
    return n;
  }
  const bool nonblocking = e.nonblocking;
  if (nonblocking && e.empty_pass == g_pass.load(std::memory_order_relaxed)) {
    SetError(net_sys::kErrWouldBlock);
    return -1;
  }
  int err = 0;
  int64_t r;
  if (cap >= kReadAhead) {
    r = net_sys::Recv(e.s, buf, Clamp(cap), false, err);
  } else {
    int64_t given = 0;
    r = Fill(e, buf, cap, false, given, err);
    if (r > 0) r = given;
  }
  // Within a pass whose query covered the connection, one empty answer holds.
  if (r < 0 && net_sys::IsWouldBlock(err) && e.polled_pass == g_pass.load(std::memory_order_relaxed))
    e.empty_pass = e.polled_pass;
  if (r == 0 || (r < 0 && !net_sys::IsWouldBlock(err))) e.eof = true;
  MaybeShrink(e);
  SetError(r < 0 ? err : 0);
  return r;
}

// Detaches a connection from its event and its server, then closes it.
// Table lock held.
void CloseConnLocked(NetConn h) {
  auto& t = NetTable();
  Entry* c = t.Find(h);
  if (!IsConn(c)) return;
  if (Entry* ev = t.Find(c->event); ev && ev->conn == h) ev->conn = 0;
  if (Entry* s = t.Find(c->server)) s->conns.erase(h);
  t.Remove(h);
}

NetConn AddEntry(Entry e) {
  auto& t = NetTable();
  Lock g(t.mu);
  return t.Add(std::move(e));
}

}  // namespace

// --- library ---------------------------------------------------------------

bool Net_Init() {
  int err = 0;
  bool ok = net_sys::Startup(err);
  SetError(err);
  return ok;
}

bool Net_LoadEventFunctions() {
  int err = 0;
  bool ok = net_sys::LoadEventFunctions(err);
  SetError(err);
  return ok;
}

void Net_Cleanup() { net_sys::Cleanup(); }

uint64_t Net_SystemCalls() { return net_sys::g_calls.load(std::memory_order_relaxed); }

// --- errors ----------------------------------------------------------------

int Net_LastErrorCode() { return net_detail::t_error; }
NetError Net_LastError() { return net_detail::t_error == 0 ? NetError::None : net_sys::Classify(net_detail::t_error); }
std::string Net_ErrorText(int code) { return code == 0 ? std::string() : net_sys::ErrorText(code); }

// --- addresses -------------------------------------------------------------

uint32_t Net_InetAddr(std::string_view text) {
  bool ok;
  std::string z = NoZeros(text, ok);
  if (!ok || z.empty()) return kNetAddrNone;
  return net_sys::InetAddr(z);
}

uint32_t Net_ResolveHost(std::string_view host) {
  SetError(0);
  bool ok;
  std::string z = NoZeros(host, ok);
  if (!ok || z.empty()) return 0;
  uint32_t a = net_sys::InetAddr(z);
  if (a != kNetAddrNone && a != 0) return a;  // dotted: no look-up
  int err = 0;
  a = net_sys::ResolveName(z, err);
  SetError(err);
  return a == kNetAddrNone ? 0 : a;
}

std::string Net_HostByAddr(uint32_t addr) {
  if (addr == 0 || addr == kNetAddrNone) return std::string();
  return net_sys::HostByAddr(addr);
}

std::string Net_AddrText(uint32_t addr) {
  const auto* b = reinterpret_cast<const unsigned char*>(&addr);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// --- connections -----------------------------------------------------------

NetConn Tcp_Open() {
  int err = 0;
  net_sys::Socket s = net_sys::OpenTcp(err);
  SetError(err);
  if (s == net_sys::kNoSocket) return 0;
  Entry e;
  e.kind = Kind::Tcp;
  e.s = s;
  return AddEntry(std::move(e));
}

bool Tcp_StartConnect(NetConn c, uint32_t addr, uint16_t port) {
  Pinned p(NetTable(), c);
  if (!p || p->kind != Kind::Tcp) {
    SetBadHandle();
    return false;
  }
  const bool nonblocking = p->nonblocking;
  int err = 0;
  const int r = net_sys::Connect(p->s, addr, port, err);
  {
    Lock g(NetTable().mu);
    OnConnectStarted(*p, nonblocking, r, err);
  }
  SetError(err);
  if (r == 0) return true;
  return nonblocking && net_sys::IsWouldBlock(err);  // under way: the event reports the end
}

NetConn Tcp_Connect(uint32_t addr, uint16_t port) {
  NetConn c = Tcp_Open();
  if (c == 0) return 0;
  if (!Tcp_StartConnect(c, addr, port)) {
    int err = net_detail::t_error;
    Conn_Close(c);
    SetError(err);
    return 0;
  }
  return c;
}

NetConn Udp_Open(uint32_t dest_addr, uint16_t dest_port, uint32_t local_addr) {
  int err = 0;
  net_sys::Socket s = net_sys::OpenUdp(local_addr, err);
  SetError(err);
  if (s == net_sys::kNoSocket) return 0;
  Entry e;
  e.kind = Kind::Udp;
  e.s = s;
  e.dest_addr = dest_addr;
  e.dest_port = dest_port;
  e.connected = true;
  return AddEntry(std::move(e));
}

bool Conn_SetNonBlocking(NetConn c, bool on) {
  Pinned p(NetTable(), c);
  if (!IsConn(p.get())) {
    SetBadHandle();
    return false;
  }
  int err = 0;
  bool ok = net_sys::SetNonBlocking(p->s, on, err);
  if (ok) {
    Lock g(NetTable().mu);
    p->nonblocking = on;
  }
  SetError(err);
  return ok;
}

namespace {

int64_t SendResult(Entry& e, int64_t r, int err) {
  if (r < 0 && net_sys::IsWouldBlock(err)) {
    Lock g(NetTable().mu);
    OnSendWouldBlock(e);  // writable again: reported as kNetEvWrite
  }
  SetError(r < 0 ? err : 0);
  return r;
}

}  // namespace

int64_t Conn_Send(NetConn c, const void* data, int64_t n) {
  Pinned p(NetTable(), c);
  if (!IsConn(p.get())) {
    SetBadHandle();
    return -1;
  }
  if (BadBuffer(data, n)) return -1;
  static const char none = 0;
  if (!data) data = &none;
  int err = 0;
  const int64_t r = p->kind == Kind::Udp ? net_sys::SendTo(p->s, p->dest_addr, p->dest_port, data, Clamp(n), err)
                                         : net_sys::Send(p->s, data, Clamp(n), err);
  return SendResult(*p, r, err);
}

int64_t Conn_SendV(NetConn c, const NetSlice* slices, int count) {
  Pinned p(NetTable(), c);
  if (!p || p->kind != Kind::Tcp) {
    SetBadHandle();
    return -1;
  }
  if (count < 0 || (count > 0 && !slices)) {
    SetError(net_sys::kErrInvalid);
    return -1;
  }
  for (int i = 0; i < count; ++i)
    if (BadBuffer(slices[i].data, slices[i].n)) return -1;
  int err = 0;
  const int64_t r = net_sys::SendV(p->s, slices, count, err);
  return SendResult(*p, r, err);
}

// --- deferred sends ----------------------------------------------------------

namespace {

// Queued bytes past which Conn_Queue first flushes, and then refuses.
constexpr int64_t kQueueCap = 256 * 1024;

std::unordered_set<NetConn>& QueuedConns() {  // table lock
  static std::unordered_set<NetConn> s;
  return s;
}

void DropQueue(Entry& e) {
  e.out.clear();
  e.out_first = 0;
  e.out_bytes = 0;
  e.out_keep.clear();
}

// One gathered send of what waits; the entry is pinned.
void FlushEntry(NetConn c, Entry& e) {
  if (e.out_bytes > 0 && e.out_error == 0) {
    int err = 0;
    const int count = static_cast<int>(std::min<size_t>(e.out.size() - e.out_first, 1024));
    int64_t r = net_sys::SendV(e.s, e.out.data() + e.out_first, count, err);
    if (r < 0) {
      if (net_sys::IsWouldBlock(err)) {
        Lock g(NetTable().mu);
        OnSendWouldBlock(e);
        return;
      }
      e.out_error = err;
      DropQueue(e);
    } else {
      e.out_bytes -= r;
      while (r > 0) {
        NetSlice& s = e.out[e.out_first];
        if (r >= s.n) {
          r -= s.n;
          ++e.out_first;
        } else {
          s.data = static_cast<const uint8_t*>(s.data) + r;
          s.n -= r;
          r = 0;
        }
      }
    }
  }
  if (e.out_bytes > 0) return;
  DropQueue(e);
  Lock g(NetTable().mu);
  QueuedConns().erase(c);
}

}  // namespace

int64_t Conn_Queue(NetConn c, const void* data, int64_t n) {
  Pinned p(NetTable(), c);
  if (!p || p->kind != Kind::Tcp) {
    SetBadHandle();
    return -1;
  }
  if (BadBuffer(data, n)) return -1;
  if (p->out_error) {
    SetError(p->out_error);
    return -1;
  }
  if (n == 0) {
    SetError(0);
    return 0;
  }
  if (p->out_bytes >= kQueueCap) {
    FlushEntry(c, *p);
    if (p->out_error) {
      SetError(p->out_error);
      return -1;
    }
    if (p->out_bytes >= kQueueCap) {
      SetError(net_sys::kErrWouldBlock);
      return -1;
    }
  }
  if (p->out_bytes == 0) {
    Lock g(NetTable().mu);
    QueuedConns().insert(c);
  }
  NetSlice* last = p->out.empty() || p->out.size() == p->out_first ? nullptr : &p->out.back();
  if (last && static_cast<const uint8_t*>(last->data) + last->n == data)
    last->n += n;  // the rest of the same block
  else
    p->out.push_back({data, n});
  p->out_bytes += n;
  SetError(0);
  return n;
}

void Conn_KeepUntilSent(NetConn c, std::unique_ptr<uint8_t[]> block) {
  if (!block) return;
  Pinned p(NetTable(), c);
  if (!p || p->kind != Kind::Tcp || p->out_bytes == 0) return;  // freed here
  p->out_keep.push_back(std::move(block));
}

int64_t Conn_Queued(NetConn c) {
  Pinned p(NetTable(), c);
  if (!IsConn(p.get())) {
    SetBadHandle();
    return -1;
  }
  SetError(0);
  return p->out_bytes;
}

void Net_FlushQueued() {
  std::vector<NetConn> conns;
  {
    Lock g(NetTable().mu);
    auto& q = QueuedConns();
    if (q.empty()) return;
    conns.assign(q.begin(), q.end());
  }
  for (NetConn c : conns) {
    Pinned p(NetTable(), c);
    if (p) {
      FlushEntry(c, *p);
    } else {
      Lock g(NetTable().mu);
      QueuedConns().erase(c);
    }
  }
}

static int64_t ReceiveImpl(NetConn c, void* buf, int64_t cap, uint32_t* from_addr, uint16_t* from_port) {
  Pinned p(NetTable(), c);
  if (!IsConn(p.get())) {
    SetBadHandle();
    return -1;
  }
  if (cap <= 0 || !buf) {
    SetError(net_sys::kErrInvalid);
    return -1;
  }
  if (p->kind == Kind::Tcp) return ReceiveTcp(*p, buf, cap);
  uint32_t a = 0;
  uint16_t port = 0;
  int err = 0;
  const int64_t r = net_sys::RecvFrom(p->s, buf, Clamp(cap), a, port, err);
  SetError(r < 0 ? err : 0);
  if (r < 0) return -1;
  if (from_addr) *from_addr = a;
  if (from_port) *from_port = port;
  return r;
}

int64_t Conn_Receive(NetConn c, void* buf, int64_t cap) { return ReceiveImpl(c, buf, cap, nullptr, nullptr); }

int64_t Conn_ReceiveNow(NetConn c, void* buf, int64_t cap) {
  {
    Pinned p(NetTable(), c);
    if (p && p->kind == Kind::Tcp && !p->nonblocking && p->rx_held() == 0) {
      int err = 0;
      const int64_t n = net_sys::Available(p->s, err);
      if (n == 0) {
        // Nothing waits, or the other side closed: a receive tells which
        // only when the system says it would not block.
        net_sys::PollItem item;
        item.s = p->s;
        item.want_read = true;
        if (net_sys::Poll(&item, 1, 0, err) <= 0 || !item.readable) {
          SetError(net_sys::kErrWouldBlock);
          return -1;
        }
      }
    }
  }
  return Conn_Receive(c, buf, cap);
}

int64_t Udp_ReceiveFrom(NetConn c, void* buf, int64_t cap, uint32_t& from_addr, uint16_t& from_port) {
  {
    Lock g(NetTable().mu);
    Entry* e = NetTable().Find(c);
    if (!e || e->kind != Kind::Udp) {
      SetBadHandle();
      return -1;
    }
  }
  return ReceiveImpl(c, buf, cap, &from_addr, &from_port);
}

int64_t Udp_SendTo(NetConn c, uint32_t addr, uint16_t port, const void* data, int64_t n) {
  Pinned p(NetTable(), c);
  if (!p || p->kind != Kind::Udp) {
    SetBadHandle();
    return -1;
  }
  if (BadBuffer(data, n)) return -1;
  static const char none = 0;
  int err = 0;
  const int64_t r = net_sys::SendTo(p->s, addr, port, data ? data : &none, Clamp(n), err);
  SetError(r < 0 ? err : 0);
  return r;
}

int64_t Conn_Available(NetConn c) {
  Pinned p(NetTable(), c);
  if (!IsConn(p.get())) {
    SetBadHandle();
    return -1;
  }
  int err = 0;
  const int64_t n = net_sys::Available(p->s, err);
  SetError(err);
  if (n < 0) return -1;
  if (n > 0) p->empty_pass = 0;
  return n + p->rx_held();
}

bool Conn_Readable(NetConn c, int timeout_ms) {
  Pinned p(NetTable(), c);
  if (!IsConn(p.get())) {
    SetBadHandle();
    return false;
  }
  SetError(0);
  if (p->rx_held() > 0) return true;
  net_sys::PollItem item;
  item.s = p->s;
  item.want_read = true;
  int err = 0;
  const bool ready = net_sys::Poll(&item, 1, timeout_ms < 0 ? 0 : timeout_ms, err) > 0 && item.readable;
  if (ready) p->empty_pass = 0;
  return ready;
}

bool Conn_RemoteAddr(NetConn c, uint32_t& addr, uint16_t& port) {
  Pinned p(NetTable(), c);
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
  int err = 0;
  bool ok = net_sys::EndAddr(p->s, true, addr, port, err);
  SetError(err);
  return ok;
}

bool Conn_LocalAddr(NetConn c, uint32_t& addr, uint16_t& port) {
  Pinned p(NetTable(), c);
  if (!IsConn(p.get())) {
    SetBadHandle();
    return false;
  }
  int err = 0;
  bool ok = net_sys::EndAddr(p->s, false, addr, port, err);
  SetError(err);
  return ok;
}

namespace {

// The bound port of a connection, or of a listen server.
uint16_t LocalPortOf(uint64_t h, bool server) {
  Pinned p(NetTable(), h);
  if (server ? !p || p->kind != Kind::Server : !IsConn(p.get())) {
    SetBadHandle();
    return 0;
  }
  int err = 0;
  uint16_t port = net_sys::LocalPort(p->s, err);
  SetError(err);
  return port;
}

}  // namespace

uint16_t Conn_LocalPort(NetConn c) { return LocalPortOf(c, false); }

void Conn_Close(NetConn c) {
  {
    Pinned p(NetTable(), c);
    if (p && p->kind == Kind::Tcp && p->out_bytes > 0) FlushEntry(c, *p);
  }
  Lock g(NetTable().mu);
  QueuedConns().erase(c);
  CloseConnLocked(c);
}

// --- listen server ---------------------------------------------------------

NetServer Server_Open(uint16_t port, uint32_t bind_addr) {
  int err = 0;
  net_sys::Socket s = net_sys::OpenListener(bind_addr, port, err);
  SetError(err);
  if (s == net_sys::kNoSocket) return 0;
  Entry e;
  e.kind = Kind::Server;
  e.s = s;
  return AddEntry(std::move(e));
}

uint16_t Server_Port(NetServer s) { return LocalPortOf(s, true); }

void Server_Close(NetServer s) {
  auto& t = NetTable();
  Lock g(t.mu);
  Entry* e = t.Find(s);
  if (!e || e->kind != Kind::Server) return;
  std::vector<NetConn> conns(e->conns.begin(), e->conns.end());
  for (NetConn c : conns) CloseConnLocked(c);
  t.Remove(s);
}

namespace {

// New connections of the listen server, queued as Connect events. Table lock.
void AcceptAll(Entry& srv, NetServer s) {
  auto& t = NetTable();
  for (int i = 0; i < 64; ++i) {
    net_sys::Socket a = net_sys::Accept(srv.s);
    if (a == net_sys::kNoSocket) break;
    Entry e;
    e.kind = Kind::Tcp;
    e.s = a;
    e.server = s;
    e.connected = true;
    e.nonblocking = true;
    NetConn h = t.Add(std::move(e));  // map nodes stay put: srv is still valid
    srv.conns.insert(h);
    srv.queue.push_back({true, h});
  }
}

}  // namespace

namespace {

// Takes queued events into out; a connection that looked readable is asked
// the system once (the bytes stay kept for the receive that follows).
// Table lock held.
int DrainQueue(Entry& srv, NetServer s, NetServerEvent* out, int max) {
  auto& t = NetTable();
  int got = 0;
  while (got < max && !srv.queue.empty()) {
    Pending q = srv.queue.front();
    srv.queue.pop_front();
    Entry* c = t.Find(q.conn);
    if (!c || c->server != s) continue;  // closed meanwhile
    if (q.accepted) {
      out[got++] = {NetServerEventKind::Connect, q.conn};
      continue;
    }
    if (c->rx_held() > 0) {
      out[got++] = {NetServerEventKind::Data, q.conn};
      continue;
    }
    int err = 0;
    int64_t given = 0;
    const int64_t r = Fill(*c, nullptr, 0, true, given, err);
    if (r > 0) {
      c->empty_pass = 0;
      out[got++] = {NetServerEventKind::Data, q.conn};
      continue;
    }
    if (r < 0 && net_sys::IsWouldBlock(err)) continue;
    CloseConnLocked(q.conn);  // closed or reset: the server lets it go
    out[got++] = {NetServerEventKind::Closed, q.conn};
  }
  return got;
}

}  // namespace

int Server_PollEvents(NetServer s, NetServerEvent* out, int max, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  auto& t = NetTable();
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  SetError(0);
  if (max <= 0 || !out) return 0;
  for (;;) {
    std::vector<net_sys::PollItem> items;
    std::vector<NetConn> ids;  // ids[i] belongs to items[i + 1]
    {
      Lock g(t.mu);
      Entry* srv = t.Find(s);
      if (!srv || srv->kind != Kind::Server) {
        SetBadHandle();
        return 0;
      }
      int got = DrainQueue(*srv, s, out, max);
      if (got > 0) return got;
      // The pass's query was the look; a later one comes with the next pass.
      if (timeout_ms <= 0 && srv->polled_pass == g_pass.load(std::memory_order_relaxed)) {
        srv->polled_pass = 0;
        return 0;
      }
      net_sys::PollItem lp;
      lp.s = srv->s;
      lp.want_read = true;
      items.push_back(lp);
      bool kept = false;
      for (NetConn c : srv->conns) {
        Entry* e = t.Find(c);
        if (!e) continue;
        if (e->rx_held() > 0) {  // no need to ask the system
          srv->queue.push_back({false, c});
          kept = true;
          continue;
        }
        net_sys::PollItem cp;
        cp.s = e->s;
        cp.want_read = true;
        items.push_back(cp);
        ids.push_back(c);
      }
      if (kept) {
        got = DrainQueue(*srv, s, out, max);
        if (got > 0) return got;
      }
    }
    int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    int err = 0;
    int n = net_sys::Poll(items.data(), items.size(), wait < 0 ? 0 : wait, err);
    if (n > 0) {
      Lock g(t.mu);
      Entry* srv = t.Find(s);
      if (!srv || srv->kind != Kind::Server) {
        SetBadHandle();
        return 0;
      }
      if (items[0].readable) AcceptAll(*srv, s);
      for (size_t i = 1; i < items.size(); ++i)
        if (items[i].readable) srv->queue.push_back({false, ids[i - 1]});
      const int got = DrainQueue(*srv, s, out, max);
      if (got > 0) return got;
    }
    SetError(0);
    if (Clock::now() >= deadline) return 0;
    if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // ready but nothing to report
  }
}

NetServerEvent Server_Poll(NetServer s, int timeout_ms) {
  NetServerEvent ev;
  Server_PollEvents(s, &ev, 1, timeout_ms);
  return ev;
}

// --- the network thread's pass ---------------------------------------------

void Net_PassBegin(const NetConn* conns, size_t n, NetServer server) {
  const uint64_t pass = g_pass.fetch_add(1, std::memory_order_relaxed) + 1;
  auto& t = NetTable();
  std::vector<net_sys::PollItem> items;
  std::vector<NetConn> ids;  // of items after the listen socket (when there is one)
  bool listener = false;
  {
    Lock g(t.mu);
    for (size_t i = 0; i < n; ++i) {
      Entry* e = t.Find(conns[i]);
      if (!e || e->kind != Kind::Tcp || e->s == net_sys::kNoSocket) continue;
      e->polled_pass = pass;
      if (e->rx_held() > 0 || e->eof) continue;  // a receive answers at once
      net_sys::PollItem it;
      it.s = e->s;
      it.want_read = true;
      items.push_back(it);
      ids.push_back(conns[i]);
    }
    Entry* srv = t.Find(server);
    if (srv && srv->kind == Kind::Server) srv->polled_pass = pass;
    // While events of an earlier look still wait, the server's connections
    // are not asked again: under a flood of them that look costs most of a
    // pass, and what it found waits behind the queue anyway.
    if (srv && srv->kind == Kind::Server && srv->queue.empty()) {
      net_sys::PollItem lp;
      lp.s = srv->s;
      lp.want_read = true;
      items.push_back(lp);
      ids.push_back(0);
      listener = true;
      for (NetConn c : srv->conns) {
        Entry* e = t.Find(c);
        if (!e) continue;
        if (e->rx_held() > 0) {
          srv->queue.push_back({false, c});
          continue;
        }
        net_sys::PollItem cp;
        cp.s = e->s;
        cp.want_read = true;
        items.push_back(cp);
        ids.push_back(c);
      }
    }
  }
  if (items.empty()) return;
  int err = 0;
  const int ready = net_sys::Poll(items.data(), items.size(), 0, err);
  Lock g(t.mu);
  Entry* srv = listener ? t.Find(server) : nullptr;
  if (srv && srv->kind != Kind::Server) srv = nullptr;
  bool in_server = false;
  for (size_t i = 0; i < items.size(); ++i) {
    if (ids[i] == 0) {  // the listen socket; server connections follow it
      in_server = true;
      if (srv && ready > 0 && items[i].readable) AcceptAll(*srv, server);
      continue;
    }
    Entry* e = t.Find(ids[i]);
    if (!e) continue;
    if (in_server) {
      if (srv && ready > 0 && items[i].readable) srv->queue.push_back({false, ids[i]});
    } else if (ready >= 0 && !items[i].readable) {
      e->empty_pass = pass;
    }
  }
}

bool Net_WaitReadable(const NetConn* conns, size_t n, NetServer server, int timeout_ms) {
  auto& t = NetTable();
  std::vector<net_sys::PollItem> items;
  {
    Lock g(t.mu);
    auto add = [&](Entry* e) {
      if (!e || e->s == net_sys::kNoSocket) return false;
      if (e->rx_held() > 0) return true;
      if (e->eof) return false;
      net_sys::PollItem it;
      it.s = e->s;
      it.want_read = true;
      items.push_back(it);
      return false;
    };
    for (size_t i = 0; i < n; ++i) {
      Entry* e = t.Find(conns[i]);
      if (e && e->kind == Kind::Tcp && add(e)) return true;
    }
    if (Entry* srv = t.Find(server); srv && srv->kind == Kind::Server) {
      if (!srv->queue.empty()) return true;
      net_sys::PollItem lp;
      lp.s = srv->s;
      lp.want_read = true;
      items.push_back(lp);
      for (NetConn c : srv->conns)
        if (add(t.Find(c))) return true;
    }
  }
  int err = 0;
  if (items.empty()) {
    if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return false;
  }
  return net_sys::Poll(items.data(), items.size(), timeout_ms < 0 ? 0 : timeout_ms, err) > 0;
}

}  // namespace plat
