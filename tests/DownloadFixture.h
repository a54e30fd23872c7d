// The peer fixture with what the download side needs: a file table, peers
// that can be asked for blocks, scripted randomness and recorded balloons and
// log lines.
#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "PeerFixture.h"
#include "transfer/EndgameMode.h"
#include "transfer/Peer_Download.h"
#include "transfer/Peer_Torrent.h"

namespace vktest {

// One message of a send queue: id and up to three numbers after it.
struct WireMsg {
  int id = -1;  // -1 keep-alive
  int32_t a = 0, b = 0, c = 0;
  bool operator==(const WireMsg&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const WireMsg& m) {
  return os << "{" << m.id << ", " << m.a << ", " << m.b << ", " << m.c << "}";
}
inline WireMsg Request(int32_t index, int32_t begin, int32_t length) { return {vk::kMsgRequest, index, begin, length}; }
inline WireMsg Cancel(int32_t index, int32_t begin, int32_t length) { return {vk::kMsgCancel, index, begin, length}; }
inline WireMsg Interested() { return {vk::kMsgInterested}; }

struct FileSpec {
  uint8_t priority;
  int32_t first, last;
};

struct DownloadFixture : PeerFixture {
  struct Balloon {
    std::string title, text;
    int icon;
  };
  vk::TransferEnvRec saved_transfer;
  std::vector<Balloon> balloons;
  std::vector<std::pair<std::string, int>> logs;
  std::vector<std::pair<int32_t, int32_t>> random_calls;
  // The answer of every random draw; lo when empty.
  std::function<int32_t(int32_t, int32_t)> pick;

  void SetUp() override {
    PeerFixture::SetUp();
    saved_transfer = vk::TransferEnv;
    vk::TransferEnv = {};
    vk::TransferEnv.OutGui_QueueTrayBalloon = [this](const std::string& title, const std::string& text, int icon) {
      balloons.push_back({title, text, icon});
    };
    vk::TransferEnv.LogList_Append = [this](const std::string& text, int image) { logs.emplace_back(text, image); };
    vk::PeerEnv.Random = [this](int32_t lo, int32_t hi) {
      random_calls.emplace_back(lo, hi);
      return pick ? pick(lo, hi) : lo;
    };
    vk::ConnectPassSecond = 0;
    vk::ConnectPassTorrent.clear();
    vk::BestPeerPicks = 0;
    t->Name = "Фильм";
    t->MaxInFlight = 8;
    t->MaxPiecesInProgress = 10;
    ctx.Settings.peer_AllMaxRequest = 100;
    ctx.Settings.peer_Piece_TimeOut = 60;
    SetFiles({{1, 0, kPieces - 1}});
    Ready(*p);
  }
  void TearDown() override {
    vk::TransferEnv = saved_transfer;
    vk::NetShared.ConnectRequestList.clear();
    vk::ConnectPassSecond = 0;
    vk::ConnectPassTorrent.clear();
    vk::BestPeerPicks = 0;
    PeerFixture::TearDown();
  }

  // The file table (with its spare element) and the wanted-piece counters.
  void SetFiles(const std::vector<FileSpec>& specs) {
    auto& files = t->FilesInfo.Map.Files;
    files.clear();
    int32_t wanted = 0;
    for (const FileSpec& s : specs) {
      vk::FileRec& f = files.emplace_back();
      f.Priority = s.priority;
      f.FirstPiece = s.first;
      f.LastPiece = s.last;
      if (s.priority != 3) wanted += s.last - s.first + 1;
    }
    files.emplace_back();
    t->FilesInfo.WantedPieces = wanted;
    t->FilesInfo.WantedPiecesHave = 0;
  }
  // Holds every piece, unchokes us and has room for requests.
  void Ready(vk::PeerRec& q) {
    q.Bitfield.assign(t->FilesInfo.Map.HaveBits.size(), 0);
    for (int32_t i = 0; i < kPieces; ++i) vk::Torrent_SetPieceBit(q.Bitfield, i, 1);
    q.AmInterested = 1;
    q.PeerChoking = 0;
    q.RequestQuota = 10;
  }
  // A further connected, ready peer; the cursor stays where it was.
  vk::PeerRec& AddPeer(uint64_t conn) {
    auto saved = t->Peers.Cursor;
    vk::PeerRec& q = t->Peers.Append();
    t->Peers.Cursor = saved;
    q.IpText = "10.0.1." + std::to_string(t->Peers.size());
    q.Ip = vk::Net_IpToLong(q.IpText);
    q.Port = 6881;
    Connect(q, conn, vk::kConnOutgoing);
    Ready(q);
    return q;
  }
  // A known peer without a connection.
  vk::PeerRec& AddKnownPeer(const std::string& ip) {
    auto saved = t->Peers.Cursor;
    vk::PeerRec& q = t->Peers.Append();
    t->Peers.Cursor = saved;
    q.IpText = ip;
    q.Ip = vk::Net_IpToLong(ip);
    q.Port = 6881;
    q.Bitfield.assign(t->FilesInfo.Map.HaveBits.size(), 0);
    return q;
  }
  void SelectPeer(const vk::PeerRec& q) {
    for (auto it = t->Peers.begin(); it != t->Peers.end(); ++it)
      if (&*it == &q) t->Peers.Cursor = it;
  }
  static std::vector<WireMsg> Messages(const vk::PeerRec& q) {
    std::vector<WireMsg> out;
    for (const auto& m : q.SendQueue) {
      const uint8_t* b = m.Buffer.get();
      auto get = [&](int at) {
        return at + 4 <= m.Length ? int32_t(uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 |
                                            uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]))
                                  : 0;
      };
      WireMsg w;
      if (m.Length > 4) w.id = b[4];
      w.a = get(5);
      w.b = get(9);
      w.c = get(13);
      out.push_back(w);
    }
    return out;
  }
  // Fills the peer's send queue to its limit: the next message drops it.
  static void FillQueue(vk::PeerRec& q) {
    while (q.SendQueue.size() < vk::kMaxSendQueue) {
      vk::SendQueueRec& m = q.SendQueue.emplace_back();
      m.Length = 4;
      m.Buffer.reset(new uint8_t[4]());
    }
  }
  int RandomCalls(int32_t lo, int32_t hi) const {
    int n = 0;
    for (const auto& c : random_calls) n += c.first == lo && c.second == hi;
    return n;
  }
};

}  // namespace vktest
