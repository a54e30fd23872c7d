// The Windows half of tests/interop/e2e_pieces.py: a job file (named in
// VORLIK_E2E_JOB) names the running program and what to do:
//   files  selects torrent row "row", clicks the files tab, selects the
//          file rows "files" (a comma list), right-clicks the first of them
//          so that the files menu opens, closes the menu and gives its item
//          "cmd" as the menu does; then writes the files page's rows.
// Without the variable it skips itself.
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "tests/win32/e2e_util.h"

namespace {
using namespace vke2e;

HWND DescendantById(HWND root, int id, const wchar_t* cls) {
  struct Ctx {
    int id;
    const wchar_t* cls;
    HWND found;
  } ctx{id, cls, nullptr};
  EnumChildWindows(
      root,
      [](HWND w, LPARAM lp) -> BOOL {
        auto* c = reinterpret_cast<Ctx*>(lp);
        wchar_t name[64] = {};
        GetClassNameW(w, name, 64);
        if (GetDlgCtrlID(w) != c->id || std::wstring(name) != c->cls) return TRUE;
        c->found = w;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&ctx));
  return ctx.found;
}

bool Wait(int ms, const std::function<bool()>& cond) {
  for (int waited = 0; waited <= ms; waited += 50) {
    if (cond()) return true;
    Sleep(50);
  }
  return cond();
}

void Files(const Job& job, std::ostringstream& out) {
  const int wait_ms = std::atoi(Get(job, "wait_ms", "20000").c_str());
  const Found f = WaitForWindow(Get(job, "exe"), wait_ms);
  ASSERT_NE(f.window, nullptr) << NoMainWindow(Get(job, "exe"));
  Remote mem(f.pid);
  ASSERT_TRUE(mem.ok());
  if (!IsWindowVisible(f.window)) ShowWindow(f.window, SW_SHOW);
  SetWindowPos(f.window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  HWND torrents = ChildById(f.window, vk::kCtlTorrentList);
  ASSERT_NE(torrents, nullptr);
  const int row = std::atoi(Get(job, "row", "0").c_str());
  ASSERT_TRUE(Wait(wait_ms, [&] { return RowCount(torrents) > row; })) << "no torrent row " << row;
  SelectRow(torrents, mem, row);
  Sleep(300);  // the selection reaches the main loop

  HWND tab = DescendantById(f.window, vk::kCtlTabs, WC_TABCONTROLW);
  ASSERT_NE(tab, nullptr);
  if (Send(tab, TCM_GETCURSEL, 0, 0) != 3) {
    RECT rc{};
    ASSERT_TRUE(mem.Put(rc));
    ASSERT_TRUE(Send(tab, TCM_GETITEMRECT, 3, mem.at()));
    ASSERT_TRUE(mem.Get(rc));
    const LPARAM at = MAKELPARAM((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2);
    PostMessageW(tab, WM_LBUTTONDOWN, MK_LBUTTON, at);
    PostMessageW(tab, WM_LBUTTONUP, 0, at);
  }
  HWND list = ChildById(f.window, vk::kCtlFileList);
  ASSERT_NE(list, nullptr);
  const std::vector<int> files = IndexList(Get(job, "files"));
  ASSERT_FALSE(files.empty());
  const int last = *std::max_element(files.begin(), files.end());
  ASSERT_TRUE(Wait(wait_ms, [&] { return IsWindowVisible(list) && RowCount(list) > last; }))
      << "the files page shows " << RowCount(list) << " rows";

  SelectRow(list, mem, files.front());
  for (size_t k = 1; k < files.size(); ++k) {
    LVITEMW item{};
    item.stateMask = LVIS_SELECTED;
    item.state = LVIS_SELECTED;
    ASSERT_TRUE(mem.Put(item));
    Send(list, LVM_SETITEMSTATE, static_cast<WPARAM>(files[k]), mem.at());
  }
  Sleep(200);
  RECT rc{};
  rc.left = LVIR_BOUNDS;
  ASSERT_TRUE(mem.Put(rc));
  ASSERT_TRUE(Send(list, LVM_GETITEMRECT, static_cast<WPARAM>(files.front()), mem.at()));
  ASSERT_TRUE(mem.Get(rc));
  const LPARAM at = MAKELPARAM((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2);
  // The menu opens at the cursor; the cursor goes where a user's would be.
  POINT screen{(rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2};
  ClientToScreen(list, &screen);
  SetCursorPos(screen.x, screen.y);
  PostMessageW(list, WM_RBUTTONDOWN, MK_RBUTTON, at);
  PostMessageW(list, WM_RBUTTONUP, 0, at);
  HWND menu = WaitForTopLevel(f.pid, "#32768", "", wait_ms);
  out << "menu=" << (menu ? 1 : 0) << "\n";
  ASSERT_NE(menu, nullptr) << "the files menu did not open";
  // The menu took the selection when it opened; the item is then given as
  // the menu gives it, once the menu is gone.
  PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
  PostMessageW(menu, WM_KEYUP, VK_ESCAPE, 0xC0010001);
  ASSERT_TRUE(Wait(wait_ms, [&] { return !IsWindow(menu) || !IsWindowVisible(menu); })) << "the menu stays open";
  ASSERT_TRUE(PostMessageW(f.window, WM_COMMAND, static_cast<WPARAM>(std::atoi(Get(job, "cmd").c_str())), 0));
  Sleep(1500);  // the page's next refresh
  for (const std::string& r : ListTexts(list, f.pid, 8, "\t")) out << "file=" << r << "\n";
  DumpLists(f, out);
}

TEST(Interop, E2EPieces) {
  const char* job_path = std::getenv("VORLIK_E2E_JOB");
  if (!job_path || !*job_path) {
    GTEST_SKIP() << "run by tests/interop/e2e_pieces.py";
  }
  const Job job = ReadJob(vktest::HostPath(job_path));
  const std::string kind = Get(job, "job");
  std::ostringstream out;
  if (kind == "files") {
    Files(job, out);
  } else {
    ADD_FAILURE() << "unknown job '" << kind << "'";
  }
  const std::string result = Get(job, "out");
  if (!result.empty()) {
    EXPECT_TRUE(vktest::WriteFile(result, out.str())) << result;
  }
}

}  // namespace
