// The handle table behind platform/net.h and its entries, shared by the
// portable layer (platform/net.cpp) and the socket-event code of the two back
// ends; not for use elsewhere.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/net.h"
#include "platform/net_sys.h"

namespace plat::net_detail {

// Handles count up from 1 and are never reused. An entry that is closed while
// a call outside the lock still uses it (pinned) is only marked; it is
// destroyed when the last such call ends. Every member but Pinned expects the
// caller to hold mu.
template <class Entry>
class HandleTable {
 public:
  using Fn = void (*)(Entry&);
  // destroy frees the entry's system objects; wake makes calls blocked on it
  // return (used when it is closed while pinned).
  HandleTable(Fn destroy, Fn wake) : destroy_(destroy), wake_(wake) {}

  std::mutex mu;

  uint64_t Add(Entry e) {
    uint64_t h = ++next_;
    map_.emplace(h, Slot{std::move(e)});
    return h;
  }
  Entry* Find(uint64_t h) {
    if (h == 0) return nullptr;
    auto it = map_.find(h);
    return it == map_.end() || it->second.closing ? nullptr : &it->second.e;
  }
  // Closes the handle: false when it was not open.
  bool Remove(uint64_t h) {
    auto it = h ? map_.find(h) : map_.end();
    if (it == map_.end() || it->second.closing) return false;
    it->second.closing = true;
    if (it->second.refs == 0) {
      destroy_(it->second.e);
      map_.erase(it);
    } else {
      wake_(it->second.e);
    }
    return true;
  }
  template <class F>
  void ForEach(F&& f) {
    for (auto& [h, s] : map_)
      if (!s.closing) f(h, s.e);
  }

  // Keeps an entry alive across a call made without the lock. Only the
  // entry's fields that never change after Add may be read through it.
  class Pinned {
   public:
    Pinned(HandleTable& t, uint64_t h) : t_(t), h_(h) {
      std::lock_guard<std::mutex> g(t.mu);
      auto it = h ? t.map_.find(h) : t.map_.end();
      if (it != t.map_.end() && !it->second.closing) {
        ++it->second.refs;
        e_ = &it->second.e;
      }
    }
    ~Pinned() {
      if (!e_) return;
      std::lock_guard<std::mutex> g(t_.mu);
      auto it = t_.map_.find(h_);
      if (--it->second.refs == 0 && it->second.closing) {
        t_.destroy_(it->second.e);
        t_.map_.erase(it);
      }
    }
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;
    Entry* get() const { return e_; }
    Entry* operator->() const { return e_; }
    Entry& operator*() const { return *e_; }
    explicit operator bool() const { return e_ != nullptr; }

   private:
    HandleTable& t_;
    uint64_t h_;
    Entry* e_ = nullptr;
  };

 private:
  struct Slot {
    Entry e;
    int refs = 0;
    bool closing = false;
  };
  std::unordered_map<uint64_t, Slot> map_;
  uint64_t next_ = 0;
  Fn destroy_, wake_;
};

enum class Kind { Tcp, Udp, Server, Event };

struct Pending {
  bool accepted;  // true: Connect; false: the connection looked readable
  NetConn conn;
};

struct Entry {
  Kind kind = Kind::Tcp;
  net_sys::Socket s = net_sys::kNoSocket;
  // connections
  NetServer server = 0;  // the listen server that accepted it
  uint32_t dest_addr = 0;
  uint16_t dest_port = 0;
  bool nonblocking = false;  // as Conn_SetNonBlocking (accepted ones: true)
  // TCP receive side, touched by the receiving thread alone: bytes taken
  // from the system beyond what the caller asked for, [rx_begin, rx_end).
  std::unique_ptr<uint8_t[]> rx;
  int64_t rx_cap = 0;
  int64_t rx_begin = 0, rx_end = 0;
  int64_t last_fill = 0;    // bytes the last system receive brought
  uint64_t empty_pass = 0;   // the pass in which nothing waited
  uint64_t polled_pass = 0;  // the last pass whose query covered it
  bool eof = false;         // a receive saw the other side's close or an error
  // deferred sends (Conn_Queue), touched by the sending thread alone
  std::vector<NetSlice> out;  // out[out_first..] wait
  size_t out_first = 0;
  int64_t out_bytes = 0;
  std::vector<std::unique_ptr<uint8_t[]>> out_keep;  // freed once out is empty
  int out_error = 0;                                 // a flush failed so
  // servers
  std::unordered_set<NetConn> conns;
  std::deque<Pending> queue;
  // socket events: for a connection, the event selected for it; for an
  // event, its connection and the system's event object (Windows)
  NetEvent event = 0;
  NetConn conn = 0;
  intptr_t sys_event = 0;
  // the event state the POSIX back end keeps by hand, and the close a
  // Windows event reported while kept bytes were still unread
  uint32_t mask = 0, recorded = 0;
  int connect_error = 0, close_error = 0, failed_connect = 0;
  bool connected = false, connect_pending = false, write_armed = false, close_done = false;
  bool close_held = false;
  int held_close_error = 0;

  int64_t rx_held() const { return rx_end - rx_begin; }
};

using Table = HandleTable<Entry>;
Table& NetTable();
using Lock = std::lock_guard<std::mutex>;
using Pinned = Table::Pinned;

inline bool IsConn(const Entry* e) { return e && (e->kind == Kind::Tcp || e->kind == Kind::Udp); }

// Sets the calling thread's last error (Net_LastErrorCode).
void SetError(int code);

// The back ends' part of the socket events (platform/net.h), with the table
// lock held: a connect was started, a send would have blocked, an event
// entry is destroyed.
void OnConnectStarted(Entry& c, bool nonblocking, int result, int err);
void OnSendWouldBlock(Entry& c);
void DestroyEvent(Entry& e);

}  // namespace plat::net_detail
