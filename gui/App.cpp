// Start-up, the event loop, the quit path, the crash handler and the
// single-instance hand-over on Win32.
#include "gui/App.h"

#include <commctrl.h>
#include <shellapi.h>
#include <mmsystem.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <random>

#include "core/Constant.h"
#include "core/Core.h"
#include "core/Main.h"
#include "core/Neighbours.h"
#include "core/Res.h"
#include "gui/model/WindowTables.h"
#include "core/misc.h"
#include "gui/About.h"
#include "gui/AddTorrent.h"
#include "gui/Commands.h"
#include "gui/Controls_CB.h"
#include "gui/CreateTorrent.h"
#include "gui/Dialogs.h"
#include "gui/Events.h"
#include "gui/IpFilterWindow.h"
#include "gui/LogList.h"
#include "gui/MainEvents.h"
#include "gui/OutGui.h"
#include "gui/GuiMisc.h"
#include "gui/Search.h"
#include "gui/SettingsWindow.h"
#include "gui/Update.h"
#include "gui/Views.h"
#include "gui/model/SettingsForm.h"
#include "gui/WinLayer.h"
#include "gui/Window.h"
#include "platform/msgbox.h"
#include "platform/net.h"
#include "platform/time.h"
#include "platform/win32/wide.h"
#include "tools/Tools_HashView.h"
#include "usb/UsbHid.h"

