// The once-a-second refresh of the views, in its portable part: for a
// torrent of 100,000 pieces, 10,000 files and 200 peers, each detail page in
// turn is copied under TorrentListMutex and turned into its texts, rows and
// pictures, with the row of the torrent list, the speed statistics, the
// status bar and the tray text of every second. Nothing is drawn.
// Usage: bench_views [SECONDS_PER_PAGE]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <vector>

#include "bench/views_fixture.h"
#include "core/Core.h"
#include "core/Torrent.h"
#include "core/TorrentInfo.h"
#include "gui/model/FilesTab.h"
#include "gui/model/GeneralPage.h"
#include "gui/model/PeersTab.h"
#include "gui/model/PiecesTab.h"
#include "gui/model/SpeedStats.h"
#include "gui/model/StatusTray.h"
#include "gui/model/TorrentRows.h"
#include "gui/model/TrackersTab.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace vk;

// Snapshots and models kept from one second to the next and shared by all the pages, so each
// refresh after a page's first works on what the previous one left behind.
struct Pages {
  GeneralSnapshotRec general;
  PieceBarsState bars;
  TrackersSnapshotRec trackers;
  std::vector<PeerSnapshotRowRec> peers;
  std::list<PeerInfoRequestRec> peer_queue;
  PieceMapRec files;
  FilesTabModel files_model;
  std::list<PieceRowRec> pieces;
  PiecesTabModel pieces_model;
  SpeedStatsRec stats;
};

// Fixed metrics instead of a real font: 6 wide a byte and 13 high, so "speed" measures 30 by 13.
// It counts bytes, so a two-byte UTF-8 letter is 12 wide.
TextSize Measure(const std::string& t) { return {static_cast<int>(t.size()) * 6, 13}; }

// One second of the GUI service thread with page tab visible; returns the
// number of cells it asks to write (so that nothing is optimised away).
size_t OneSecond(Pages& p, int tab) {
  size_t cells = 0;
  // Comes first because the speed graph, status bar and tray texts below all read p.stats.
  OutGui_UpdateSpeedStats(p.stats, CoreState);
  std::list<TorrentRowRec> rows;
  {
    // Only the copying happens under this lock. Texts and rows are built from the copies after it
    // is released, so the time the torrent list is blocked stays apart from the time spent on
    // formatting.
    std::lock_guard<Mutex> lock(TorrentListMutex);
    OutGui_SnapshotTorrentRows(rows);
    // front() needs a torrent in the list; main adds one before the first call.
    TorrentRec& t = Torrents.Items.front();
    switch (tab) {
      case 0: OutGui_SnapshotGeneralInfo(&p.general, t); break;
      case 1: OutGui_SnapshotTrackers(&p.trackers, t, 1); break;
      case 2: {
        // The requests found while copying are gathered in a local list, then handed to the queue
        // in p, which lives on between seconds.
        std::vector<PeerInfoRequestRec> asks;
        OutGui_SnapshotPeers(p.peers, t, 1, asks);
        PeersTab_QueueRequests(p.peer_queue, asks);
        break;
      }
      case 3: p.files = t.FilesInfo.Map; break;
      case 4: p.pieces = t.PieceRows; break;
      // Speed and log copy nothing from the torrent: the graph draws on p.stats and the log page
      // has no work of its own here.
      default: break;
    }
  }
  for (const TorrentRowRec& r : rows)
    for (int c = 0; c < kTorrentColumnCount; ++c) cells += TorrentRow_CellText(r, c, 0).size() > 0;
  switch (tab) {
    case 0: {
      cells += GeneralPage_Texts(&p.general, 1, 0).size();
      const PieceBarsUpdate u = OutGui_UpdatePieceBars(p.bars, 900, &p.general, 0, 1);
      cells += u.Done + u.Avail;
      break;
    }
    case 1: cells += TrackersTab_Update(&p.trackers, 0, 1).Rows.size(); break;
    case 2: cells += PeersTab_Update(&p.peers, 0, 1).Rows.size(); break;
    case 3: {
      // Filled by BuildBlocks and read by Update, so the two calls must stay in this order.
      std::vector<int32_t> present;
      {
        // Covers the block building only; Update runs after it is released. TorrentListMutex is
        // already free by now, so the two are not held together here.
        std::lock_guard<Mutex> lock(FilesTabMutex);
        p.files_model.BuildBlocks(p.files, present);
      }
      std::vector<std::string> exts;
      cells += p.files_model.Update(p.files, present, 0, exts).Rows.size();
      break;
    }
    case 4: {
      {
        std::lock_guard<Mutex> lock(PiecesTabMutex);
        p.pieces_model.BuildBlocks(p.pieces);
      }
      cells += PiecesTab_Update(p.pieces).Rows.size();
      break;
    }
    case 5: cells += SpeedGraph_Plan(900, 260, 0, p.stats.DownHistory, p.stats.UpHistory, Measure).Ops.size(); break;
    default: break;
  }
  // From here on the work is the same for every page, so even the log page reports some cells.
  cells += StatusBar_LoadText(CoreState.NetLoopRate.load()).size();
  cells += StatusBar_SpeedText(true, p.stats.AvgDownSpeed, p.stats.SessionDownTotal, 0).size();
  cells += StatusBar_SpeedText(false, p.stats.AvgUpSpeed, p.stats.SessionUpTotal, 0).size();
  cells += Tray_TooltipText(p.stats.AvgDownSpeed, p.stats.AvgUpSpeed).size();
  return cells;
}

}  // namespace

