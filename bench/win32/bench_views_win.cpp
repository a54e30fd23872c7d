// The whole once-a-second refresh of the views on the real main window
// under Windows (or Wine): for a torrent of 100,000 pieces, 10,000 files and
// 200 peers, each detail page in turn is chosen with the tab control and
// refreshed every second, its rows, texts and pictures written into the
// controls. The refresh runs on the window's thread, so the writes it
// queues for the window are carried out inside the timed call.
// Usage: bench_views_win [SECONDS_PER_PAGE]
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench/views_fixture.h"
#include "core/Core.h"
#include "core/Res.h"
#include "core/Torrent.h"
#include "gui/App.h"
#include "gui/Controls_CB.h"
#include "gui/OutGui.h"
#include "gui/Views.h"
#include "gui/WinLayer.h"
#include "gui/Window.h"
#include "gui/model/SpeedStats.h"
#include "gui/model/WindowTables.h"

namespace {
using Clock = std::chrono::steady_clock;
using namespace vk;

void Pump() {
  EventRec ev;
  while (Win_PollEvent(ev) != Ev_None) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
  App_LoadImagePack();
  MainWinState mw;
  mw.WinX = 0;
  mw.WinY = 0;
  mw.WinW = 1100;
  mw.WinH = 760;
  mw.SplitterPos = 250;
  GuiState.MainWin = &mw;
  GuiState.WindowsVersion = 80;
  Window_OpenMainWindow();
  Gui_WireViews();
  Gui_WireDetailViews();
  TorrentEnv.SelectedTorrentRow = [] { return int32_t{0}; };
  ShowWindow(GuiState.MainWindowHandle, SW_SHOW);
  {
    std::lock_guard<Mutex> lock(TorrentListMutex);
    vkbench::FillTorrent(Torrents.Items.emplace_back());
    ProgressList.push_back(ProgressRec{Torrents.Items.front().Meta.InfoHashHex, 500, 0});
  }
  Window_AddTorrentRow(TorrentRowTexts{"bench", "", "", ""});
  Core_LoadFlagIcons(FlagPackData, FlagPackSize);
  Pump();

  const char* names[] = {"general", "trackers", "peers", "files", "pieces", "speed", "log"};
  std::printf("views, whole refresh on the window: %d pieces, %d files, %d peers; %d seconds a page\n",
              vkbench::kPieces, vkbench::kFiles, vkbench::kPeers, seconds);
  std::printf("%-9s %12s %12s %12s\n", "page", "first ms", "mean ms", "max ms");
  HWND tab = GuiState.TabPanels.Hwnd;
  int second = 0;
  for (int page = 0; page < 7; ++page) {
    // Chosen as a click does: the tab control's notification, then the sync.
    NMHDR n{};
    n.hwndFrom = tab;
    n.code = TCN_SELCHANGING;
    Controls_OnTabNotify(&n, &GuiState.TabPanels);
    SendMessageW(tab, TCM_SETCURSEL, page, 0);
    n.code = TCN_SELCHANGE;
    Controls_OnTabNotify(&n, &GuiState.TabPanels);
    double first = 0, total = 0, worst = 0;
    for (int s = 0; s < seconds; ++s) {
      {
        std::lock_guard<Mutex> lock(TorrentListMutex);
        vkbench::Advance(Torrents.Items.front(), ++second);
      }
      CoreState.PendingRawInBytes = 4000000;
      CoreState.PayloadDownSpeed = 3900000;
      const auto t0 = Clock::now();
      OutGui_UpdateSpeedStats(SpeedStats, CoreState);
      OutGui_RefreshView(s == 0 ? 1 : 0);
      if (s == 0) Controls_SyncTabPage();
      OutGui_UpdateStatusBar();
      Pump();  // paints, custom draw of the cells
      UpdateWindow(GuiState.MainWindowHandle);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (s == 0) first = ms;
      else {
        total += ms;
        worst = std::max(worst, ms);
      }
    }
    std::printf("%-9s %12.3f %12.3f %12.3f\n", names[page], first, total / (seconds - 1), worst);
    std::fflush(stdout);
  }
  return 0;
}