namespace vk {

namespace {

HANDLE g_instance_marker = nullptr;  // kept open for the whole run
// Indexed by the image number itself. An entry stays null until App_LoadImagePack has filled it.
std::array<HICON, ResLastImage + 1> g_images{};
// Atomic because two threads can fault at the same moment, and only the first may run the crash
// handler.
std::atomic<int> g_in_crash{0};

// Gives back the timer resolution that Main_RunProgram asked for. The exit code is 0 on each path
// through here, also after a fatal error.
[[noreturn]] void EndProcess() {
  timeEndPeriod(1);
  ExitProcess(0);
}

// Leaves without App_Shutdown, so it suits only the start-up steps that come before App_InitCore.
[[noreturn]] void FatalBox(const char* title, const char* text) {
  plat::Ui_MessageBox(title, text, plat::MB_IconError);
  EndProcess();
}

// Takes at most one event and throws it away. Clicks that arrive while a caller is pumping are
// therefore lost, not handled later.
void PumpOnce() {
  EventRec ev;
  Win_PollEvent(ev);
}

// Waits ms while the window messages keep flowing.
void PumpingSleep(uint32_t ms) {
  // 400 ms become 200 rounds of 2 ms. An odd value loses its last millisecond, and 1 does not wait
  // at all. The rounds stay near 2 ms because the timer resolution was raised at start-up.
  for (uint32_t i = 0; i < ms / 2; ++i) {
    Sleep(2);
    PumpOnce();
  }
}

std::vector<std::string> ProgramParameters() {
  std::vector<std::string> params;
  int argc = 0;
  // Splits the wide command line, so file names outside the system code page survive. Entry 0 is
  // the program itself and is skipped.
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return params;
  for (int i = 1; i < argc; ++i) params.push_back(plat::Narrow(argv[i]));
  // The array and its strings are one block, freed with a single call after the strings have been
  // copied.
  LocalFree(argv);
  return params;
}

std::string ModulePath() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // Cuts the buffer to the length returned; a failure returns 0 and so gives an empty path.
  buf.resize(n);
  return plat::Narrow(buf);
}

// Longer titles are cut at 260 characters, which is enough because the caller compares only the
// beginning. Reading the title of another process's window sends it no message, so a hung program
// does not block the search.
std::wstring WindowText(HWND hwnd, bool cls) {
  wchar_t buf[261] = {};
  int n = cls ? GetClassNameW(hwnd, buf, 261) : GetWindowTextW(hwnd, buf, 261);
  return std::wstring(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

void ShowMain() {
  HWND w = GuiState.MainWindowHandle;
  if (!w) return;
  AppState.MainWin.MainWinVisible = 1;
  // SW_SHOW would leave a minimised window minimised, so that case needs SW_RESTORE.
  ShowWindow(w, IsIconic(w) ? SW_RESTORE : SW_SHOW);
  // A plain SetForegroundWindow is refused while another program is in front.
  Controls_ForceForegroundWindow(w);
}


// The order counts: the windows go first, then the core is told to stop, and each thread gets a
// limited time to end before the network is cleaned up. Nothing runs after this; the process ends
// here.
[[noreturn]] void QuitPath() {
  if (HWND w = GuiState.MainWindowHandle) ShowWindow(w, SW_HIDE);
  HashView_Close();
  App_Shutdown();
  if (MainEnv.Tray_SetTip) MainEnv.Tray_SetTip(kTipStoppingClient);
  // The network thread polls the listen server; it is closed only once
  // that thread has ended.
  if (AppState.NetworkRunning.load() == 0) {
    // The exchange takes the handle out in one step, so the server cannot be closed a second time
    // through CoreState.
    if (plat::NetServer s = CoreState.ListenServer.exchange(0)) plat::Server_Close(s);
  }
  // Gives the threads time to notice the shutdown while window messages are still answered.
  PumpingSleep(400);
  Main_WaitThreads({CoreThread::GuiService}, 2000);
  if (HWND tab = GuiState.TabPanels.Hwnd) {
    DestroyWindow(tab);
    GuiState.TabPanels.Hwnd = nullptr;
  }
  // A thread blocked on the announce queue could not end by itself, so it is woken before the long
  // wait for the tracker thread.
  NetShared.AnnounceQueueSemaphore.Release(2);
  Main_WaitThreads({CoreThread::Tracker}, 20000);
  if (HWND w = GuiState.MainWindowHandle) {
    // Window and id together name the icon. Without the removal it would stay in the tray until
    // the mouse passes over it. It goes this late so that the "stopping" tip can be seen during
    // the waits.
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = w;
    nid.uID = kTrayIconId;
    Shell_NotifyIconW(NIM_DELETE, &nid);
  }
  Main_WaitThreads({CoreThread::PeerInfo, CoreThread::Loader}, 2000);
  // A thread that is still running is left to the end of the process; its
  // handle must not be destroyed joinable.
  if (!Main_JoinEndedThreads()) {
    for (std::thread* t : {&AppState.LoaderThreadHandle, &AppState.GuiServiceThreadHandle,
                           &AppState.TrackerThreadHandle, &AppState.PeerInfoThreadHandle,
                           &AppState.NetworkThreadHandle})
      if (t->joinable()) t->detach();
  }
  // Comes after the waits, so that threads which end in time still have a working network library.
  plat::Net_Cleanup();
  EndProcess();
}

// Declared here because App_WireEnvironments, outside the unnamed namespace, calls it before its
// definition.
void WireMainEnv();

}  // namespace

// Connects the menu commands to their windows through CommandsEnv. The hooks have to be in place
// before the first command event is dispatched.
void Gui_WireDialogs() {
  CommandsEnv.StartCreateTorrentThread = [] { Window_StartCreateTorrentThread(); };
  CommandsEnv.OpenSettings = [] { Window_OpenSettings(); };
  CommandsEnv.OpenIpFilter = [] { Window_OpenIpFilter(); };
  CommandsEnv.OpenLabelChoice = [] { Window_OpenLabelChoice(); };
  CommandsEnv.OpenSpeedLimit = [](int64_t down_kb, int64_t up_kb, int mode) {
    Window_OpenSpeedLimit(down_kb, up_kb, mode);
  };
  CommandsEnv.OpenAddPeer = [] { Window_OpenAddPeer(); };
  CommandsEnv.OpenBlockedPeers = [] { Window_OpenBlockedPeers(); };
  // A change of "Всплывающие уведомления" drops the balloons waiting.
  SettingsApplyEnv.DropWaitingBalloons = [](uint16_t) {
    OutGui_OnBalloonSettingChanged();
    return true;
  };
  Gui_WireUpdateCheck();
}

void App_WireEnvironments() {
  WireMainEnv();
  Main_WireEnvironments();
}

// Sends an event to the handler of its window number; numbers not listed are ignored. The
// add-torrent dialogs are missing here because each of them reads its events in its own loop.
int App_DispatchEvent(const EventRec& ev) {
  switch (ev.Window) {
    case kWinMain:
      // A result of 1 means that the program shall quit. QuitPath does not return, so no further
      // event is handled.
      if (Window_OnMainWindowEvent(ev) == 1) QuitPath();
      break;
    case kWinSettings: Window_OnSettingsEvent(ev); break;
    case kWinLabel: Window_OnLabelChoiceEvent(ev); break;
    case kWinAddPeer: Window_OnAddPeerEvent(ev); break;
    case kWinAbout: Window_OnAboutEvent(ev); break;
    case kWinVersionHistory: Window_OnVersionHistoryEvent(ev); break;
    case kWinDonation: Window_OnDonationEvent(ev); break;
    case kWinSpeedLimit: Window_OnSpeedLimitEvent(ev); break;
    case kWinHashView: HashView_OnEvent(ev); break;
    case kWinIpFilter: Window_OnIpFilterEvent(ev); break;
    case kWinBlockedPeers: Window_OnBlockedPeersEvent(ev); break;
    default: break;
  }
  return 0;
}

namespace {

void WireMainEnv() {
  MainEnv.SetHidden = [](const std::string& path) {
    std::wstring w = plat::Wide(path);
    // SetFileAttributesW replaces the whole set, so the present attributes are read first and the
    // hidden bit is added to them. A path that cannot be read is left alone.
    DWORD a = GetFileAttributesW(w.c_str());
    if (a != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(w.c_str(), a | FILE_ATTRIBUTE_HIDDEN);
  };
  MainEnv.InputBox = App_InputBox;
  MainEnv.ReadMainWindow = Window_ReadMainWindowLayout;
  MainEnv.PumpEvents = PumpOnce;
  MainEnv.RestoreSubclassedControls = Win_RestoreSubclassedControls;
  MainEnv.ShowMainWindow = ShowMain;
  // The result is dropped: a missing or empty file passed this way is skipped without a message.
  MainEnv.AddTorrentFile = [](const std::string& path) { Window_StartAddTorrentThread(path); };
  MainEnv.SleepMs = [](uint32_t ms) { Sleep(ms); };
  TorrentEnv.LogList_Append = LogList_Post;
  Gui_WireViews();
  Gui_WireDetailViews();
  Gui_WireMainEvents();
  Gui_WireCommands();
  Usb_WireModule();
  Tools_WireHashView();
  Gui_WireDialogs();
  CoreHooks.Tray_AddIcon = [] { return App_AddTrayIcon() ? 1 : 0; };
  MainEnv.Tray_SetTip = [](const std::string& tip) {
    // Before the main window exists there is no icon to name, so the tip is dropped.
    if (HWND w = GuiState.MainWindowHandle) Tray_SetTip(kTrayIconId, w, tip);
  };
  CoreHooks.Window_ShowMainWindow = [] {
    if (HWND w = GuiState.MainWindowHandle) ShowWindow(w, SW_SHOW);
  };
}

// The Win32 steps of App_Init, then the portable ones.
void App_Init() {
  SharedClock = plat::Time_LocalNow();
  if (!plat::Net_LoadEventFunctions()) FatalBox(kInitTitle, kMsgWs2LoadFailed);
  // The build needs Windows 7 or later, so themed drawing is always there.
  GuiState.WindowsVersion = 80;
  // A pointer, not a copy: the window code and the core work on the same record.
  GuiState.MainWin = &AppState.MainWin;
  // -1 marks a slot as unused, since 0 would be a possible index.
  for (auto& slot : AppState.IconSlots) slot = -1;
  // The result is not checked. A damaged pack shows its own message, and the start goes on with
  // null icons in place of the missing images.
  App_LoadImagePack();
  Main_CreateDataFolders(1);
  App_InitCore();
}

}  // namespace

// --- tray icon -----------------------------------------------------------------------

bool App_AddTrayIcon() {
  HWND w = GuiState.MainWindowHandle;
  if (!w) return false;
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = w;
  nid.uID = kTrayIconId;
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  nid.uCallbackMessage = kTrayCallbackMessage;
  nid.hIcon = App_PackIcon(kTrayImage);
  // The record was zeroed and one character less than the field is copied, so the tip keeps its
  // final zero even when the title is cut.
  wcsncpy(nid.szTip, plat::Wide(kTitle).c_str(), ARRAYSIZE(nid.szTip) - 1);
  if (!Shell_NotifyIconW(NIM_ADD, &nid)) return false;
  // Version 3: the long parameter of the callback is the event itself.
  nid.uVersion = NOTIFYICON_VERSION;
  // The version can be set only on an icon that already exists, so this follows NIM_ADD.
  Shell_NotifyIconW(NIM_SETVERSION, &nid);
  return true;
}

// --- image pack ------------------------------------------------------------------

HICON App_PackIcon(int image) {
  // A number out of range and an image that failed to load both give null, so callers need a
  // single test.
  return image >= ResFirstImage && image <= ResLastImage ? g_images[image] : nullptr;
}

bool App_LoadImagePack() {
  std::vector<uint8_t> block = Res_Unpack(ImagePackData, ImagePackSize);
  bool ok = !block.empty();
  if (ok) {
    ResCursor cur{std::span<const uint8_t>(block.data(), block.size()), 0};
    // The records carry no number that is looked at here: the first one is ResFirstImage and the
    // rest follow in order.
    for (int n = ResFirstImage; n <= ResLastImage; ++n) {
      std::span<const uint8_t> file;
      ResIconImage img;
      HICON icon = nullptr;
      if (Res_NextRecord(cur, file) && Res_ParseIcon(file, img))
        icon = CreateIconFromResourceEx(const_cast<PBYTE>(img.Bits.data()), static_cast<DWORD>(img.Bits.size()), TRUE,
                                        0x00030000, img.Width, img.Height, LR_DEFAULTCOLOR);
      // After one unreadable record the position of the later ones cannot be relied on, so the
      // loading stops. The images read before it stay usable.
      if (!icon) {
        ok = false;
        break;
      }
      g_images[n] = icon;
    }
  }
  if (!ok) plat::Ui_MessageBox(kInitTitle, kMsgResourceUnpackFailed, plat::MB_IconError);
  return ok;
}

// --- first-run input box ------------------------------------------------------------

namespace {

// Lives on the stack of App_InputBox; the window holds a plain pointer to it.
struct InputBoxState {
  HWND edit = nullptr;
  std::wstring answer;
  int result = -1;  // -1 open, 0 cancel, 1 OK
};

LRESULT CALLBACK InputBoxProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Null for the messages sent while the window is being created, because the pointer is stored
  // only afterwards. Hence the tests of st below.
  auto* st = reinterpret_cast<InputBoxState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_COMMAND:
      if (st && (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL)) {
        if (LOWORD(wp) == IDOK) {
          int n = GetWindowTextLengthW(st->edit);
          // One character more than the text, for the zero that GetWindowTextW writes, and then
          // cut off again: a text of 4 characters uses 5 and ends at 4.
          st->answer.assign(static_cast<size_t>(n) + 1, L'\0');
          GetWindowTextW(st->edit, st->answer.data(), n + 1);
          st->answer.resize(static_cast<size_t>(n));
        }
        st->result = LOWORD(wp) == IDOK ? 1 : 0;
        return 0;
      }
      break;
    case WM_CLOSE:
      // Only the result is set. The loop in App_InputBox sees it and destroys the window itself.
      if (st) st->result = 0;
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

// Runs a modal loop of its own on the calling thread. The answer is both the first text in the
// field and the result; it stays unchanged unless the user presses OK.
bool App_InputBox(const std::string& title, const std::string& prompt, std::string& answer) {
  static const wchar_t* kClass = L"VorlikInputBox";
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = InputBoxProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = kClass;
  // On a second call the class already exists and the registration fails, which does no harm, so
  // the result is not looked at.
  RegisterClassExW(&wc);

  const int w = 360, h = 150;
  int x = (GetSystemMetrics(SM_CXSCREEN) - w) / 2, y = (GetSystemMetrics(SM_CYSCREEN) - h) / 2;
  HWND dlg = CreateWindowExW(WS_EX_DLGMODALFRAME | WS_EX_TOPMOST, kClass, plat::Wide(title).c_str(),
                             WS_POPUP | WS_CAPTION | WS_SYSMENU, x, y, w, h, nullptr, nullptr, wc.hInstance, nullptr);
  if (!dlg) return false;
  InputBoxState st;
  SetWindowLongPtrW(dlg, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&st));
  HFONT font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  auto child = [&](const wchar_t* cls, const std::wstring& text, DWORD style, int cx, int cy, int cw, int ch, int id,
                   DWORD ex = 0) {
    HWND c = CreateWindowExW(ex, cls, text.c_str(), WS_CHILD | WS_VISIBLE | style, cx, cy, cw, ch, dlg,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), wc.hInstance, nullptr);
    SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    return c;
  };
  child(L"STATIC", plat::Wide(prompt), 0, 10, 10, 330, 20, -1);
  st.edit = child(L"EDIT", plat::Wide(answer), WS_TABSTOP | ES_AUTOHSCROLL, 10, 36, 330, 22, 100, WS_EX_CLIENTEDGE);
  child(L"BUTTON", L"OK", WS_TABSTOP | BS_DEFPUSHBUTTON, 170, 72, 80, 26, IDOK);
  child(L"BUTTON", L"Отмена", WS_TABSTOP, 260, 72, 80, 26, IDCANCEL);
  ShowWindow(dlg, SW_SHOW);
  SetForegroundWindow(dlg);
  SetFocus(st.edit);
  // Selects the whole suggested text, so that typing replaces it.
  SendMessageW(st.edit, EM_SETSEL, 0, -1);

  MSG msg;
  // The procedure sets the result while a message is being dispatched. If GetMessageW fails or
  // finds a quit message, the result stays -1 and the box counts as cancelled.
  while (st.result < 0 && GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // Provides the Tab order and turns Enter into IDOK and Esc into IDCANCEL, which the procedure
    // receives like button clicks.
    if (IsDialogMessageW(dlg, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  DestroyWindow(dlg);
  if (st.result != 1) return false;
  answer = plat::Narrow(st.answer);
  return true;
}

// --- single instance ------------------------------------------------------------------

std::string Main_GetWindowProcessPath(HWND hwnd, DWORD& process_id) {
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid == 0) return {};
  // Set as soon as the process is known, even if its path cannot be read further down.
  process_id = pid;
  // The limited right is enough for the path and is also granted for many processes that refuse
  // wider access.
  HANDLE proc = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!proc) return {};
  wchar_t buf[MAX_PATH + 1] = {};
  DWORD n = MAX_PATH;
  std::string path;
  if (QueryFullProcessImageNameW(proc, 0, buf, &n)) path = plat::Narrow(std::wstring_view(buf, n));
  CloseHandle(proc);
  return path;
}

// Finds the window of another process running this same program file. The cheap tests come first:
// title, class, process path, and only then a ping that the window has to answer.
HWND Main_FindRunningInstanceWindow(DWORD& process_id) {
  std::mt19937 rng(static_cast<uint32_t>(GetTickCount() ^ GetCurrentProcessId()));
  std::uniform_int_distribution<int> draw(0, 900);
  for (HWND w = FindWindowW(nullptr, nullptr); w; w = GetWindow(w, GW_HWNDNEXT)) {
    const std::wstring title = WindowText(w, false), cls = WindowText(w, true);
    if (title.rfind(L"Vorlik", 0) != 0 || cls.rfind(L"WindowClass_", 0) != 0) continue;
    if (Main_GetWindowProcessPath(w, process_id) != MainFolders.ProgramFile) continue;
    // Gives 20 to 920, inside the range of 0 to 1000 that App_OnInstanceMessage accepts. As the
    // number changes, a window that returns a fixed value to unknown messages does not pass.
    const LPARAM r = draw(rng) + 20;
    DWORD_PTR reply = 0;
    // A hung window is given up after 5 seconds at most, and the search goes on with the next one.
    if (SendMessageTimeoutW(w, kMsgInstance, kInstancePing, r, SMTO_ABORTIFHUNG | SMTO_BLOCK, 5000, &reply) &&
        static_cast<LRESULT>(reply) == r + kInstanceReplyOffset)
      return w;
  }
  return nullptr;
}

// Sends the text as wide characters without a final zero; the length alone marks its end. The
// receiver applies the same size limit, so a longer text is not sent at all.
bool Main_SendHandOver(HWND hwnd, const std::string& text) {
  const std::wstring w = plat::Wide(text);
  const size_t bytes = w.size() * sizeof(wchar_t);
  if (bytes > kHandOverMaxBytes) return false;
  COPYDATASTRUCT cds{};
  cds.dwData = kInstanceHandOver;
  cds.cbData = static_cast<DWORD>(bytes);
  cds.lpData = const_cast<wchar_t*>(w.data());
  DWORD_PTR reply = 0;
  // The call waits for the reply, so the local string outlives its use by the receiver. Success
  // needs both a reply in time and the agreed value.
  return SendMessageTimeoutW(hwnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_ABORTIFHUNG | SMTO_BLOCK,
                             10000, &reply) != 0 &&
         static_cast<LRESULT>(reply) == kInstanceHandOverAck;
}

int Main_CheckSingleInstance() {
  // The name comes from the program file, so copies of the program in different folders do not
  // count as the same instance.
  const std::wstring name = plat::Wide(Main_InstanceMarkerName(MainFolders.ProgramFile));
  HANDLE sem = CreateSemaphoreW(nullptr, 0, 1, name.c_str());
  // The error code has to be read right after the creation, since success with an existing name is
  // told only by it. If no semaphore could be made, the program starts as if it were the first.
  if (!sem || GetLastError() != ERROR_ALREADY_EXISTS) {
    g_instance_marker = sem;
    return 0;
  }
  // Only the first instance may keep the marker. A handle left open here would hold the name a
  // little longer.
  CloseHandle(sem);
  const std::string text = Main_BuildHandOverText(ProgramParameters());
  DWORD pid = 0;
  // The second instance ends in any case, whether or not a window was found and took the text.
  if (HWND w = Main_FindRunningInstanceWindow(pid)) Main_SendHandOver(w, text);
  return 1;
}

void Main_OpenCommandLineTorrents(const std::vector<std::string>& params) {
  ShowMain();
  Main_AddTorrentFiles(params);
}

bool App_ReadHandOver(const COPYDATASTRUCT* cds, std::string& text) {
  if (!cds || cds->dwData != kInstanceHandOver) return false;
  // Checks the size before the data is touched: within the limit, a whole number of wide
  // characters, and no null pointer with a length above 0.
  if (cds->cbData > kHandOverMaxBytes || cds->cbData % sizeof(wchar_t) != 0 || (cds->cbData && !cds->lpData))
    return false;
  std::wstring w(static_cast<const wchar_t*>(cds->lpData), cds->cbData / sizeof(wchar_t));
  // The text ends at the first zero if there is one; the data itself need not contain any.
  const size_t zero = w.find(L'\0');
  if (zero != std::wstring::npos) w.resize(zero);
  text = plat::Narrow(w);
  // The text is filled in even when the prefix is wrong, so only the result says whether it may be
  // used.
  return text.rfind(kHandOverPrefix, 0) == 0;
}

LRESULT App_OnInstanceMessage(HWND, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kMsgInstance) {
    // The other half of the ping in Main_FindRunningInstanceWindow: a value of 500 is answered
    // with 500 + kInstanceReplyOffset.
    if (wp == kInstancePing && lp >= 0 && lp <= 1000) return lp + kInstanceReplyOffset;
    return kWin_Default;
  }
  if (msg == WM_COPYDATA) {
    std::string text;
    if (!App_ReadHandOver(reinterpret_cast<const COPYDATASTRUCT*>(lp), text)) return kWin_Default;
    std::vector<std::string> paths;
    Main_ParseHandOverText(text, paths);
    ShowMain();
    // The sending process is still waiting for the answer, for at most 10 seconds, so this should
    // only start the adding and not wait for its end.
    Main_AddTorrentFiles(paths);
    return kInstanceHandOverAck;
  }
  return kWin_Default;
}

LRESULT App_MainWindowCallback(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kMsgInstance || msg == WM_COPYDATA) {
    LRESULT r = App_OnInstanceMessage(hwnd, msg, wp, lp);
    // kWin_Default means that the message was not one of ours; it then goes on to
    // Controls_MainWindowCallback like any other.
    if (r != kWin_Default) return r;
  } else if (msg == kTrayCallbackMessage && wp == kTrayIconId) {
    switch (LOWORD(lp)) {
      case WM_RBUTTONUP:
        if (HMENU menu = Win_Menu(kMenuTray)) {
          POINT pt{};
          GetCursorPos(&pt);
          // Without the foreground a tray menu would not close when the user clicks somewhere
          // else.
          SetForegroundWindow(hwnd);
          TrackPopupMenu(menu, TPM_LEFTALIGN | TPM_RIGHTBUTTON, pt.x, pt.y, 0, hwnd, nullptr);
        }
        return 0;
      case NIN_BALLOONSHOW:
        AppState.BalloonShown = 1;
        return 0;
      case NIN_BALLOONHIDE:
      case NIN_BALLOONTIMEOUT:
      case NIN_BALLOONUSERCLICK:
        // However the balloon ends, by time, by a click or by being hidden, both marks are cleared
        // together.
        AppState.BalloonShown = 0;
        AppState.BalloonPending = 0;
        return 0;
      default:
        break;  // clicks become events of the loop
    }
  } else if (msg == kMsgLogLines) {
    LogList_Drain();
    return 0;
  } else if (msg == kMsgTorrentRows) {
    OutGui_DrainRowQueue();
    return 0;
  } else if (msg == WM_QUERYENDSESSION) {
    // The shutdown already runs at the question, before TRUE lets the session end, because little
    // time may be left afterwards.
    ShowWindow(hwnd, SW_HIDE);
    App_Shutdown();
    return TRUE;
  }
  return Controls_MainWindowCallback(hwnd, msg, wp, lp);
}

// --- crash handler --------------------------------------------------------------------

std::string App_FaultDescription(const EXCEPTION_RECORD& rec) {
  const char* name = nullptr;
  switch (rec.ExceptionCode) {
    case EXCEPTION_ACCESS_VIOLATION: name = "Access violation"; break;
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: name = "Array bounds exceeded"; break;
    case EXCEPTION_DATATYPE_MISALIGNMENT: name = "Datatype misalignment"; break;
    case EXCEPTION_FLT_DIVIDE_BY_ZERO: name = "Floating-point division by zero"; break;
    case EXCEPTION_INT_DIVIDE_BY_ZERO: name = "Integer division by zero"; break;
    case EXCEPTION_ILLEGAL_INSTRUCTION: name = "Illegal instruction"; break;
    case EXCEPTION_IN_PAGE_ERROR: name = "In-page error"; break;
    case EXCEPTION_PRIV_INSTRUCTION: name = "Privileged instruction"; break;
    case EXCEPTION_STACK_OVERFLOW: name = "Stack overflow"; break;
    default: name = "Exception"; break;
  }
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s (0x%08lX) at 0x%p", name, static_cast<unsigned long>(rec.ExceptionCode),
                rec.ExceptionAddress);
  std::string text = buf;
  // For an access violation the first parameter tells the kind of access and the second the
  // address. A write to address 0x10 adds ", writing 0x" and the address; any value other than 1
  // is shown as reading.
  if (rec.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && rec.NumberParameters >= 2) {
    std::snprintf(buf, sizeof buf, ", %s 0x%p", rec.ExceptionInformation[0] == 1 ? "writing" : "reading",
                  reinterpret_cast<void*>(rec.ExceptionInformation[1]));
    text += buf;
  }
  return text;
}

