// The Windows half of the end-to-end runs of tests/interop/e2e_*.py: the
// driver names a job file in VORLIK_E2E_JOB and this test does that job.
//   prep  puts torrents in place beside a copied vorlik.exe as a run of the
//         program leaves it (the stored .torrent copy and "TorrentInfo.dat",
//         written by Torrent_Add), with a "Setting.dat" that fixes the port;
//         with "many", that many small seeding torrents instead;
//   log   writes the texts of the running program's log and torrent lists;
//   visible waits for the main window to show and writes when it did;
//   close does "log", then sends WM_CLOSE to the main window and waits for
//         the process to end;
//   dialog works the add-torrent dialog the running program shows: reads its
//         fields and file tree, unticks files, confirms, and follows the new
//         row's state texts;
//   command selects a torrent row and sends a menu command, answering the
//         message box it may raise;
//   drag  drags one torrent row onto another with the mouse messages a user's
//         drag gives the list;
//   shot  writes the main window's place on the screen and the lists;
//   tab   selects a torrent row, clicks a detail tab as a user does (the tab
//         control sends its own notifications), waits until the page shows
//         its data and writes the page's texts, the status bar, the port
//         icon's tooltip and the tooltips of the shell's tray;
//   look  writes what the country look-up and the client names give for
//         the addresses and peer ids of the job (the expected peer cells).
// Without the variable it skips itself.
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>

#include "core/Core.h"
#include "core/Settings.h"
#include "core/Torrent.h"
#include "core/TorrentFiles.h"
#include "core/TorrentInfo.h"
#include "core/TorrentTrackers.h"
#include "gui/model/FlagIcon.h"
#include "peer/ClientName.h"
#include "peer/Peer.h"
#include "gui/model/WindowTables.h"
#include "platform/file.h"
#include "platform/net.h"
#include "platform/win32/wide.h"
#include "tests/test_util.h"
#include "tests/win32/e2e_util.h"

