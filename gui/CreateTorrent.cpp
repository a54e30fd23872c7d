/*
 * Lets the user pick a file or folder and turns it into a torrent file, in a window with a thread
 * and an event loop of its own. Window_StartCreateTorrentThread wakes one kept thread, which opens
 * the window, takes its events until it closes and then waits for the next request. A click on the
 * create button copies the controls into a job for a worker; after that a timer reads the shared
 * progress and looks for the worker's end. The open flag is raised by the starter and lowered by
 * the window's thread once the window is gone, so requests in between are refused.
 */
#include "gui/CreateTorrent.h"

#include <commctrl.h>
#include <objbase.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/Constant.h"
#include "core/Core.h"
#include "core/TorrentFiles.h"
#include "gui/DialogControls.h"
#include "gui/Requesters.h"
#include "gui/WinLayer.h"
#include "gui/Window.h"
#include "gui/model/CreateTorrent.h"
#include "gui/model/WindowTables.h"
#include "platform/file.h"
#include "platform/msgbox.h"
#include "platform/thread.h"
#include "platform/win32/wide.h"

namespace vk {

CreateTorrentWinEnvRec CreateTorrentWinEnv;

namespace {

// The numbers left out here (68, 73, 76, 77, 79, 81, 83) belong to labels and the group box, which
// Open makes and no later code addresses.
enum : int {
  kOptFile = 69,
  kOptFolder = 70,
  kSource = 71,
  kChooseSource = 72,
  kOutput = 74,
  kChooseOutput = 75,
  kTrackers = 78,
  kSeeds = 80,
  kComment = 82,
  kPrivate = 84,
  kPieceSize = 85,
  kProgressBar = 86,
  kCreate = 87,
  kCurrentFile = 88,
};
constexpr unsigned kSecondButtonDefault = 0x100;  // MB_DEFBUTTON2
constexpr int kIconImage = 11;                     // toolbar button 3's

// Atomic because the window's thread writes it without the mutex that the starter holds.
std::atomic<bool> g_open{false};

// State of one opening, made anew each time the thread procedure runs. CreateTorrent_FillJob is
// handed the address of Progress, so the record must stay in place while a worker runs; OnClose
// lets the loop end only when none does.
struct WindowRec {
  HWND Hwnd = nullptr;
  CreateProgress Progress;
  CreateTorrentRun Run;
  // True while the poll timer is set, so that StopTimer can be called at any time, also twice.
  bool Timer = false;
};


void SetProgress(int percent) {
  if (HWND h = Win_Control(kProgressBar)) SendMessageW(h, PBM_SETPOS, static_cast<WPARAM>(percent), 0);
}

// pattern is zeroed first, so it stays 0 for a file to read or a folder and is set only where a
// file to write is asked for or by the replacing function. ChooseOutput takes 0 as no choice.
std::string Request(HWND owner, int kind, const std::string& start, int& pattern) {
  pattern = 0;
  if (CreateTorrentWinEnv.Requester) return CreateTorrentWinEnv.Requester(kind, start, pattern);
  switch (kind) {
    case 0: return Gui_OpenFileRequester(owner, kCreateSourcePattern, start);
    case 1: return Gui_FolderRequester(owner, kCreateFolderPrompt, start);
    default: return Gui_SaveFileRequester(owner, kCreateOutputPattern, start, pattern);
  }
}

// A remembered folder that has been deleted meanwhile becomes "", so no requester is started in a
// path that is gone.
std::string ExistingFolder(const std::string& folder) { return plat::Path_IsDir(folder) ? folder : std::string(); }

// --- the window ------------------------------------------------------------------

LRESULT TimerCallback(HWND, UINT msg, WPARAM wp, LPARAM) {
  // The tick is queued and not dealt with here: OnTimer may put up a message box, and this way it
  // does so from RunLoop and not from inside the window procedure.
  if (msg == WM_TIMER && wp == kCreateTimerId) {
    EventRec ev;
    ev.Kind = Ev_Message;
    ev.Window = kWinCreateTorrent;
    ev.Message = WM_TIMER;
    ev.WParam = wp;
    Win_PushEvent(ev);
    return 0;
  }
  return kWin_Default;
}

// The window stays invisible until its controls are made and filled. A false return cleans nothing
// up; the thread procedure closes the window by its number in either case.
bool Open(WindowRec& w) {
  w.Hwnd = Win_OpenWindow(kWinCreateTorrent, 0, 0, 384, 394, kCreateWindowTitle,
                          WinF_Invisible | WinF_Caption | WinF_SystemMenu | WinF_CenterParent,
                          GuiState.MainWindowHandle);
  if (!w.Hwnd) return false;
  // Dlg_Make puts controls into the current gadget list, so this has to come before the first of
  // them.
  Win_UseGadgetList(w.Hwnd);
  Dlg_Make(68, L"Static", "Путь к файлам:", SS_LEFT, 10, 12, 200, 15);
  Dlg_Make(kOptFile, L"Button", "Файл", WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON, 220, 8, 65, 15);
  Dlg_Make(kOptFolder, L"Button", "Папка", WS_TABSTOP | BS_AUTORADIOBUTTON, 295, 8, 75, 15);
  Dlg_Make(kSource, L"Edit", "", WS_TABSTOP | WS_GROUP | ES_AUTOHSCROLL | ES_READONLY, 10, 28, 335, 20, WS_EX_CLIENTEDGE);
  Dlg_Make(kChooseSource, L"Button", "...", WS_TABSTOP | BS_PUSHBUTTON, 350, 28, 30, 20);
  Dlg_Make(73, L"Static", "Торрент файл:", SS_LEFT, 10, 56, 335, 15);
  Dlg_Make(kOutput, L"Edit", "", WS_TABSTOP | ES_AUTOHSCROLL | ES_READONLY, 10, 72, 335, 20, WS_EX_CLIENTEDGE);
  Dlg_Make(kChooseOutput, L"Button", "...", WS_TABSTOP | BS_PUSHBUTTON, 350, 72, 30, 20);
  Dlg_Make(76, L"Button", "Свойства торрента", BS_GROUPBOX, 15, 102, 355, 245);
  Dlg_Make(77, L"Static", "Трекеры:", SS_LEFT, 25, 120, 335, 15);
  Dlg_Make(kTrackers, L"Edit", "", WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN, 25, 136, 335,
       74, WS_EX_CLIENTEDGE);
  Dlg_Make(79, L"Static", "Веб сиды:", SS_LEFT, 25, 218, 335, 15);
  Dlg_Make(kSeeds, L"Edit", "", WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN, 25, 234, 335, 36,
       WS_EX_CLIENTEDGE);
  Dlg_Make(81, L"Static", "Комментарий:", SS_LEFT, 25, 275, 330, 15);
  Dlg_Make(kComment, L"Edit", "", WS_TABSTOP | ES_AUTOHSCROLL, 25, 290, 335, 20, WS_EX_CLIENTEDGE);
  Dlg_Make(83, L"Static", "Размер частей:", SS_RIGHT, 165, 324, 110, 15);
  Dlg_Make(kPrivate, L"Button", "Частный торрент", WS_TABSTOP | BS_AUTOCHECKBOX, 25, 324, 120, 15);
  HWND sizes = Dlg_Make(kPieceSize, L"ComboBox", "", WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, 280, 318, 80, 300);
  Dlg_Make(kProgressBar, PROGRESS_CLASSW, "", PBS_SMOOTH, 15, 370, 265, 15);
  Dlg_Make(kCreate, L"Button", "Создать", WS_TABSTOP | BS_PUSHBUTTON, 295, 360, 75, 25);
  Dlg_Make(kCurrentFile, L"Static", "", SS_LEFTNOWORDWRAP, 15, 354, 265, 15);
  if (!sizes || !Win_Control(kCreate)) return false;
  // SendMessageW returns after the combo box has taken its copy, so the temporary wide string
  // lives long enough.
  for (const char* item : CreateTorrent_PieceSizeItems())
    SendMessageW(sizes, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(plat::Wide(item).c_str()));
  // With an entry chosen from the start, and a list that allows no free text, CB_GETCURSEL in
  // StartRun gives an index from 0 up.
  SendMessageW(sizes, CB_SETCURSEL, 0, 0);
  SendMessageW(Win_Control(kProgressBar), PBM_SETRANGE32, 0, 100);
  Dlg_SetChecked(kOptFile, true);
  if (HICON icon = Gui_PackIcon(kIconImage)) SendMessageW(w.Hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  Win_SetCallback(kWinCreateTorrent, &TimerCallback);
  SetFocus(Win_Control(kOptFile));
  // Clears the hidden state of focus rectangles and access keys, so the focus set just above can
  // be seen before a key is pressed.
  SendMessageW(w.Hwnd, WM_UPDATEUISTATE, MAKEWPARAM(UIS_CLEAR, UISF_HIDEFOCUS | UISF_HIDEACCEL), 0);
  ShowWindow(w.Hwnd, SW_SHOW);
  SetForegroundWindow(w.Hwnd);
  return true;
}

// The edit field and the remembered folder change only after a valid choice; a cancelled request
// leaves both alone. For a file, the folder that holds it is remembered, and the next request of
// either kind starts there.
void ChooseSource(WindowRec& w) {
  std::string& dir_path = AppState.MainWin.TorrentDirPath;
  int pattern = 0;
  if (Dlg_Checked(kOptFolder)) {
    const std::string folder = Request(w.Hwnd, 1, ExistingFolder(dir_path), pattern);
    if (folder.empty() || !plat::Path_IsDir(folder)) return;
    Win_SetControlText(kSource, folder);
    dir_path = folder;
    return;
  }
  const std::string file = Request(w.Hwnd, 0, ExistingFolder(dir_path), pattern);
  // An empty file cannot be a torrent's source; it is passed over quietly.
  if (file.empty() || !plat::Path_IsFile(file) || plat::File_GetSize(file) < 1) return;
  Win_SetControlText(kSource, file);
  const std::string folder = Path_FolderPart(file);
  if (plat::Path_IsDir(folder)) dir_path = folder;
}

// TorrentFilePath holds a folder: the one of the last output file chosen, where the next request
// starts. The pattern number goes into the file name together with the typed name, so a result
// without a pattern is dropped like a cancelled one.
void ChooseOutput(WindowRec& w) {
  std::string& file_path = AppState.MainWin.TorrentFilePath;
  int pattern = 0;
  const std::string name = Request(w.Hwnd, 2, ExistingFolder(file_path), pattern);
  if (name.empty() || pattern <= 0) return;
  const std::string file = CreateTorrent_OutputName(name, pattern);
  Win_SetControlText(kOutput, file);
  const std::string folder = Path_FolderPart(file);
  if (plat::Path_IsDir(folder)) file_path = folder;
}

// The controls are read once, on the window's own thread, before the worker starts. What the user
// types later does not reach the running job.
void StartRun(WindowRec& w) {
  SetProgress(0);
  CreateTorrentInputs in;
  in.Source = Win_GetControlText(kSource);
  in.Output = Win_GetControlText(kOutput);
  in.IsFolder = Dlg_Checked(kOptFolder) ? 1 : 0;
  in.Trackers = Win_GetControlText(kTrackers);
  in.WebSeeds = Win_GetControlText(kSeeds);
  in.Comment = Win_GetControlText(kComment);
  in.PieceItem = static_cast<int>(SendMessageW(Win_Control(kPieceSize), CB_GETCURSEL, 0, 0));
  in.Private = Dlg_Checked(kPrivate) ? 1 : 0;
  // Inputs that give no job end here, with neither worker nor timer started.
  if (!CreateTorrent_FillJob(in, w.Run.Job, &w.Progress)) return;
  w.Run.Worker = CreateTorrentWinEnv.Worker;
  if (!w.Run.Start()) {
    plat::Ui_MessageBox(kCreateBoxTitle, kMsgCreateNoThread, plat::MB_IconWarning);
    return;
  }
  // Set only after the worker has started; its ticks lead to OnTimer, where an ended run is
  // collected.
  w.Timer = SetTimer(w.Hwnd, kCreateTimerId, kCreateTimerMs, nullptr) != 0;
}

void ShowProgress(WindowRec& w) {
  std::string file;
  float percent = 0;
  w.Progress.Read(file, percent);
  Win_SetControlText(kCurrentFile, file);
  // Rounds to the nearest whole percent: 49.4 shows as 49, 49.5 as 50.
  SetProgress(static_cast<int>(std::lround(percent)));
}

void StopTimer(WindowRec& w) {
  if (w.Timer) KillTimer(w.Hwnd, kCreateTimerId);
  w.Timer = false;
}

void OnTimer(WindowRec& w) {
  if (w.Run.Running() && w.Run.Ended()) {
    // The timer goes first, because a message box keeps dispatching messages while it is open and
    // further ticks would pile up as events behind it.
    StopTimer(w);
    w.Run.Collect();
    const CreateTorrentJobRec& job = w.Run.Job;
    // The job is read after Collect, when the worker is done with it. Done 1 with Error 0 is a
    // success and a positive Error gets its own text; another pair, such as Done 0 with Error 0,
    // ends without a message.
    if (job.Done == 1 && job.Error == 0)
      plat::Ui_MessageBox(kCreateBoxTitle, kMsgCreateDone, plat::MB_IconInfo);
    else if (job.Error > 0)
      TorrentFiles_ShowCreateError(job.Error, job.ErrorDetail, kTitle);
  }
  ShowProgress(w);
}

// The close box; true when the window is to close.
bool OnClose(WindowRec& w) {
  // With no run there is nothing to ask. Otherwise RunLoop stands still while the question is up,
  // and a No leaves run and timer as they were.
  if (!w.Run.Running()) return true;
  if (plat::Ui_MessageBox(kCreateBoxTitle, kMsgCreateAbortQuestion,
                          plat::MB_YesNo | plat::MB_IconQuestion | kSecondButtonDefault) != plat::MBR_Yes)
    return false;
  StopTimer(w);
  // The worker stops at its next piece; meanwhile the window keeps drawing.
  w.Run.Abort([] {
    // The event fetched here is thrown away, so further clicks, also on the close box, have no
    // effect while the run winds down.
    EventRec ev;
    Win_WaitEvent(ev, 100);
  });
  Win_SetControlText(kCurrentFile, "");
  SetProgress(0);
  plat::Ui_MessageBox(kCreateBoxTitle, kMsgCreateAborted, plat::MB_IconWarning);
  // An aborted run leaves the window open with its fields filled; closing it takes another click
  // on the close box.
  return false;
}

// The arrow keys switch the source kind like a click.
void OnKey(const EventRec& ev) {
  // Right on the file button gives to the value 70, Left on the folder button gives 69; with
  // another key or control it stays -1 and nothing changes.
  if (ev.Message != WM_KEYDOWN) return;
  int to = -1;
  if (ev.WParam == VK_RIGHT && ev.Hwnd == Win_Control(kOptFile)) to = kOptFolder;
  if (ev.WParam == VK_LEFT && ev.Hwnd == Win_Control(kOptFolder)) to = kOptFile;
  if (to < 0) return;
  // BM_SETCHECK changes just the button it is sent to, so both buttons of the pair have to be set.
  Dlg_SetChecked(kOptFile, to == kOptFile);
  Dlg_SetChecked(kOptFolder, to == kOptFolder);
  SetFocus(Win_Control(to));
  // The old source is of the other kind, a file where a folder is now wanted or the reverse, so it
  // must be chosen again.
  Win_SetControlText(kSource, "");
}

void RunLoop(WindowRec& w) {
  for (;;) {
    EventRec ev;
    if (Win_WaitEvent(ev) == Ev_None || ev.Window != kWinCreateTorrent) continue;
    if (ev.Kind == Ev_CloseWindow) {
      if (OnClose(w)) return;
      continue;
    }
    // Messages are let through during a run too, since the timer's ticks are among them.
    if (ev.Kind == Ev_Message) {
      if (ev.Message == WM_TIMER && ev.WParam == kCreateTimerId) OnTimer(w);
      else OnKey(ev);
      continue;
    }
    // Control events wait while a worker runs.
    if (ev.Kind != Ev_Gadget || ev.Type != EvT_LeftClick || w.Run.Running()) continue;
    // Reached only with no run active, so StartRun cannot put a second worker on a job in use.
    switch (ev.Control) {
      case kOptFile:
      case kOptFolder: Win_SetControlText(kSource, ""); break;
      case kChooseSource: ChooseSource(w); break;
      case kChooseOutput: ChooseOutput(w); break;
      case kCreate: StartRun(w); break;
      default: break;
    }
  }
}

// The window's thread is kept for the next opening: system code run on it
// (the requesters) may leave thread-local state that must not be torn down.
struct ThreadRec {
  std::mutex M;
  std::condition_variable Wake;
  bool Started = false;
  // A wait can end without a notification; the thread goes by this flag, so such a wake-up opens
  // no window.
  bool Requested = false;
};

ThreadRec& Thread() {
  static ThreadRec* t = new ThreadRec;  // outlives the static destructors at exit
  return *t;
}

void ThreadLoop() {
  ThreadRec& t = Thread();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(t.M);
      t.Wake.wait(lock, [&] { return t.Requested; });
      // Taken back under the lock, which is then released before the window runs. Held longer, it
      // would block Window_StartCreateTorrentThread for as long as the window is open.
      t.Requested = false;
    }
    Window_CreateTorrentDialogThread(nullptr);
  }
}

}  // namespace

