// The handle table behind platform/net.h, shared by its two back ends; not
// for use elsewhere.
#pragma once
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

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

}  // namespace plat::net_detail