int main(int argc, char** argv) {
  // At least 3, because the first second is reported apart and the mean divides by seconds - 1. An
  // argument that is no number reads as 0 and becomes 3.
  const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 60;
  {
    std::lock_guard<Mutex> lock(TorrentListMutex);
    vkbench::FillTorrent(Torrents.Items.emplace_back());
  }
  Pages pages;
  // The order must match the case numbers in OneSecond.
  const char* names[] = {"general", "trackers", "peers", "files", "pieces", "speed", "log"};
  std::printf("views, portable part: %d pieces, %d files, %d peers; %d seconds a page\n", vkbench::kPieces,
              vkbench::kFiles, vkbench::kPeers, seconds);
  std::printf("%-9s %12s %12s %12s %10s\n", "page", "first ms", "mean ms", "max ms", "cells/s");
  double worst_mean = 0;
  // Runs on across the pages instead of restarting: at 60 seconds a page it goes from 1 to 420, so
  // each page meets fresh changes.
  int second = 0;
  size_t sink = 0;
  for (int tab = 0; tab < 7; ++tab) {
    double first = 0, total = 0, worst = 0;
    size_t cells = 0;
    for (int s = 0; s < seconds; ++s) {
      {
        // The changes are made before the clock starts and the lock is released before OneSecond
        // takes it again, so neither counts as refresh time.
        std::lock_guard<Mutex> lock(TorrentListMutex);
        vkbench::Advance(Torrents.Items.front(), ++second);
      }
      // Input for OutGui_UpdateSpeedStats, set anew before each refresh.
      CoreState.PendingRawInBytes = 4000000;
      CoreState.PayloadDownSpeed = 3900000;
      const auto t0 = Clock::now();
      const size_t n = OneSecond(pages, tab);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (s == 0) first = ms;  // the page just chosen: everything is new
      else {
        total += ms;
        worst = std::max(worst, ms);
      }
      cells += n;
      sink += n;
    }
    // The first second is not in total: 60 seconds give a mean over 59.
    const double mean = total / (seconds - 1);
    worst_mean = std::max(worst_mean, mean);
    std::printf("%-9s %12.3f %12.3f %12.3f %10zu\n", names[tab], first, mean, worst, cells / seconds);
  }
  // The goal is judged on the worst page's mean; first and maximum times do not count, and the
  // exit code is 0 either way. Printing a digit of sink keeps the computed cells in use.
  std::printf("goal: under 5 ms a second for the models; worst page mean %.3f ms -> %s (%zu)\n", worst_mean,
              worst_mean < 5.0 ? "met" : "NOT met", sink % 10);
  return 0;
}