namespace {

using namespace vke2e;

std::string FolderOf(const std::string& path) {
  const size_t cut = path.find_last_of('\\');
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// --- prep -------------------------------------------------------------------

void Prep(const Job& job, std::ostringstream& out) {
  const std::string exe = Get(job, "exe");
  const std::string prog = FolderOf(exe);
  const std::string sys = prog + "Vorlik\\SysFiles\\";
  ASSERT_FALSE(prog.empty());
  ASSERT_TRUE(plat::Path_IsDir(sys)) << sys;

  const vk::SettingsEnvRec saved_settings_env = vk::SettingsEnv;
  const std::string saved_sys = vk::TorrentEnv.SysFilesFolder;
  auto saved_save = vk::TorrentEnv.TorrentInfo_Save;
  auto saved_sync = vk::TorrentEnv.Torrent_SyncTrackerList;
  vk::SettingsEnv.ProgramFolder = prog;
  vk::SettingsEnv.SysFilesFolder = sys;
  vk::TorrentEnv.SysFilesFolder = sys;
  vk::TorrentEnv.TorrentInfo_Save = vk::TorrentInfo_Save;
  vk::TorrentEnv.Torrent_SyncTrackerList = vk::Torrent_SyncTrackerList;

  // The settings: the defaults, as a first run writes them, then the port
  // and the switches that would ask or reach outside.
  plat::File_Delete(sys + "Setting.dat");
  vk::Settings_Load();
  {
    std::lock_guard<vk::Mutex> lock(vk::Settings.SettingsMutex);
    vk::Settings.Port = static_cast<uint16_t>(std::atoi(Get(job, "port").c_str()));
    vk::Settings.RandomPort = 0;
    vk::Settings.Update = 0;
    vk::Settings.CloseTray = 0;
    vk::Settings.MinimazeTray = 0;
    vk::Settings.BalloonTray = Get(job, "balloons") == "1" ? 1 : 0;
    if (!Get(job, "max_active").empty())
      vk::Settings.MaxActiveTorrent = static_cast<uint16_t>(std::atoi(Get(job, "max_active").c_str()));
    if (!Get(job, "max_load").empty())
      vk::Settings.MaxLoad = static_cast<uint16_t>(std::atoi(Get(job, "max_load").c_str()));
  }
  ASSERT_NE(vk::Settings.Port, 0);
  ASSERT_EQ(vk::Settings_Save(), 1);
  // "many": that many small torrents over data made here, each seeding, as
  // a long list of added torrents leaves the list (the start-up benchmark).
  if (const int many = std::atoi(Get(job, "many").c_str()); many > 0) {
    const std::string data = Get(job, "data");
    ASSERT_FALSE(data.empty());
    ASSERT_TRUE(plat::Dir_Create(data));
    vk::TorrentEnv.TorrentInfo_Save = nullptr;  // once at the end
    for (int i = 0; i < many; ++i) {
      const std::string name = "small-" + std::to_string(i) + ".bin";
      std::string bytes(20000 + i % 977, '\0');
      for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>((k * 31 + i * 7) >> 3);
      ASSERT_TRUE(vktest::WriteFile(data + "\\" + name, bytes));
      vk::CreateTorrentJobRec create;
      create.SourcePath = data + "\\" + name;
      create.IsFolder = 0;
      create.TorrentPath = data + "\\" + name + ".torrent";
      create.CreatedBy = "Vorlik/1440";
      create.AnnounceList.push_back(vk::TierUrlsRec{{Get(job, "announce", "http://127.0.0.1:1/announce")}});
      ASSERT_EQ(vk::TorrentFiles_CreateTorrentThread(create), 1) << name;
      std::vector<uint8_t> raw;
      vk::TorrentMetaRec meta;
      ASSERT_EQ(vk::TorrentFiles_LoadTorrentFile(create.TorrentPath, meta, &raw), 1) << name;
      uint8_t lock_failed = 0;
      ASSERT_EQ(vk::Torrent_Add(data + "\\" + name, "", 0, 1, meta.TotalLength, meta, "Vorlik 1.4.4 x64",
                                raw.data(), static_cast<int32_t>(raw.size()), lock_failed),
                1)
          << name;
    }
    ASSERT_EQ(vk::TorrentInfo_Save(), 1);
    {
      std::lock_guard<vk::Mutex> lock(vk::TorrentListMutex);
      size_t seeding = 0;
      for (const vk::TorrentRec& t : vk::Torrents.Items) seeding += t.State == vk::kStateSeeding ? 1 : 0;
      out << "torrents=" << vk::Torrents.Items.size() << "\nseeding=" << seeding << "\n";
      vk::Torrents.Clear();
    }
    vk::ProgressList.clear();
    vk::TorrentEnv.SysFilesFolder = saved_sys;
    vk::TorrentEnv.TorrentInfo_Save = saved_save;
    vk::TorrentEnv.Torrent_SyncTrackerList = saved_sync;
    vk::SettingsEnv = saved_settings_env;
    return;
  }

  if (Get(job, "torrent").empty()) {  // the settings alone
    vk::SettingsEnv = saved_settings_env;
    vk::TorrentEnv.SysFilesFolder = saved_sys;
    vk::TorrentEnv.TorrentInfo_Save = saved_save;
    vk::TorrentEnv.Torrent_SyncTrackerList = saved_sync;
    return;
  }

  // The torrents, as the add dialog hands them over, in list order:
  // "torrent", then "torrent1", "torrent2"... each with its "save" (and
  // "skip") of the same suffix; each file ticked unless its index is in skip.
  for (int n = 0;; ++n) {
    const std::string suffix = n == 0 ? "" : std::to_string(n);
    if (Get(job, "torrent" + suffix).empty()) break;
    std::vector<uint8_t> raw;
    vk::TorrentMetaRec meta;
    ASSERT_EQ(vk::TorrentFiles_LoadTorrentFile(Get(job, "torrent" + suffix), meta, &raw), 1) << int(meta.Error);
    const std::vector<int> skip = IndexList(Get(job, "skip" + suffix));
    int64_t wanted = 0;
    int index = 0;
    for (vk::MetaFileRec& f : meta.Files) {
      const bool skipped = std::find(skip.begin(), skip.end(), index) != skip.end();
      f.Want = skipped ? 3 : 1;
      if (!skipped) wanted += f.Length;
      ++index;
    }
    uint8_t lock_failed = 0;
    ASSERT_EQ(vk::Torrent_Add(Get(job, "save" + suffix), "", 0, 1, wanted, meta, "Vorlik 1.4.4 x64", raw.data(),
                              static_cast<int32_t>(raw.size()), lock_failed),
              1);
    EXPECT_EQ(lock_failed, 0);
    std::lock_guard<vk::Mutex> lock(vk::TorrentListMutex);
    vk::TorrentRec* t = vk::Torrents.Find(meta.InfoHashHex);
    ASSERT_NE(t, nullptr);
    out << "info_hash" << suffix << "=" << t->Meta.InfoHashHex << "\n";
    out << "torrent_file" << suffix << "=" << t->FilesInfo.TorrentFileName << "\n";
    out << "state" << suffix << "=" << int(t->State) << "\n";
    out << "save_path" << suffix << "=" << t->FilesInfo.SavePath << "\n";
    out << "wanted_pieces" << suffix << "=" << t->FilesInfo.WantedPieces << "\n";
    EXPECT_FALSE(t->FilesInfo.TorrentFileName.empty());
  }
  EXPECT_GT(plat::File_GetSize(sys + vk::kTorrentInfoFile), 0);

  {
    std::lock_guard<vk::Mutex> lock(vk::TorrentListMutex);
    vk::Torrents.Clear();
  }
  vk::ProgressList.clear();
  vk::TorrentEnv.SysFilesFolder = saved_sys;
  vk::TorrentEnv.TorrentInfo_Save = saved_save;
  vk::TorrentEnv.Torrent_SyncTrackerList = saved_sync;
  vk::SettingsEnv = saved_settings_env;
}

// --- the running program ----------------------------------------------------------

void Log(const Job& job, std::ostringstream& out) {
  const Found f = WaitForWindow(Get(job, "exe"), std::atoi(Get(job, "wait_ms", "20000").c_str()));
  ASSERT_NE(f.window, nullptr) << NoMainWindow(Get(job, "exe"));
  DumpLists(f, out);
}

// Waits until the program's main window is shown; the moment (milliseconds
// of the system clock since 1970) and the rows of its torrent list.
void Visible(const Job& job, std::ostringstream& out) {
  const int wait_ms = std::atoi(Get(job, "wait_ms", "60000").c_str());
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(wait_ms);
  Found f;
  while (GetTickCount64() < end) {
    f = FindMainWindow(Get(job, "exe"));
    if (f.window && IsWindowVisible(f.window)) break;
    f = Found{};
    Sleep(5);
  }
  ASSERT_NE(f.window, nullptr) << "the main window did not show in " << wait_ms << " ms";
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) / 10000 - 11644473600000ull;
  out << "visible_unix_ms=" << t << "\n";
  HWND list = ChildById(f.window, vk::kTorrentListControl);
  out << "rows=" << (list ? SendMessageW(list, LVM_GETITEMCOUNT, 0, 0) : -1) << "\n";
}

void Close(const Job& job, std::ostringstream& out) {
  const int wait_ms = std::atoi(Get(job, "wait_ms", "30000").c_str());
  const Found f = WaitForWindow(Get(job, "exe"), wait_ms);
  ASSERT_NE(f.window, nullptr) << NoMainWindow(Get(job, "exe"));
  DumpLists(f, out);
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, f.pid);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(PostMessageW(f.window, WM_CLOSE, 0, 0));
  const DWORD r = WaitForSingleObject(h, static_cast<DWORD>(wait_ms));
  DWORD code = 0;
  if (r == WAIT_OBJECT_0) GetExitCodeProcess(h, &code);
  CloseHandle(h);
  out << "exited=" << (r == WAIT_OBJECT_0 ? 1 : 0) << "\n";
  out << "exit_code=" << code << "\n";
  EXPECT_EQ(r, WAIT_OBJECT_0) << "the program did not end within " << wait_ms << " ms of WM_CLOSE";
}