int Window_CreateTorrentDialogThread(void*) {
  plat::Thread_SetCurrentPriority(plat::ThreadPriority::BelowNormal);
  // Already true when the starter asked for the window; this covers a direct call.
  g_open = true;
  // The shell's requesters need a single-threaded apartment on the thread that shows them.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  {
    auto w = std::make_unique<WindowRec>();
    if (Open(*w)) {
      RunLoop(*w);
    } else {
      plat::Ui_MessageBox(kTitle, kMsgWindowCreateFailed, plat::MB_IconWarning);
    }
    // Runs after a failed Open too. KillTimer needs the window's handle, so it comes before the
    // window is closed.
    StopTimer(*w);
    Win_CloseWindow(kWinCreateTorrent);
    // The same thread serves the next opening, which should not meet events left over from this
    // one.
    Win_DiscardEvents();
    Win_UseGadgetList(nullptr);
  }
  g_open = false;
  // Only a successful CoInitializeEx is balanced; S_FALSE, for a thread already initialised,
  // counts as success and needs this call as well.
  if (SUCCEEDED(com)) CoUninitialize();
  return 0;
}

bool Window_CreateTorrentOpen() { return g_open.load(); }

bool Window_StartCreateTorrentThread() {
  ThreadRec& t = Thread();
  // The lock covers both the test and the setting of the flag: of two callers at the same time one
  // gets true, the other finds the window open.
  std::lock_guard<std::mutex> lock(t.M);
  if (g_open.load()) return false;
  if (!t.Started) {
    // std::thread throws when no thread can be had. The open flag is still false at that point, so
    // a later call can try again.
    try {
      std::thread(&ThreadLoop).detach();
    } catch (...) {
      return false;
    }
    t.Started = true;
  }
  // Open from now until the thread has closed the window.
  g_open = true;
  // The thread may not be waiting yet, being new or still on its way back from the last window.
  // The flag keeps the request until it looks, where a notification alone would be lost.
  t.Requested = true;
  t.Wake.notify_one();
  return true;
}

}  // namespace vk
