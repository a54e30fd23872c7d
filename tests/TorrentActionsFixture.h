// Shared set-up of the priority and deletion tests: torrent records built
// from a file table on disk, their network copies, a running network thread
// that can be held, and a recording message box.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/Core.h"
#include "core/Torrent.h"
#include "core/TorrentActions.h"
#include "core/TorrentFiles.h"
#include "platform/msgbox.h"
#include "tests/TorrentFixture.h"
#include "transfer/PieceFile.h"
#include "transfer/Peer_Torrent.h"

namespace vktest {

// Virtual time for the network thread: sleeping yields a real millisecond
// so that the test thread gets its turn.
class YieldClock final : public vk::CoreClock {
 public:
  int32_t LocalNow() override { return 1700000000; }
  void SleepMs(uint32_t) override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
};

// A network thread that runs empty passes; NetContext holds what the test
// put there before Start and is emptied when the thread ends.
class NetThreadRunner {
 public:
  ~NetThreadRunner() { Stop(); }
  void Start() {
    vk::CoreHooks = vk::CoreHooksRec{};
    vk::CoreHooks.Peer_RunIoRound = [this](vk::NetContextRec&, uint8_t*) -> uint8_t {
      ++passes_;
      return 0;
    };
    vk::AppState.ExitFlag = 0;
    passes_ = 0;
    thread_ = std::thread([this] { vk::Core_RunNetwork(clock_); });
    for (int i = 0; i < 5000 && passes_.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(passes_.load(), 0) << "the network thread did not start";
  }
  void Stop() {
    if (!thread_.joinable()) return;
    vk::AppState.ExitFlag = 1;
    thread_.join();
    vk::AppState.ExitFlag = 0;
    vk::CoreHooks = vk::CoreHooksRec{};
  }

 private:
  YieldClock clock_;
  std::atomic<int64_t> passes_{0};
  std::thread thread_;
};

inline std::string WithSep(const std::string& folder) { return folder.back() == '\\' ? folder : folder + "\\"; }

// A listed torrent whose data lies in folder (for a multi-file torrent its
// own folder), with a file table read from the disk and no piece present.
inline vk::TorrentRec MakeRecord(const std::string& folder, const vk::TorrentMetaRec& meta, uint8_t state) {
  vk::TorrentRec t;
  t.Meta = meta;
  t.State = state;
  t.Name = meta.MultiFile == 1 ? meta.Name : meta.Files.front().Path.back();
  vk::FilesInfoRec& fi = t.FilesInfo;
  fi.SavePath = WithSep(folder);
  const int64_t pieces = meta.Geometry().PieceCount();
  fi.PieceCount = static_cast<int32_t>(pieces);
  fi.Map.HaveBits.assign(static_cast<size_t>((pieces + 7) / 8 + 1), 0);
  EXPECT_EQ(vk::Torrent_BuildFileTable(fi.SavePath, fi.Map, meta, ""), 1);
  fi.WantedPieces = static_cast<int32_t>(vk::Torrent_CountWantedPieces(fi.Map.Files));
  fi.WantedPiecesHave = static_cast<int32_t>(vk::Torrent_CountWantedPiecesHave(fi.Map));
  fi.WantedBytes = vk::Torrent_SumWantedBytes(fi.Map.Files);
  if (meta.MultiFile == 1) t.PieceFile.Path = fi.SavePath + vk::TorrentFiles_SafeName(meta.Name) + vk::kPieceFileSuffix;
  t.PieceFile.InfoHash = meta.InfoHash;
  return t;
}

inline void SetPieces(vk::TorrentRec& t, const std::vector<int>& pieces) {
  for (int p : pieces) vk::Torrent_SetPieceBit(t.FilesInfo.Map.HaveBits, p, 1);
  t.FilesInfo.PiecesHave = static_cast<int32_t>(pieces.size());
  t.FilesInfo.WantedPiecesHave = static_cast<int32_t>(vk::Torrent_CountWantedPiecesHave(t.FilesInfo.Map));
}

// The network thread's copy of a record, as its synchronisation makes it.
inline vk::NetTorrentRec& AddCopy(vk::NetContextRec& ctx, const vk::TorrentRec& t) {
  vk::NetTorrentRec& n = ctx.Torrents.Append();
  n.Key = t.Meta.InfoHashHex;
  n.InfoHash = t.Meta.InfoHash;
  n.Name = t.Name;
  n.State = t.State;
  n.PieceLength = t.Meta.PieceLength;
  n.TotalSize = t.Meta.TotalLength;
  n.FilesInfo = t.FilesInfo;
  n.PieceFile = t.PieceFile;
  return n;
}

// Lists a record with its progress cell.
inline vk::TorrentRec& List(vk::TorrentRec t) {
  vk::ProgressList.push_back(vk::ProgressRec{t.Meta.InfoHashHex, 0, 0});
  vk::Torrents.Items.push_back(std::move(t));
  return vk::Torrents.Items.back();
}

}  // namespace vktest