// --- working the windows ---------------------------------------------------------

struct TreeItem {
  HTREEITEM item;
  std::string text;
  int check;  // state image: 1 unticked, 2 ticked, 3 partly
};

void WalkTree(HWND tree, Remote& mem, HTREEITEM from, std::vector<TreeItem>& out) {
  for (HTREEITEM it = from; it && out.size() < 1000;
       it = reinterpret_cast<HTREEITEM>(Send(tree, TVM_GETNEXTITEM, TVGN_NEXT, reinterpret_cast<LPARAM>(it)))) {
    TVITEMW tv{};
    tv.mask = TVIF_TEXT | TVIF_HANDLE;
    tv.hItem = it;
    tv.pszText = mem.text();
    tv.cchTextMax = Remote::kChars;
    std::string text;
    if (mem.Put(tv) && Send(tree, TVM_GETITEMW, 0, mem.at())) text = mem.Text(Remote::kChars);
    const int check =
        static_cast<int>((Send(tree, TVM_GETITEMSTATE, reinterpret_cast<WPARAM>(it), TVIS_STATEIMAGEMASK) >> 12) & 15);
    out.push_back({it, text, check});
    WalkTree(tree, mem, reinterpret_cast<HTREEITEM>(Send(tree, TVM_GETNEXTITEM, TVGN_CHILD, reinterpret_cast<LPARAM>(it))),
             out);
  }
}