// Runs on the thread that faulted. The first caller sets g_in_crash and never clears it, so a
// fault during the message or the shutdown does not start a second report.
LONG WINAPI Main_HandleRuntimeError(EXCEPTION_POINTERS* info) {
  // A fault inside this handler ends the process at once.
  if (g_in_crash.exchange(1) != 0) ExitProcess(0);
  const std::string description = info && info->ExceptionRecord ? App_FaultDescription(*info->ExceptionRecord) : "";
  // Only the faulting thread's own mark says where it happened.
  std::string module = FaultSite.Module ? FaultSite.Module : "";
  // Leaves only the file name: "core/Main.cpp" becomes "Main.cpp".
  if (const size_t cut = module.find_last_of("/\\"); cut != std::string::npos) module.erase(0, cut + 1);
  // The message comes before the shutdown, so the user has seen the report even if the shutdown
  // faults as well.
  plat::Ui_MessageBox(Main_CrashTitle(), Main_CrashText(FaultSite.Line, module, description), plat::MB_IconError);
  App_Shutdown();
  EndProcess();
}

// --- the process ------------------------------------------------------------------------

void Main_RunProgram() {
  timeBeginPeriod(1);
  SetUnhandledExceptionFilter(Main_HandleRuntimeError);
  // The single-instance check compares the program file found here, so this has to come first.
  MainFolders = Main_FoldersOf(ModulePath());

  // Done before the network, the folders and the windows are touched, so a second start leaves
  // nothing behind except its hand-over.
  if (Main_CheckSingleInstance()) EndProcess();
  if (!plat::Net_Init()) FatalBox(kTitle, kMsgNetInitFailed);
  SetCurrentDirectoryW(plat::Wide(MainFolders.ProgramFolder).c_str());

  // The hooks are set before App_Init, because the steps of the start-up may already call through
  // them.
  App_WireEnvironments();
  Window_CreatePopupMenus();
  App_Init();
  // Needs both the menus created above and the settings as App_Init left them.
  if (HMENU m = Win_Menu(kMenuPeers))
    CheckMenuItem(m, kCmdDomainName, MF_BYCOMMAND | (AppState.MainWin.DomainsName ? MF_CHECKED : MF_UNCHECKED));

  Window_OpenMainWindow();
  // Set only once the window exists. Pings and hand-overs from another instance are answered from
  // here on.
  Win_SetCallback(kWinMain, &App_MainWindowCallback);
  Torrent_StartCore();
  Window_InitSearch();

  const std::vector<std::string> params = ProgramParameters();
  // Comes after Torrent_StartCore, so files named on the command line meet a running core.
  if (!params.empty()) Main_OpenCommandLineTorrents(params);

  // The loop has no exit of its own. The program leaves through QuitPath, called from
  // App_DispatchEvent, or through the crash handler.
  for (;;) {
    EventRec ev;
    if (Win_WaitEvent(ev) == Ev_None) continue;
    App_DispatchEvent(ev);
  }
}

}  // namespace vk
