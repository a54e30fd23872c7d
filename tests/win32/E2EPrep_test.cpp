// The Windows half of the end-to-end runs of tests/interop/e2e_*.py: the
// driver names a job file in VORLIK_E2E_JOB and this test does that job.
//   prep  puts a torrent in place beside a copied vorlik.exe as a run of the
//         program leaves it (the stored .torrent copy and "TorrentInfo.dat",
//         written by Torrent_Add), with a "Setting.dat" that fixes the port;
//   log   writes the texts of the running program's log and torrent lists;
//   close does "log", then sends WM_CLOSE to the main window and waits for
//         the process to end.
// Without the variable it skips itself.
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>

#include "core/Settings.h"
#include "core/Torrent.h"
#include "core/TorrentFiles.h"
#include "core/TorrentInfo.h"
#include "core/TorrentTrackers.h"
#include "core/WindowTables.h"
#include "platform/file.h"
#include "platform/win32/wide.h"
#include "tests/test_util.h"

namespace {

using Job = std::map<std::string, std::string>;

// key=value lines; "\r" is dropped.
Job ReadJob(const std::string& path) {
  Job job;
  std::string text;
  if (!vktest::ReadFile(path, text)) return job;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find('=');
    if (eq != std::string::npos) job[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return job;
}

std::string Get(const Job& job, const std::string& key, const std::string& def = "") {
  auto it = job.find(key);
  return it == job.end() ? def : it->second;
}

std::string FolderOf(const std::string& path) {
  const size_t cut = path.find_last_of('\\');
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

std::vector<int> IndexList(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(std::atoi(item.c_str()));
  return out;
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
    vk::Settings.BalloonTray = 0;
  }
  ASSERT_NE(vk::Settings.Port, 0);
  ASSERT_EQ(vk::Settings_Save(), 1);

  // The torrent, as the add dialog hands it over: each file ticked unless
  // its index is in "skip".
  std::vector<uint8_t> raw;
  vk::TorrentMetaRec meta;
  ASSERT_EQ(vk::TorrentFiles_LoadTorrentFile(Get(job, "torrent"), meta, &raw), 1) << int(meta.Error);
  const std::vector<int> skip = IndexList(Get(job, "skip"));
  int64_t wanted = 0;
  int index = 0;
  for (vk::MetaFileRec& f : meta.Files) {
    const bool skipped = std::find(skip.begin(), skip.end(), index) != skip.end();
    f.Want = skipped ? 3 : 1;
    if (!skipped) wanted += f.Length;
    ++index;
  }
  uint8_t lock_failed = 0;
  ASSERT_EQ(vk::Torrent_Add(Get(job, "save"), "", 0, 1, wanted, meta, "Vorlik 1.4.4 x64", raw.data(),
                            static_cast<int32_t>(raw.size()), lock_failed),
            1);
  EXPECT_EQ(lock_failed, 0);
  {
    std::lock_guard<vk::Mutex> lock(vk::TorrentListMutex);
    vk::TorrentRec* t = vk::Torrents.Find(meta.InfoHashHex);
    ASSERT_NE(t, nullptr);
    out << "info_hash=" << t->Meta.InfoHashHex << "\n";
    out << "torrent_file=" << t->FilesInfo.TorrentFileName << "\n";
    out << "state=" << int(t->State) << "\n";
    out << "save_path=" << t->FilesInfo.SavePath << "\n";
    out << "wanted_pieces=" << t->FilesInfo.WantedPieces << "\n";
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

struct Found {
  HWND window = nullptr;
  DWORD pid = 0;
};

std::wstring Lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(towlower(c));
  return s;
}

// The main window of the program started from exe (other copies may run).
Found FindMainWindow(const std::string& exe) {
  struct Ctx {
    std::wstring exe;
    Found found;
  } ctx{Lower(plat::Wide(exe)), {}};
  EnumWindows(
      [](HWND w, LPARAM lp) -> BOOL {
        auto* c = reinterpret_cast<Ctx*>(lp);
        wchar_t cls[64] = {}, title[64] = {};
        GetClassNameW(w, cls, 64);
        GetWindowTextW(w, title, 64);
        if (std::wstring(cls) != L"WindowClass_2" || std::wstring(title) != L"Vorlik 1.4.4 x64") return TRUE;
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (!h) return TRUE;
        wchar_t image[MAX_PATH * 2] = {};
        DWORD n = MAX_PATH * 2;
        const bool same = QueryFullProcessImageNameW(h, 0, image, &n) && Lower(image) == c->exe;
        CloseHandle(h);
        if (!same) return TRUE;
        c->found = {w, pid};
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&ctx));
  return ctx.found;
}

HWND ChildById(HWND parent, int id) {
  struct Ctx {
    int id;
    HWND found;
  } ctx{id, nullptr};
  EnumChildWindows(
      parent,
      [](HWND w, LPARAM lp) -> BOOL {
        auto* c = reinterpret_cast<Ctx*>(lp);
        wchar_t cls[64] = {};
        GetClassNameW(w, cls, 64);
        if (GetDlgCtrlID(w) == c->id && std::wstring(cls) == WC_LISTVIEWW) {
          c->found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&ctx));
  return ctx.found;
}

// Every row of a list view in another process, its columns joined by " | ".
std::vector<std::string> ListTexts(HWND list, DWORD pid, int columns) {
  std::vector<std::string> rows;
  HANDLE h = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
  if (!h) return rows;
  constexpr int kChars = 2048;
  const SIZE_T bytes = sizeof(LVITEMW) + 16 + kChars * sizeof(wchar_t);
  auto* remote = static_cast<uint8_t*>(VirtualAllocEx(h, nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (remote) {
    auto* remote_text = reinterpret_cast<wchar_t*>(remote + ((sizeof(LVITEMW) + 15) & ~size_t(15)));
    DWORD_PTR count = 0;
    SendMessageTimeoutW(list, LVM_GETITEMCOUNT, 0, 0, SMTO_ABORTIFHUNG, 2000, &count);
    for (DWORD_PTR row = 0; row < count && row < 5000; ++row) {
      std::string line;
      for (int col = 0; col < columns; ++col) {
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        item.iSubItem = col;
        item.pszText = remote_text;
        item.cchTextMax = kChars;
        const wchar_t zero = 0;
        WriteProcessMemory(h, remote_text, &zero, sizeof zero, nullptr);
        if (!WriteProcessMemory(h, remote, &item, sizeof item, nullptr)) break;
        DWORD_PTR n = 0;
        if (!SendMessageTimeoutW(list, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(remote), SMTO_ABORTIFHUNG,
                                 2000, &n))
          break;
        std::wstring text(std::min<DWORD_PTR>(n, kChars - 1), L'\0');
        if (!text.empty()) ReadProcessMemory(h, remote_text, text.data(), text.size() * sizeof(wchar_t), nullptr);
        if (col) line += " | ";
        line += plat::Narrow(text);
      }
      rows.push_back(line);
    }
    VirtualFreeEx(h, remote, 0, MEM_RELEASE);
  }
  CloseHandle(h);
  return rows;
}

void DumpLists(const Found& f, std::ostringstream& out) {
  const struct {
    int id;
    int columns;
    const char* key;
  } lists[] = {{vk::kCtlTorrentList, 14, "torrent"}, {vk::kCtlLogList, 1, "log"}};
  for (const auto& l : lists) {
    HWND list = ChildById(f.window, l.id);
    const std::vector<std::string> rows = list ? ListTexts(list, f.pid, l.columns) : std::vector<std::string>{};
    out << l.key << "_rows=" << (list ? static_cast<long long>(rows.size()) : -1) << "\n";
    for (const std::string& row : rows) out << l.key << "=" << row << "\n";
  }
}

Found WaitForWindow(const std::string& exe, int ms) {
  Found f;
  for (int waited = 0; !f.window && waited <= ms; waited += 100) {
    f = FindMainWindow(exe);
    if (!f.window) Sleep(100);
  }
  return f;
}

void Log(const Job& job, std::ostringstream& out) {
  const Found f = WaitForWindow(Get(job, "exe"), std::atoi(Get(job, "wait_ms", "20000").c_str()));
  ASSERT_NE(f.window, nullptr) << "no main window of " << Get(job, "exe");
  DumpLists(f, out);
}

void Close(const Job& job, std::ostringstream& out) {
  const int wait_ms = std::atoi(Get(job, "wait_ms", "30000").c_str());
  const Found f = WaitForWindow(Get(job, "exe"), wait_ms);
  ASSERT_NE(f.window, nullptr) << "no main window of " << Get(job, "exe");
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
  } else if (kind == "close") {
    Close(job, out);
  } else {
    ADD_FAILURE() << "unknown job '" << kind << "'";
  }
  const std::string result = Get(job, "out");
  if (!result.empty()) {
    EXPECT_TRUE(vktest::WriteFile(result, out.str())) << result;
  }
}

}  // namespace