std::vector<TreeItem> TreeItems(HWND tree, Remote& mem) {
  std::vector<TreeItem> out;
  WalkTree(tree, mem, reinterpret_cast<HTREEITEM>(Send(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0)), out);
  return out;
}

// The value shown right of a caption of the dialog.
std::string ValueAfter(HWND dialog, const std::string& caption) {
  const std::vector<HWND> kids = Children(dialog);
  for (size_t i = 0; i + 1 < kids.size(); ++i)
    if (ClassOf(kids[i]) == "Static" && WindowText(kids[i]) == caption) return WindowText(kids[i + 1]);
  return "";
}

void Dialog(const Job& job, std::ostringstream& out) {
  const int wait_ms = std::atoi(Get(job, "wait_ms", "30000").c_str());
  const Found f = WaitForWindow(Get(job, "exe"), wait_ms);
  ASSERT_NE(f.window, nullptr) << NoMainWindow(Get(job, "exe"));
  HWND list = ChildById(f.window, vk::kCtlTorrentList);
  ASSERT_NE(list, nullptr);
  const int rows_before = RowCount(list);
  HWND dialog = WaitForTopLevel(f.pid, "", " - добавление торрента.", wait_ms);
  ASSERT_NE(dialog, nullptr) << "no add-torrent dialog";
  out << "title=" << WindowText(dialog) << "\n";
  HWND edit = nullptr;
  for (HWND w : Children(dialog))
    if (ClassOf(w) == "Edit") edit = w;
  ASSERT_NE(edit, nullptr);
  out << "save_path=" << WindowText(edit) << "\n";
  out << "size_before=" << ValueAfter(dialog, "Размер:") << "\n";
  out << "name=" << ValueAfter(dialog, "Имя:") << "\n";
  HWND tree = nullptr;
  for (HWND w : Children(dialog))
    if (ClassOf(w) == "SysTreeView32") tree = w;
  ASSERT_NE(tree, nullptr);
  Remote mem(f.pid);
  ASSERT_TRUE(mem.ok());

  // Untick with the space bar on the selected item, as a user may.
  for (const std::string& name : Split(Get(job, "untick"), ',')) {
    const std::vector<TreeItem> items = TreeItems(tree, mem);
    auto it = std::find_if(items.begin(), items.end(), [&](const TreeItem& t) { return t.text.rfind(name, 0) == 0; });
    ASSERT_NE(it, items.end()) << "no tree item " << name;
    Send(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(it->item));
    PostMessageW(tree, WM_KEYDOWN, VK_SPACE, 0x00390001);
    PostMessageW(tree, WM_KEYUP, VK_SPACE, 0xC0390001);
    for (int waited = 0; waited < 3000; waited += 50) {
      Sleep(50);
      if (Send(tree, TVM_GETITEMSTATE, reinterpret_cast<WPARAM>(it->item), TVIS_STATEIMAGEMASK) >> 12 == 1) break;
    }
  }
  Sleep(200);
  for (const TreeItem& t : TreeItems(tree, mem)) out << "item=" << t.text << "|" << t.check << "\n";
  out << "size_after=" << ValueAfter(dialog, "Размер:") << "\n";
  if (Get(job, "start") == "0") {
    HWND start = ChildByText(dialog, "Button", "Запустить торрент");
    ASSERT_NE(start, nullptr);
    Send(start, BM_SETCHECK, BST_UNCHECKED, 0);
  }
  HWND ok = ChildByText(dialog, "Button", "OK");
  ASSERT_NE(ok, nullptr);
  ASSERT_TRUE(PostMessageW(ok, BM_CLICK, 0, 0));

  // The new row and every state text it shows until it leaves "Добавление".
  std::vector<std::string> states;
  int row = -1;
  for (int waited = 0; waited < wait_ms; waited += 2) {
    const int n = RowCount(list);
    if (row < 0 && n > rows_before) row = n - 1;
    if (row >= 0) {
      const std::string state = CellText(list, mem, row, 1);
      if (!state.empty() && (states.empty() || states.back() != state)) states.push_back(state);
      if (!state.empty() && state.rfind("Добавление", 0) != 0) break;
    }
    Sleep(2);
  }
  out << "row=" << row << "\n";
  std::string joined;
  for (const std::string& st : states) joined += (joined.empty() ? "" : ",") + st;
  out << "states=" << joined << "\n";
  out << "dialog_visible=" << (IsWindow(dialog) && IsWindowVisible(dialog) ? 1 : 0) << "\n";
  DumpLists(f, out);
}

