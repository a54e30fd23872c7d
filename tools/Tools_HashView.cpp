/*
 * Builds the Hash View window and turns its events into runs of the hashing pipeline. A run begins
 * in HashView_StartRun, which checks the path and the choice, opens the file and hands it to
 * HashViewRun. While the run works, the timer draws its progress; when it ends, its last thread
 * posts a message that RunEnded answers by joining the threads and showing the results.
 * HashViewState links these steps: a non-empty Run means a run is under way, and its number tells
 * a current end notice from a stale one. Stopping or closing waits for the threads before the
 * controls are put back.
 */
#include "tools/Tools_HashView.h"

#include <commctrl.h>
#include <shellapi.h>

#include <vector>

#include "gui/Commands.h"
#include "gui/model/WindowTables.h"
#include "platform/file.h"
#include "platform/msgbox.h"
#include "platform/win32/wide.h"

namespace vk {

HashViewEnvRec HashViewEnv;
HashViewStateRec HashViewState;

namespace {

// The check boxes and the result fields follow the order of the algorithm index, so the code
// reaches them by adding that index: index 2 is box 185, field 188, kAlgoNames[2] and
// HashViewEnabled[2]. A new algorithm needs a free id in both ranges.
enum : int {
  kCtlPath = 179,
  kCtlChoose = 180,
  kCtlRun = 181,
  kCtlResults = 182,
  kCtlCheckFirst = 183,  // 183 CRC32, 184 MD5, 185 SHA1
  kCtlFieldFirst = 186,  // 186 CRC32, 187 MD5, 188 SHA1
  kCtlProgress = 189,
  kCtlStatus = 190,
};

const char* const kAlgoNames[kHashAlgoCount] = {"CRC32", "MD5", "SHA1"};
const char kTextRun[] = "Рассчитать";
const char kTextStop[] = "Остановить....";

HashViewStateRec& S() { return HashViewState; }
// Numbers runs across openings of the window, so that a late notice never
// names a newer run.
uint32_t g_run_serial = 0;

HWND Window() { return Win_WindowHwnd(kWinHashView); }

void Box(const std::string& text, unsigned flags) { plat::Ui_MessageBox(kHashViewTitle, text, flags); }

// An opener set in HashViewEnv must fill in size itself; otherwise the size is taken from the file
// once it is open. On null, size keeps the caller's value.
std::unique_ptr<HashViewSource> OpenFile(const std::string& path, int64_t& size, uint32_t& error) {
  if (HashViewEnv.OpenSource) return HashViewEnv.OpenSource(path, size, error);
  auto f = std::make_unique<HashViewFileSource>();
  if (!f->Open(path, error)) return nullptr;
  size = f->Size();
  return f;
}

void ClearFields() {
  for (int i = 0; i < kHashAlgoCount; ++i) Win_SetControlText(kCtlFieldFirst + i, "");
}

// Stop() joins the threads, so this blocks until they have ended. It leaves the controls alone,
// which is why callers go on to HashView_FinishRun. The end notice may still arrive afterwards;
// RunEnded drops it, as Run is then empty or belongs to a later number.
void StopRun() {
  if (std::shared_ptr<HashViewRun> run = std::move(S().Run)) run->Stop();
  S().Run.reset();
}

// The last thread of the run has ended (or is about to): join, then show.
void RunEnded(uint32_t number) {
  // This second reference keeps the run alive after the state lets go of it, since the outcome and
  // the results are read further down.
  std::shared_ptr<HashViewRun> run = S().Run;
  if (!run || number != S().RunNumber) return;  // a run stopped before its notice came
  // The digest threads store their results without a lock, so they may be read only after this
  // join.
  run->Join();
  S().Run.reset();
  HashView_FinishRun();
  const HashViewOutcome outcome = run->Outcome();
  // A cancelled run shows nothing. The boxes cannot be clicked during a run, so HashViewEnabled
  // still matches the digests that were asked for.
  if (outcome == HashViewOutcome::Done) {
    for (int i = 0; i < kHashAlgoCount; ++i)
      if (S().HashViewEnabled[static_cast<size_t>(i)]) Win_SetControlText(kCtlFieldFirst + i, run->Result(i));
  } else if (outcome == HashViewOutcome::Failed) {
    Box(kMsgHashViewFailed, plat::MB_IconError);
  }
}

void ChooseFile() {
  FileRequestRec req;
  req.Pattern = "Все файлы|*.*";
  // Owned by the main window, the requester handed the front to it when it
  // closed, and the main window covered Hash View, which has no taskbar button.
  req.Owner = Window();
  std::vector<std::string> paths;
  // A cancelled request leaves the path as it was, and only the first of several files is taken.
  if (Gui_RequestFiles(req, paths) && !paths.empty()) Win_SetControlText(kCtlPath, paths[0]);
}

// BS_AUTOCHECKBOX has already toggled the box when the click arrives, so its new state is read
// back rather than flipped here. An unchecked algorithm also has its result field greyed.
void CheckChanged(int control) {
  const int i = control - kCtlCheckFirst;
  HWND box = Win_Control(control);
  const bool on = box && SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED;
  S().HashViewEnabled[static_cast<size_t>(i)] = on ? 1 : 0;
  if (HWND field = Win_Control(kCtlFieldFirst + i)) EnableWindow(field, on);
}

}  // namespace

// Only one such window exists at a time: a second call restores and fronts the open one, keeping
// its path, results and any run.
void HashView_Open(HWND parent) {
  if (HWND w = Window()) {
    if (IsIconic(w)) ShowWindow(w, SW_RESTORE);
    SetForegroundWindow(w);
    SetActiveWindow(w);
    return;
  }
  // The fresh state has all three algorithms enabled, which must agree with the BM_SETCHECK sent
  // to each box below.
  S() = HashViewStateRec{};
  HWND w = Win_OpenWindow(kWinHashView, 0, 0, 400, 200, kHashViewTitle,
                          WinF_Invisible | WinF_Caption | WinF_SystemMenu | WinF_CenterParent, parent);
  if (!w) return;
  // New controls go to the window chosen here. The previous choice is put back at the end, so that
  // the caller's own control calls are not redirected.
  const HWND old = Win_UseGadgetList(w);
  Win_CreateControl(-1, L"STATIC", "Путь к файлу (файл можно перетащить мышкой в это окно):", WS_VISIBLE, 10, 8, 380,
                    16);
  Win_CreateControl(kCtlPath, L"EDIT", "", WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, 10, 24, 338, 20,
                    WS_EX_CLIENTEDGE);
  Win_CreateControl(kCtlChoose, L"BUTTON", "....", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 358, 24, 30, 20);
  Win_CreateControl(kCtlRun, L"BUTTON", kTextRun, WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 150, 50, 100, 28);
  // The boxes and fields sit in a container so that one EnableWindow call blocks them all during a
  // run. Positions inside count from its corner: row 1 has its box at y 42 and its field at y 38.
  if (HWND box = Win_CreateContainer(kCtlResults, 10, 82, 390, 94)) {
    Win_UseGadgetList(box);
    Win_CreateControl(-1, L"BUTTON", "Результат", WS_VISIBLE | BS_GROUPBOX, 0, 0, 380, 90);
    for (int i = 0; i < kHashAlgoCount; ++i) {
      HWND c = Win_CreateControl(kCtlCheckFirst + i, L"BUTTON", kAlgoNames[i],
                                 WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, 20, 18 + 24 * i, 58, 16);
      if (c) SendMessageW(c, BM_SETCHECK, BST_CHECKED, 0);
      Win_CreateControl(kCtlFieldFirst + i, L"EDIT", "", WS_VISIBLE | WS_TABSTOP | ES_READONLY | ES_AUTOHSCROLL, 80,
                        14 + 24 * i, 280, 20, WS_EX_CLIENTEDGE);
    }
    Win_UseGadgetList(w);
  }
  // Created without WS_VISIBLE: the bar appears only for files large enough to get a timer. Its
  // range matches the 0 to 100 of HashView_ProgressPercent.
  if (HWND bar = Win_CreateControl(kCtlProgress, PROGRESS_CLASSW, "", PBS_SMOOTH, 10, 180, 290, 14))
    SendMessageW(bar, PBM_SETRANGE32, 0, 100);
  Win_CreateControl(kCtlStatus, L"STATIC", "", WS_VISIBLE | SS_LEFTNOWORDWRAP, 304, 180, 90, 16);
  Win_UseGadgetList(old);
  DragAcceptFiles(w, TRUE);
  if (HWND b = Win_Control(kCtlChoose)) SetFocus(b);
  // Clears the flags that hide focus rectangles and accelerator underlines, so that the focus set
  // above is visible even when the window was opened with the mouse.
  SendMessageW(w, WM_UPDATEUISTATE, MAKEWPARAM(UIS_CLEAR, UISF_HIDEFOCUS | UISF_HIDEACCEL), 0);
  ShowWindow(w, SW_SHOW);
}

void HashView_OnEvent(const EventRec& ev) {
  switch (ev.Kind) {
    case Ev_Gadget:
      if (ev.Type != EvT_LeftClick) break;
      if (ev.Control == kCtlChoose) {
        ChooseFile();
      } else if (ev.Control == kCtlRun) {
        // One button both starts and stops; the presence of a run decides which, not the caption.
        if (S().Run) {
          StopRun();
          HashView_FinishRun();
          ClearFields();
        } else {
          HashView_StartRun();
        }
      } else if (ev.Control >= kCtlCheckFirst && ev.Control < kCtlCheckFirst + kHashAlgoCount) {
        CheckChanged(ev.Control);
      }
      break;
    // Of several dropped files the first is kept: "a.bin\nb.bin" gives "a.bin". Without a newline
    // find() returns npos and the whole text is used. A drop during a run changes only the field,
    // as the path is read when a run starts.
    case Ev_DropFiles: Win_SetControlText(kCtlPath, ev.Text.substr(0, ev.Text.find('\n'))); break;
    case Ev_CloseWindow: HashView_Close(); break;
    case Ev_Message:
      if (ev.Message == kMsgHashViewEnded) RunEnded(static_cast<uint32_t>(ev.WParam));
      break;
    default: break;
  }
}

// The checks come before any change to the window, so a refused start keeps the earlier results on
// show.
void HashView_StartRun() {
  const std::string path = Win_GetControlText(kCtlPath);
  if (!plat::Path_IsFile(path)) {
    Box(kMsgHashViewNoFile + path, plat::MB_IconWarning);
    return;
  }
  HashViewStateRec& s = S();
  HashViewRunOptions options;
  bool any = false;
  for (int i = 0; i < kHashAlgoCount; ++i) {
    options.Enabled[static_cast<size_t>(i)] = s.HashViewEnabled[static_cast<size_t>(i)] != 0;
    any = any || options.Enabled[static_cast<size_t>(i)];
  }
  if (!any) {
    Box(kMsgHashViewNothingChosen, plat::MB_IconQuestion);
    return;
  }
  int64_t size = 0;
  uint32_t error = 0;
  std::unique_ptr<HashViewSource> file = OpenFile(path, size, error);
  if (!file) {
    HashView_FinishRun();
    Box(kMsgHashViewAccess + path, plat::MB_IconWarning);
    return;
  }
  HWND w = Window();
  if (HWND bar = Win_Control(kCtlProgress)) SendMessageW(bar, PBM_SETPOS, 0, 0);
  s.HashViewTicks = 0;
  s.HashViewLastProcessed = 0;
  ClearFields();
  // The number must be stored before Start, because a short run can end, and post its notice,
  // before Start returns.
  const uint32_t number = s.RunNumber = ++g_run_serial;
  options.MakeDigest = HashViewEnv.MakeDigest;
  // Called on a thread of the run, so it touches no state and only posts. The message waits until
  // the main thread is back in its message loop, by which time Run and the controls below are set.
  options.OnEnded = [w, number] { PostMessageW(w, kMsgHashViewEnded, number, 0); };
  s.Run = HashViewRun::Start(std::move(file), size, std::move(options));
  // Start has already stopped and joined the threads that did begin. If one of them posted an end
  // notice, RunEnded ignores it because Run is empty.
  if (s.Run->Outcome() == HashViewOutcome::NotStarted) {
    s.Run.reset();
    HashView_FinishRun();
    return;
  }
  // Smaller files get neither timer nor bar; for them the changed button caption is the sign of a
  // run.
  if (size > kHashViewProgressAbove) {
    SetTimer(w, kHashViewTimer, kHashViewTimerMs, HashView_TimerProc);
    if (HWND bar = Win_Control(kCtlProgress)) ShowWindow(bar, SW_SHOW);
  }
  if (HWND box = Win_Control(kCtlResults)) EnableWindow(box, FALSE);
  Win_SetControlText(kCtlRun, kTextStop);
}

// Also called when no run had begun, as after a failed open; KillTimer then just finds no timer.
void HashView_FinishRun() {
  if (HWND w = Window()) KillTimer(w, kHashViewTimer);
  if (HWND bar = Win_Control(kCtlProgress)) ShowWindow(bar, SW_HIDE);
  if (HWND box = Win_Control(kCtlResults)) EnableWindow(box, TRUE);
  Win_SetControlText(kCtlRun, kTextRun);
  Win_SetControlText(kCtlStatus, "");
}

// The order matters: the threads end first, the controls are reset while they still exist, then
// the window goes, and last the state is cleared for the next opening.
void HashView_Close() {
  HWND w = Window();
  if (!w) return;
  StopRun();
  ShowWindow(w, SW_HIDE);
  HashView_FinishRun();
  Win_CloseWindow(kWinHashView);
  S() = HashViewStateRec{};
}

void CALLBACK HashView_TimerProc(HWND, UINT, UINT_PTR, DWORD) {
  HashViewStateRec& s = S();
  // KillTimer does not remove a WM_TIMER already in the queue, so a late tick can find the run
  // gone.
  if (!s.Run) return;
  const int64_t processed = s.Run->Processed();
  if (HWND bar = Win_Control(kCtlProgress))
    SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(HashView_ProgressPercent(processed, s.Run->FileSize())), 0);
  ++s.HashViewTicks;
  Win_SetControlText(kCtlStatus, HashView_StatusText(s.HashViewTicks, processed, s.HashViewLastProcessed));
  // Kept for the next tick, whose speed is the difference between the two counts.
  s.HashViewLastProcessed = processed;
}

void Tools_WireHashView() { CommandsEnv.HashView_Open = HashView_Open; }

}  // namespace vk