void Command(const Job& job, std::ostringstream& out) {
  const int wait_ms = std::atoi(Get(job, "wait_ms", "20000").c_str());
  const Found f = WaitForWindow(Get(job, "exe"), wait_ms);
  ASSERT_NE(f.window, nullptr) << NoMainWindow(Get(job, "exe"));
  HWND list = ChildById(f.window, vk::kCtlTorrentList);
  ASSERT_NE(list, nullptr);
  Remote mem(f.pid);
  ASSERT_TRUE(mem.ok());
  SelectRow(list, mem, std::atoi(Get(job, "row", "-1").c_str()));
  Sleep(300);  // the selection event reaches the main loop first
  ASSERT_TRUE(PostMessageW(f.window, WM_COMMAND, static_cast<WPARAM>(std::atoi(Get(job, "cmd").c_str())), 0));
  const std::string answer = Get(job, "box");
  if (!answer.empty()) {
    HWND box = WaitForTopLevel(f.pid, "#32770", "", wait_ms);
    ASSERT_NE(box, nullptr) << "no message box";
    for (HWND w : Children(box)) {
      std::string text = WindowText(w);
      if (ClassOf(w) != "Static" || text.empty()) continue;
      for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) text.replace(at, 1, "\\n");
      out << "box_text=" << text << "\n";
    }
    PostMessageW(box, WM_COMMAND, answer == "yes" ? IDYES : IDNO, 0);
    for (int waited = 0; waited < wait_ms && IsWindow(box); waited += 50) Sleep(50);
  }
  Sleep(300);
  DumpLists(f, out);
}

POINT RowCentre(HWND list, Remote& mem, int row) {
  RECT rc{};
  rc.left = LVIR_BOUNDS;
  if (!mem.Put(rc) || !Send(list, LVM_GETITEMRECT, static_cast<WPARAM>(row), mem.at()) || !mem.Get(rc))
    return POINT{-1, -1};
  return POINT{(rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2};
}

// Button down on one row, moves onto the other, button up there: the list
// reports the drag's start and the program takes the mouse from there on.
void Drag(const Job& job, std::ostringstream& out) {
  const Found f = WaitForWindow(Get(job, "exe"), 20000);
  ASSERT_NE(f.window, nullptr) << NoMainWindow(Get(job, "exe"));
  HWND list = ChildById(f.window, vk::kCtlTorrentList);
  ASSERT_NE(list, nullptr);
  Remote mem(f.pid);
  ASSERT_TRUE(mem.ok());
  const POINT from = RowCentre(list, mem, std::atoi(Get(job, "from").c_str()));
  const POINT to = RowCentre(list, mem, std::atoi(Get(job, "to").c_str()));
  ASSERT_GE(from.y, 0);
  ASSERT_GE(to.y, 0);
  PostMessageW(list, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(from.x, from.y));
  Sleep(300);
  PostMessageW(list, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(from.x, from.y + (to.y > from.y ? 8 : -8)));
  Sleep(500);  // the drag's start goes through the main loop
  PostMessageW(list, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(to.x, to.y));
  Sleep(300);
  PostMessageW(list, WM_LBUTTONUP, 0, MAKELPARAM(to.x, to.y));
  Sleep(500);
  DumpLists(f, out);
}

void Shot(const Job& job, std::ostringstream& out) {
  const Found f = WaitForWindow(Get(job, "exe"), 20000);
  ASSERT_NE(f.window, nullptr) << NoMainWindow(Get(job, "exe"));
  SetWindowPos(f.window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  Sleep(500);
  RECT r{};
  GetWindowRect(f.window, &r);
  out << "rect=" << r.left << "," << r.top << "," << (r.right - r.left) << "," << (r.bottom - r.top) << "\n";
  out << "title=" << WindowText(f.window) << "\n";
  DumpLists(f, out);
}


// --- the detail pages -----------------------------------------------------------------

// Any window of the main window's tree with this control number.
HWND Descendant(HWND root, int id) {
  struct Ctx {
    int id;
    HWND found;
  } ctx{id, nullptr};
  EnumChildWindows(
      root,
      [](HWND w, LPARAM lp) -> BOOL {
        auto* c = reinterpret_cast<Ctx*>(lp);
        if (GetDlgCtrlID(w) != c->id) return TRUE;
        c->found = w;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&ctx));
  return ctx.found;
}

// The window of detail page n: a list, or the page holding a control.
HWND PageWindow(HWND main, int n) {
  switch (n) {
    case 0: return GetParent(Descendant(main, 13));
    case 1: return Descendant(main, vk::kCtlTrackerList);
    case 2: return Descendant(main, vk::kCtlPeerList);
    case 3: return Descendant(main, vk::kCtlFileList);
    case 4: return Descendant(main, vk::kCtlPieceList);
    case 5: return GetParent(Descendant(main, vk::kCtlSpeedLabel));
    default: return Descendant(main, vk::kCtlLogList);
  }
}

void ClickTab(HWND tab, Remote& mem, int index) {
  RECT rc{};
  ASSERT_TRUE(mem.Put(rc));
  ASSERT_TRUE(Send(tab, TCM_GETITEMRECT, static_cast<WPARAM>(index), mem.at()));
  ASSERT_TRUE(mem.Get(rc));
  const LPARAM at = MAKELPARAM((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2);
  PostMessageW(tab, WM_LBUTTONDOWN, MK_LBUTTON, at);
  PostMessageW(tab, WM_LBUTTONUP, 0, at);
}

std::string Escaped(std::string text) {
  for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) text.replace(at, 1, "\\n");
  return text;
}

// The tooltip texts of a tooltip window of any process.
std::vector<std::string> ToolTexts(HWND tip) {
  std::vector<std::string> out;
  DWORD pid = 0;
  GetWindowThreadProcessId(tip, &pid);
  Remote mem(pid);
  if (!mem.ok()) return out;
  const int n = static_cast<int>(Send(tip, TTM_GETTOOLCOUNT, 0, 0));
  for (int i = 0; i < n && i < 64; ++i) {
    TTTOOLINFOW ti{};
    ti.cbSize = sizeof ti;
    ti.lpszText = mem.text();
    if (!mem.Put(ti) || !Send(tip, TTM_ENUMTOOLSW, static_cast<WPARAM>(i), mem.at()) || !mem.Get(ti)) continue;
    ti.lpszText = mem.text();
    if (!mem.Put(ti)) continue;
    Send(tip, TTM_GETTEXTW, Remote::kChars, mem.at());
    out.push_back(mem.Text(Remote::kChars));
  }
  return out;
}

std::vector<HWND> TooltipWindows() {
  std::vector<HWND> out;
  EnumWindows(
      [](HWND w, LPARAM lp) -> BOOL {
        if (ClassOf(w) == "tooltips_class32") reinterpret_cast<std::vector<HWND>*>(lp)->push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

// The port icon's tooltip: the tool of the program's tooltip window whose id
// is the icon, with its title.
void DumpPortTip(const Found& f, std::ostringstream& out) {
  HWND icon = Descendant(f.window, vk::kCtlPortIcon);
  out << "port_icon_image=" << (icon && Send(icon, STM_GETICON, 0, 0) ? 1 : 0) << "\n";
  Remote mem(f.pid);
  for (HWND tip : TooltipWindows()) {
    DWORD pid = 0;
    GetWindowThreadProcessId(tip, &pid);
    if (pid != f.pid || !mem.ok()) continue;
    TTTOOLINFOW ti{};
    ti.cbSize = TTTOOLINFOW_V2_SIZE;
    ti.hwnd = f.window;
    ti.uId = reinterpret_cast<UINT_PTR>(icon);
    ti.lpszText = mem.text();
    if (!mem.Put(ti)) continue;
    Send(tip, TTM_GETTEXTW, Remote::kChars, mem.at());
    const std::string text = mem.Text(Remote::kChars);
    if (text.empty()) continue;
    out << "port_tip=" << Escaped(text) << "\n";
    TTGETTITLE gt{};
    gt.dwSize = sizeof gt;
    gt.cch = 200;
    gt.pszTitle = mem.text();
    if (mem.Put(gt)) {
      Send(tip, TTM_GETTITLE, 0, mem.at());
      out << "port_title=" << Escaped(mem.Text(200)) << "\n";
    }
  }
}

// The shell's tray tooltips and balloons (windows of another process).
void DumpShellTips(const Found& f, std::ostringstream& out) {
  for (HWND tip : TooltipWindows()) {
    DWORD pid = 0;
    GetWindowThreadProcessId(tip, &pid);
    if (pid == f.pid || pid == GetCurrentProcessId()) continue;
    for (const std::string& t : ToolTexts(tip))
      out << (IsWindowVisible(tip) ? "shell_tip_shown=" : "shell_tip=") << Escaped(t) << "\n";
  }
}

std::string StatusText(HWND sb, Remote& mem, int field) {
  const LRESULT len = Send(sb, SB_GETTEXTLENGTHW, static_cast<WPARAM>(field), 0);
  if (!mem.Put(int{0})) return "";
  Send(sb, SB_GETTEXTW, static_cast<WPARAM>(field), reinterpret_cast<LPARAM>(mem.text()));
  return mem.Text(static_cast<size_t>(LOWORD(len)));
}

void DumpListWithImages(HWND list, DWORD pid, int columns, const char* key, std::ostringstream& out) {
  // Tabs between the cells: a cell may hold " | ".
  const std::vector<std::string> rows = ListTexts(list, pid, columns, "\t");
  out << key << "_rows=" << rows.size() << "\n";
  Remote mem(pid);
  for (size_t r = 0; r < rows.size(); ++r) {
    LVITEMW item{};
    item.mask = LVIF_IMAGE | LVIF_PARAM;
    item.iItem = static_cast<int>(r);
    item.iImage = -1;
    int image = -9;
    long long data = 0;
    if (mem.ok() && mem.Put(item) && Send(list, LVM_GETITEMW, 0, mem.at()) && mem.Get(item)) {
      image = item.iImage;
      data = static_cast<long long>(item.lParam);
    }
    out << key << "=" << rows[r] << "\timage=" << image << "\tdata=" << data << "\n";
  }
}

bool PageFilled(HWND main, DWORD pid, int n, int want) {
  HWND page = PageWindow(main, n);
  if (!page || !IsWindowVisible(page)) return false;
  switch (n) {
    case 0: return !WindowText(Descendant(main, 60)).empty();
    case 1:
    case 2:
    case 3:
    case 4: return RowCount(page) >= std::max(want, 1);
    case 5: return Send(Descendant(main, vk::kCtlSpeedGraph), STM_GETIMAGE, IMAGE_BITMAP, 0) != 0;
    default: return true;
  }
}

void Tab(const Job& job, std::ostringstream& out) {
  const int wait_ms = std::atoi(Get(job, "wait_ms", "30000").c_str());
  const Found f = WaitForWindow(Get(job, "exe"), wait_ms);
  ASSERT_NE(f.window, nullptr) << NoMainWindow(Get(job, "exe"));
  Remote mem(f.pid);
  ASSERT_TRUE(mem.ok());
  if (!Get(job, "size").empty()) {
    const std::vector<int> wh = IndexList(Get(job, "size"));
    ASSERT_EQ(wh.size(), 2u);
    SetWindowPos(f.window, HWND_TOP, 0, 0, wh[0], wh[1], SWP_NOMOVE);
  }
  SetWindowPos(f.window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  HWND list = ChildById(f.window, vk::kCtlTorrentList);
  ASSERT_NE(list, nullptr);
  const int row = std::atoi(Get(job, "row", "0").c_str());
  if (static_cast<int>(Send(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED)) != row)
    SelectRow(list, mem, row);
  const int n = std::atoi(Get(job, "tab", "0").c_str());
  const int want = std::atoi(Get(job, "want", "1").c_str());
  HWND tab = Descendant(f.window, vk::kCtlTabs);
  ASSERT_NE(tab, nullptr);
  if (static_cast<int>(Send(tab, TCM_GETCURSEL, 0, 0)) != n) ClickTab(tab, mem, n);
  bool filled = false;
  for (int waited = 0; waited <= wait_ms && !(filled = PageFilled(f.window, f.pid, n, want)); waited += 100) Sleep(100);
  Sleep(300);  // the rest of the second's writes
  out << "filled=" << (filled ? 1 : 0) << "\n";
  out << "tab_selected=" << Send(tab, TCM_GETCURSEL, 0, 0) << "\n";
  for (int i = 0; i < 7; ++i) out << "page_visible_" << i << "=" << (IsWindowVisible(PageWindow(f.window, i)) ? 1 : 0) << "\n";
  RECT r{};
  GetWindowRect(f.window, &r);
  out << "rect=" << r.left << "," << r.top << "," << (r.right - r.left) << "," << (r.bottom - r.top) << "\n";
  switch (n) {
    case 0:
      for (int id : {17, 18}) out << "general_" << id << "=" << WindowText(Descendant(f.window, id)) << "\n";
      for (int id = 43; id <= 63; ++id) out << "general_" << id << "=" << WindowText(Descendant(f.window, id)) << "\n";
      for (int id : {vk::kCtlAvailBar, vk::kCtlDoneBar})
        out << "bar_" << id << "="
            << (Send(Descendant(f.window, id), STM_GETIMAGE, IMAGE_BITMAP, 0) ? 1 : 0) << "\n";
      break;
    case 1: DumpListWithImages(PageWindow(f.window, 1), f.pid, 5, "trackers", out); break;
    case 2: DumpListWithImages(PageWindow(f.window, 2), f.pid, 12, "peers", out); break;
    case 3: DumpListWithImages(PageWindow(f.window, 3), f.pid, 8, "files", out); break;
    case 4: DumpListWithImages(PageWindow(f.window, 4), f.pid, 6, "pieces", out); break;
    case 5:
      out << "graph=" << (Send(Descendant(f.window, vk::kCtlSpeedGraph), STM_GETIMAGE, IMAGE_BITMAP, 0) ? 1 : 0)
          << "\n";
      break;
    default: DumpListWithImages(PageWindow(f.window, 6), f.pid, 1, "log", out); break;
  }
  for (HWND w : Children(f.window))
    if (ClassOf(w) == "msctls_statusbar32")
      for (int field = 0; field < 4; ++field) out << "status_" << field << "=" << StatusText(w, mem, field) << "\n";
  DumpPortTip(f, out);
  DumpShellTips(f, out);
  DumpLists(f, out);
}

// Waits for a shell balloon (a shown tooltip of the shell) holding the text.
void Balloon(const Job& job, std::ostringstream& out) {
  const int wait_ms = std::atoi(Get(job, "wait_ms", "30000").c_str());
  const Found f = WaitForWindow(Get(job, "exe"), wait_ms);
  ASSERT_NE(f.window, nullptr);
  const std::string want = Get(job, "text");
  bool seen = false;
  for (int waited = 0; waited <= wait_ms && !seen; waited += 100) {
    std::ostringstream tips;
    DumpShellTips(f, tips);
    seen = tips.str().find("shell_tip_shown=" + want + "\n") != std::string::npos;
    if (seen) out << tips.str();
    else Sleep(100);
  }
  out << "seen=" << (seen ? 1 : 0) << "\n";
}

// What the program's look-ups give for the peers of the job (in this
// process: the same Wine, the same code): host name, country and flag image
// of each address, the client of each peer id.
void Look(const Job& job, std::ostringstream& out) {
  ASSERT_TRUE(plat::Net_Init());
  for (int s = 0; s < vk::kIconSlotCount; ++s)
    vk::AppState.IconSlots[static_cast<size_t>(s)] = s >= vk::kFlagSlotFirst ? s - vk::kFlagSlotFirst : -1;
  for (const std::string& ip : Split(Get(job, "ips"), ',')) {
    vk::FlagQueryRec q;
    q.Host = vk::Net_ReverseLookup(ip);
    q.Ip = static_cast<int32_t>(plat::Net_InetAddr(ip));
    vk::FlagIcon_LookupCountry(q);
    out << "look=" << ip << "|" << (q.Host.empty() ? ip : q.Host) << "|" << q.Country << "|" << q.FlagSlot << "\n";
  }
  for (const std::string& id : Split(Get(job, "peer_ids"), ','))
    out << "client=" << id << "|" << vk::ClientName_DecodePeerId(id) << "\n";
  for (auto& s : vk::AppState.IconSlots) s = -1;
}

TEST(Interop, E2EPrep) {
  const char* job_path = std::getenv("VORLIK_E2E_JOB");
  if (!job_path || !*job_path) {
    GTEST_SKIP() << "run by tests/interop/e2e_*.py";
  }
  const Job job = ReadJob(vktest::HostPath(job_path));
  const std::string kind = Get(job, "job");
  std::ostringstream out;
  if (kind == "prep") {
    Prep(job, out);
  } else if (kind == "log") {
    Log(job, out);
  } else if (kind == "visible") {
    Visible(job, out);
  } else if (kind == "close") {
    Close(job, out);
  } else if (kind == "dialog") {
    Dialog(job, out);
  } else if (kind == "command") {
    Command(job, out);
  } else if (kind == "drag") {
    Drag(job, out);
  } else if (kind == "shot") {
    Shot(job, out);
  } else if (kind == "tab") {
    Tab(job, out);
  } else if (kind == "balloon") {
    Balloon(job, out);
  } else if (kind == "look") {
    Look(job, out);
  } else {
    ADD_FAILURE() << "unknown job '" << kind << "'";
  }
  const std::string result = Get(job, "out");
  if (!result.empty()) {
    EXPECT_TRUE(vktest::WriteFile(result, out.str())) << result;
  }
}

}  // namespace
