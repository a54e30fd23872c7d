// The command branch of main window 2. Every handler runs on the main
// thread, holds a lock only inside the core operation it calls, and writes
// the controls after that lock is gone.
#include "gui/Commands.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>

#include <algorithm>
#include <mutex>

#include "gui/model/Commands.h"
#include "core/Constant.h"
#include "core/Core.h"
#include "core/Neighbours.h"
#include "gui/model/Search.h"
#include "core/Torrent.h"
#include "core/TorrentActions.h"
#include "core/TorrentInfo.h"
#include "gui/model/TorrentMenu.h"
#include "gui/model/TorrentSelected.h"
#include "gui/model/WindowTables.h"
#include "core/misc.h"
#include "gui/About.h"
#include "gui/AddTorrent.h"
#include "gui/App.h"
#include "gui/Events.h"
#include "gui/GuiMisc.h"
#include "gui/MainEvents.h"
#include "gui/OutGui.h"
#include "gui/PopupMenu.h"
#include "gui/Search.h"
#include "gui/Window.h"
#include "peer/BlockPeer.h"
#include "platform/file.h"
#include "platform/msgbox.h"
#include "platform/win32/wide.h"

namespace vk {

// Carries out the menu commands of the main window and opens the popup menus of its lists. An
// event enters at Window_OnMainWindowEvent; a menu event goes on to the switch on command numbers,
// which calls a local handler, a core operation or a hook. CommandState links two steps: opening a
// popup stores the row, the selected file rows or the peer address there, and the command chosen
// afterwards reads them, so the menu has to open first. Gui_WireCommands gives the portable side
// its way back to these controls.
CommandStateRec CommandState;
// Hooks that may be empty. Those for the file requester, the input box, the shell and adding a
// torrent fall back to a built-in way; a command whose other hook is empty opens nothing.
CommandsEnvRec CommandsEnv;

namespace {

// Three ranges are used by arithmetic and must stay unbroken: bans 88 to 94, file priorities 99 to
// 102, and labels up to 77. A new command must not take a number inside them, as the switch would
// catch it before the range test in its default branch.
enum : int {
  kCmdIpFilter = 6,
  kCmdReloadIpFilter = 7,
  kCmdHashView = 8,
  kCmdVersionHistory = 10,
  kCmdDonation = 11,
  kCmdSite = 12,
  kCmdUpdateCheck = 13,
  kCmdForce = 14,
  kCmdOpenFolder = 21,
  kCmdDeleteWithFiles = 22,
  kCmdReannounce = 23,
  kCmdSpeedLimit = 24,
  kCmdNewLabel = 25,
  kCmdRemoveLabel = 26,
  kCmdLastLabel = 77,
  kCmdShowHide = 81,
  kCmdPauseAll = 82,
  kCmdGlobalLimits = 83,
  kCmdAddPeer = 87,
  kCmdBanFirst = 88,
  kCmdBanLast = 94,
  kCmdBannedPeers = 95,
  kCmdOpenFile = 97,
  kCmdOpenFileFolder = 98,
  kCmdPriorityLow = 99,
  kCmdPriorityHigh = 101,
  kCmdNotLoaded = 102,
  kCmdUsbRow = 103,
  kCmdCopyLog = 104,
  kCmdSaveLog = 105,
  kCmdClearLog = 106,
};

// Can be null, so callers test it before use.
MainWinState* MainWin() { return GuiState.MainWin; }

// Read as the torrent operations read it.
int32_t CurrentTorrentRow() { return TorrentEnv.SelectedTorrentRow ? TorrentEnv.SelectedTorrentRow() : -1; }

// A control that does not exist counts as an empty list.
int ListRowCount(int control) {
  HWND l = Win_Control(control);
  return l ? static_cast<int>(SendMessageW(l, LVM_GETITEMCOUNT, 0, 0)) : 0;
}

int64_t CurrentRow(int control) { return Window_ListCurrentRow(Win_Control(control)); }

std::string ListCellText(int control, int64_t row, int column) {
  return Window_ListCellText(Win_Control(control), row, column);
}

// The menu opens at the mouse pointer, in screen coordinates, wherever the list's current row is.
void ShowMenu(int number) {
  POINT pt{};
  GetCursorPos(&pt);
  Window_ShowPopupMenu(Win_Menu(number), pt.x, pt.y);
}

void EnableItem(HMENU menu, int id, bool on) {
  EnableMenuItem(menu, static_cast<UINT>(id), MF_BYCOMMAND | (on ? MF_ENABLED : MF_GRAYED));
}

void CheckItem(HMENU menu, int id, bool on) {
  CheckMenuItem(menu, static_cast<UINT>(id), MF_BYCOMMAND | (on ? MF_CHECKED : MF_UNCHECKED));
}

bool IsItemChecked(HMENU menu, int id) {
  return (GetMenuState(menu, static_cast<UINT>(id), MF_BYCOMMAND) & MF_CHECKED) != 0;
}

// A minimised window is restored first, because bringing it to the foreground does not open it
// again.
void ActivateWindow(HWND w) {
  if (IsIconic(w)) ShowWindow(w, SW_RESTORE);
  SetForegroundWindow(w);
  SetActiveWindow(w);
}

// --- the system's requesters ---------------------------------------------------

bool SystemFileRequester(const FileRequestRec& req, std::vector<std::string>& paths) {
  std::wstring filter = plat::Wide(req.Pattern);
  // The pattern separates its parts by a bar, while the dialog wants a zero after each part and
  // one more at the end: "Logs|*.log" becomes Logs, zero, *.log, zero, zero.
  std::replace(filter.begin(), filter.end(), L'|', L'\0');
  filter.push_back(L'\0');
  filter.push_back(L'\0');
  // The dialog takes the buffer's content as the initial file name, so it must start with a zero.
  // The size leaves room for many names, since a multiple selection returns all of them in this
  // one buffer.
  std::wstring buffer(65536, L'\0');
  std::wstring folder = plat::Wide(req.StartPath), title = plat::Wide(req.Title);
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = req.Owner ? req.Owner : GuiState.MainWindowHandle;
  ofn.lpstrFilter = filter.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = buffer.data();
  ofn.nMaxFile = static_cast<DWORD>(buffer.size());
  ofn.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
  ofn.lpstrTitle = title.empty() ? nullptr : title.c_str();
  // A request for a new file drops the must-exist flag so that a fresh name can be typed; its
  // folder still has to exist.
  ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR |
              (req.Multiple ? OFN_ALLOWMULTISELECT : 0u) | (req.NewFile ? 0u : OFN_FILEMUSTEXIST);
  // Cancelling and a dialog error both end here, with no paths added.
  if (!GetOpenFileNameW(&ofn)) return false;
  // Several files: the folder, then each name, zero after each, two at the end.
  std::vector<std::wstring> parts;
  for (const wchar_t* p = buffer.c_str(); *p; p += wcslen(p) + 1) parts.emplace_back(p);
  if (parts.empty()) return false;
  // A single choice comes back as one full path and not as folder and name.
  if (parts.size() == 1) {
    paths.push_back(plat::Narrow(parts[0]));
  } else {
    std::wstring dir = parts[0];
    if (dir.back() != L'\\') dir.push_back(L'\\');
    for (size_t i = 1; i < parts.size(); ++i) paths.push_back(plat::Narrow(dir + parts[i]));
  }
  return true;
}

// Cleared first because the system requester appends; after a cancel the caller does not find
// paths from an earlier request.
bool RequestFiles(const FileRequestRec& req, std::vector<std::string>& paths) {
  paths.clear();
  return CommandsEnv.FileRequester ? CommandsEnv.FileRequester(req, paths) : SystemFileRequester(req, paths);
}

bool AskText(const std::string& title, const std::string& prompt, std::string& answer) {
  return CommandsEnv.InputBox ? CommandsEnv.InputBox(title, prompt, answer) : App_InputBox(title, prompt, answer);
}

// --- commands -------------------------------------------------------------------------

void AddTorrentsFromFiles() {
  FileRequestRec req;
  req.StartPath = MainWin() ? MainWin()->TorrentFilePath : std::string();
  req.Pattern = kTorrentFilePattern;
  req.Multiple = true;
  std::vector<std::string> paths;
  if (!RequestFiles(req, paths) || paths.empty()) return;
  // The folder of the first file is where the next request starts, but it is remembered only if it
  // exists as a directory.
  const std::string folder = Path_FolderPart(paths.front());
  if (!folder.empty() && plat::Path_IsDir(folder) && MainWin()) MainWin()->TorrentFilePath = folder;
  for (const std::string& path : Commands_FilesToAdd(paths)) Gui_StartAddTorrent(path);
}

void OpenTorrentFolder() {
  const int32_t row = CurrentTorrentRow();
  // The row comes through a hook, so it is checked against the list's present length before it is
  // used.
  if (row < 0 || row >= ListRowCount(kCtlTorrentList)) return;
  const std::string folder = Torrent_SaveFolderOfRow(row);
  // No known folder ends the command silently; a folder that is known but gone from the disk gets
  // the message below.
  if (folder.empty()) return;
  if (plat::Path_IsDir(folder)) Gui_ShellOpen(folder);
  else plat::Ui_MessageBox(kTitle, kMsgFolderNotFound + folder, plat::MB_IconWarning);
}

// Works on the torrents selected at this moment. An empty label removes the present one, which is
// how command 26 uses it.
void SetLabelOfSelected(const std::string& label) {
  std::list<LabelTargetRec> targets;
  OutGui_CollectSelectedHashesAndLabels(targets);
  OutGui_SetLabelForTorrents(targets, label);
}

void TogglePauseAll() {
  HMENU tray = Win_Menu(kMenuTray);
  if (!tray) return;
  // The tick in the tray menu is the state that gets flipped, and CommandState.PauseAll follows
  // it. Setting the flag elsewhere without the tick would make the next toggle go the wrong way.
  // Without a tray menu nothing changes.
  const bool on = !IsItemChecked(tray, kCmdPauseAll);
  CheckItem(tray, kCmdPauseAll, on);
  CommandState.PauseAll = on ? 1 : 0;
  OutGui_RefreshAllRows();
}

void OpenGlobalSpeedLimit() {
  // Limits are kept in bytes and shown in units of 1024, rounded down: 1536 gives 1. A negative
  // limit is shown as 0.
  const int64_t down = std::max<int32_t>(GlobalDownLimit.load(), 0) / 1024;
  const int64_t up = std::max<int32_t>(GlobalUpLimit.load(), 0) / 1024;
  if (CommandsEnv.OpenSpeedLimit) CommandsEnv.OpenSpeedLimit(down, up, 1);
}

void RunTrackerCommand(int command) {
  std::string answer;
  // Only adding needs text; for the other two commands the answer stays empty. The tracker row is
  // the one OpenTrackersMenu stored.
  if (command == kCmdAddTracker) AskText(kTitle, kTrackerPrompt, answer);
  if (Torrent_RunTrackerCommand(command, CurrentTorrentRow(), CommandState.SelectedRow.Row, answer) ==
      kTrackerCmdAdding)
    plat::Ui_MessageBox(kTitle, kMsgNotWhileAdding, plat::MB_IconWarning);
}

void AddPeer() {
  // Cleared before the target is looked up, so a refusal leaves no key from an earlier torrent
  // behind.
  CommandState.AddPeerTorrentKey.clear();
  std::string key;
  const uint8_t r = Torrent_AddPeerTarget(CurrentTorrentRow(), key);
  if (r == kAddPeerRefused) {
    plat::Ui_MessageBox(kAddPeerTitle, kMsgAddPeerRefused, plat::MB_IconWarning);
    return;
  }
  if (r != kAddPeerTarget || key.empty()) return;
  // Stored before the hook runs, so the dialog it opens can read which torrent the peer is for.
  CommandState.AddPeerTorrentKey = key;
  if (CommandsEnv.OpenAddPeer) CommandsEnv.OpenAddPeer();
}

void ToggleDomainNames() {
  HMENU peers = Win_Menu(kMenuPeers);
  if (!peers) return;
  // The menu's tick is flipped and MainWin's DomainsName set to match, so the two stay in step as
  // long as both change here.
  const bool on = !IsItemChecked(peers, kCmdDomainName);
  if (MainWin()) MainWin()->DomainsName = on ? 1 : 0;
  CheckItem(peers, kCmdDomainName, on);
}

// --- popup menus of the lists ---------------------------------------------------------

void OpenTrackersMenu() {
  if (CurrentTorrentRow() < 0) return;
  // The row is kept in CommandState for RunTrackerCommand. With no current row it is -1, which
  // greys update and delete below but leaves adding possible.
  Window_GetSelectedRow(kCtlTrackerList, CommandState.SelectedRow, nullptr, kNoLock);
  HMENU menu = Win_Menu(kMenuTrackers);
  if (!menu) return;
  // Rows 0 and 1 are "DHT" and "Обмен пирами", not tiers.
  const bool tier = CommandState.SelectedRow.Row >= kTrackerListFirstTier;
  EnableItem(menu, kCmdUpdateTracker, tier);
  EnableItem(menu, kCmdDeleteTracker, tier);
  EnableItem(menu, kCmdAddTracker, true);
  ShowMenu(kMenuTrackers);
}

void OpenPeersMenu() {
  CommandState.AddPeerTorrentKey.clear();
  // Without a torrent the menu still opens, with adding and all the ban items greyed.
  const bool torrent = CurrentTorrentRow() >= 0;
  if (HMENU menu = Win_Menu(kMenuPeers)) {
    EnableItem(menu, kCmdAddPeer, torrent);
    for (int id = kCmdBanFirst; id <= kCmdBanLast; ++id) EnableItem(menu, id, torrent);
  }
  // Zero stands for no peer and is set before the row is read, so a menu opened beside the rows
  // cannot ban the peer of an earlier one.
  CommandState.PeerMenuAddress = 0;
  const int64_t row = CurrentRow(kCtlPeerList);
  if (torrent && row >= 0) {
    LVITEMW item{};
    // Each row's item parameter carries the peer's address as 32 bits, so the ban does not depend
    // on the text shown in the cell.
    item.mask = LVIF_PARAM;
    item.iItem = static_cast<int>(row);
    if (SendMessageW(Win_Control(kCtlPeerList), LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item)))
      CommandState.PeerMenuAddress = static_cast<int32_t>(item.lParam);
  }
  ShowMenu(kMenuPeers);
}

void OpenFilesMenu() {
  SelectedRowRec& sel = CommandState.SelectedRow;
  // Every selected row is collected here for the priority command; starting at -1, each search
  // returns the next selected row after the last one found.
  sel.Rows.clear();
  if (HWND l = Win_Control(kCtlFileList))
    for (int i = -1; (i = static_cast<int>(SendMessageW(l, LVM_GETNEXTITEM, i, LVNI_SELECTED))) >= 0;)
      sel.Rows.push_back(i);
  // Stays -1 when there is no torrent or file row, or when the mutex is not free within 800 ms.
  // The menu then opens with no priority ticked.
  int mark = -1;
  const int32_t torrent = CurrentTorrentRow();
  // FilesTabMutex is let go inside Window_GetSelectedRow, before the torrent list is locked.
  if (torrent >= 0 && Window_GetSelectedRow(kCtlFileList, sel, &FilesTabMutex, 800) == 1 && sel.Row >= 0)
    mark = Torrent_FilePriorityItem(torrent, sel.Row);
  HMENU menu = Win_Menu(kMenuFiles);
  if (!menu) return;
  // Setting all three items clears the old tick as well: for a mark of 100 only item 100 is
  // ticked, and for 102 none is.
  for (int id = kCmdPriorityLow; id <= kCmdPriorityHigh; ++id) CheckItem(menu, id, id == mark);
  // Item 102 serves both directions, so its text changes with the file's state: the load text,
  // shown as the default item, for a skipped file, and the skip text otherwise.
  const bool skipped = mark == kCmdNotLoaded;
  std::wstring text = plat::Wide(skipped ? kFileMenuLoad : kFileMenuSkip);
  MENUITEMINFOW mi{};
  mi.cbSize = sizeof mi;
  mi.fMask = MIIM_STRING;
  mi.dwTypeData = text.data();
  SetMenuItemInfoW(menu, kCmdNotLoaded, FALSE, &mi);
  // An item of -1 takes the default mark away again; otherwise it would remain from the last file
  // that was skipped.
  SetMenuDefaultItem(menu, skipped ? static_cast<UINT>(kCmdNotLoaded) : static_cast<UINT>(-1), FALSE);
  ShowMenu(kMenuFiles);
}

void OpenLogMenu() {
  // The log commands act on a row, so the menu stays closed when the list is empty or has no
  // current row.
  if (ListRowCount(kCtlLogList) > 0 && CurrentRow(kCtlLogList) >= 0) ShowMenu(kMenuLog);
}

}  // namespace

// Lets other windows share the same requester, including its replacement through CommandsEnv.
bool Gui_RequestFiles(const FileRequestRec& request, std::vector<std::string>& paths) {
  return RequestFiles(request, paths);
}

// --- public -------------------------------------------------------------------------------

bool Gui_StartAddTorrent(const std::string& path) {
  return CommandsEnv.StartAddTorrent ? CommandsEnv.StartAddTorrent(path) : Window_StartAddTorrentThread(path);
}

void Gui_ShellOpen(const std::string& target) {
  if (target.empty()) return;
  if (CommandsEnv.ShellOpen) {
    CommandsEnv.ShellOpen(target);
    return;
  }
  ShellExecuteW(nullptr, L"open", plat::Wide(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

int Window_GetSelectedRow(int control, SelectedRowRec& rec, Mutex* mutex, uint16_t timeout_ms) {
  // Reset before the lock is tried, so that a timeout does not leave the row of an earlier call in
  // the record.
  rec.Row = -1;
  rec.Text.clear();
  const bool lock = mutex && static_cast<int16_t>(timeout_ms) != 0;
  if (lock && !Sync_TryLockMutexTimeout(*mutex, timeout_ms)) return 0;
  rec.Row = CurrentRow(control);
  if (rec.Row >= 0) rec.Text = ListCellText(control, rec.Row, 0);
  if (lock) mutex->unlock();
  return 1;
}

// Returns 0 on every path, whether a file was written or not; failure to open it is told to the
// user by the message box.
int Window_SaveLogToFile(int control) {
  const int count = ListRowCount(control);
  if (count <= 0) return 0;
  FileRequestRec req;
  req.Pattern = kLogFilePattern;
  req.NewFile = true;
  std::vector<std::string> paths;
  if (!RequestFiles(req, paths) || paths.empty() || paths.front().empty()) return 0;
  std::vector<std::string> rows;
  rows.reserve(static_cast<size_t>(count));
  // The count was taken before the requester opened, so rows added at the end while it was open
  // are not saved. The text is gathered in full before the file is opened for writing.
  for (int i = 0; i < count; ++i) rows.push_back(ListCellText(control, i, 0));
  plat::File f;
  if (!f.open(paths.front(), plat::OpenMode::Write)) {
    plat::Ui_MessageBox(kTitle, kMsgLogFileFailed, plat::MB_IconError);
    return 0;
  }
  f.write(Commands_LogFileText(rows));
  f.close();
  return 0;
}

// True says that the control is a list with a menu here, even if the menu stayed closed because no
// row was current.
bool Window_OpenListPopupMenu(int control) {
  switch (control) {
    case kCtlTorrentList:
      if (CurrentTorrentRow() >= 0 && Win_Menu(kMenuTorrentRow)) ShowMenu(kMenuTorrentRow);
      return true;
    case kCtlTrackerList: OpenTrackersMenu(); return true;
    case kCtlPeerList: OpenPeersMenu(); return true;
    case kCtlFileList: OpenFilesMenu(); return true;
    case kCtlLogList: OpenLogMenu(); return true;
    default: return false;
  }
}

// Returns 1 for the exit command alone, which is how the caller learns that the program should
// quit; unknown numbers are ignored with 0.
int Window_OnMainWindowCommand(int command) {
  SelectedRowRec& sel = CommandState.SelectedRow;
  switch (command) {
    case kCmdAddTorrent: AddTorrentsFromFiles(); break;
    case kCmdCreateTorrent:
      // The window exists at most once from here: an open one is brought forward and only
      // otherwise is a new one started. It may be hidden, hence the ShowWindow before activating.
      if (HWND w = Win_WindowHwnd(kWinCreateTorrent)) {
        ShowWindow(w, SW_SHOW);
        ActivateWindow(w);
      } else if (CommandsEnv.StartCreateTorrentThread) {
        CommandsEnv.StartCreateTorrentThread();
      }
      break;
    case kCmdExit: return 1;
    case kCmdSettings:
      if (HWND w = Win_WindowHwnd(kWinSettings)) ActivateWindow(w);
      else if (CommandsEnv.OpenSettings) CommandsEnv.OpenSettings();
      break;
    case kCmdIpFilter:
      if (HWND w = Win_WindowHwnd(kWinIpFilter)) ActivateWindow(w);
      else if (CommandsEnv.OpenIpFilter) CommandsEnv.OpenIpFilter();
      break;
    case kCmdReloadIpFilter: BlockPeer_LoadIpFilter(); break;
    case kCmdHashView:
      if (CommandsEnv.HashView_Open) CommandsEnv.HashView_Open(GuiState.MainWindowHandle);
      break;
    case kCmdAbout: Window_OpenAbout(); break;
    case kCmdVersionHistory: Window_OpenVersionHistory(); break;
    case kCmdDonation: Window_OpenDonation(); break;
    case kCmdSite: Gui_ShellOpen(Search_ProgramSiteUrl()); break;
    case kCmdUpdateCheck:
      if (CoreHooks.Update_Check) CoreHooks.Update_Check(0);
      break;
    // Forcing is the start command with its second argument set to 1.
    case kCmdForce: Torrent_ChangeSelectedState(kCommandStart, 1); break;
    case kCmdStart: Torrent_ChangeSelectedState(kCommandStart, 0); break;
    case kCmdPause: Torrent_ChangeSelectedState(kCommandPause, 0); break;
    case kCmdStop: Torrent_ChangeSelectedState(kCommandStop, 0); break;
    case kCmdDelete:
    case kCmdDeleteWithFiles: Torrent_DeleteSelected(command); break;
    case kCmdSearch: Window_SearchTorrent(); break;
    case kCmdOpenFolder: OpenTorrentFolder(); break;
    case kCmdReannounce: OutGui_ReannounceSelectedTorrents(); break;
    case kCmdSpeedLimit: {
      SpeedLimitsRec limits;
      // The selected torrents go into CommandState.SpeedLimitTargets before the dialog opens. The
      // last argument tells the hook which limits are meant: 2 here for the selection, 1 for the
      // global ones.
      if (OutGui_CollectSelectedHashesAndLimits(CommandState.SpeedLimitTargets, limits) == 1 &&
          CommandsEnv.OpenSpeedLimit)
        CommandsEnv.OpenSpeedLimit(limits.DownKb, limits.UpKb, 2);
      break;
    }
    case kCmdNewLabel:
      if (CommandsEnv.OpenLabelChoice) CommandsEnv.OpenLabelChoice();
      break;
    case kCmdRemoveLabel: SetLabelOfSelected(""); break;
    case kCmdWebSearch:
    case kCmdTorrentSearch: {
      Window_SelectSearchEngine(command);
      HWND box = Win_Control(kCtlSearchBox);
      if (box && GetFocus() != box) Window_ShowSearchHint();  // only while the hint shows
      break;
    }
    case kCmdShowHide: Window_ShowHideMainWindow(); break;
    case kCmdPauseAll: TogglePauseAll(); break;
    case kCmdGlobalLimits: OpenGlobalSpeedLimit(); break;
    case kCmdUpdateTracker:
    case kCmdAddTracker:
    case kCmdDeleteTracker: RunTrackerCommand(command); break;
    case kCmdAddPeer: AddPeer(); break;
    case kCmdBannedPeers:
      if (CommandsEnv.OpenBlockedPeers) CommandsEnv.OpenBlockedPeers();
      CommandState.PeerMenuAddress = 0;
      break;
    case kCmdDomainName: ToggleDomainNames(); break;
    // The row is the one stored when the file list's menu was opened, not looked up again.
    case kCmdOpenFile: Torrent_OpenFileOrFolder(sel, kOpenFile); break;
    case kCmdOpenFileFolder: Torrent_OpenFileOrFolder(sel, kOpenFolder); break;
    case kCmdUsbRow:
      if (CommandsEnv.UsbPlug_ShowTorrent) CommandsEnv.UsbPlug_ShowTorrent(CurrentTorrentRow());
      break;
    case kCmdCopyLog: Window_CopyLogRow(true); break;
    case kCmdSaveLog: Window_SaveLogToFile(kCtlLogList); break;
    case kCmdClearLog:
      if (HWND l = Win_Control(kCtlLogList)) SendMessageW(l, LVM_DELETEALLITEMS, 0, 0);
      break;
    default:
      // Commands that come in ranges are told apart by number here; the chosen number itself says
      // which ban, priority or label is meant.
      if (command >= kCmdBanFirst && command <= kCmdBanLast) {
        // 0: the menu opened on no peer row; there is no address to ban.
        if (CommandState.PeerMenuAddress != 0) BlockPeer_AddBan(command, CommandState.PeerMenuAddress);
        // An address serves one command only; the next ban needs the menu to be opened again.
        CommandState.PeerMenuAddress = 0;
      } else if (command >= kCmdPriorityLow && command <= kCmdNotLoaded) {
        // The priority is the distance from command 99, so 99 to 102 give 0 to 3. The rows were
        // gathered by OpenFilesMenu and are dropped afterwards, so a later command cannot hit them
        // again.
        Torrent_SetFilePriority(sel.Rows, sel, static_cast<uint8_t>(command - kCmdPriorityLow));
        sel.Rows.clear();
      } else if (command >= kCmdFirstLabel && command <= kCmdLastLabel) {
        // Only a label the menu listed: a stray number must not clear labels.
        std::string label;
        if (Controls_TorrentMenuLabel(command, label)) SetLabelOfSelected(label);
      }
      break;
  }
  return 0;
}

// For a menu event the Control field holds the command number, not a control.
int Window_OnMainWindowEvent(const EventRec& ev) {
  if (ev.Kind == Ev_Menu) return Window_OnMainWindowCommand(ev.Control);
  return Window_OnMainWindowOtherEvent(ev);
}

// --- wiring ----------------------------------------------------------------------------------

void Gui_WireCommands() {
  // The list is cleared even when the control is missing, so the caller then sees an empty
  // selection and not its old content.
  TorrentEnv.Window_GetSelectedTorrentRows = [](std::vector<int64_t>& rows) {
    rows.clear();
    HWND l = Win_Control(kCtlTorrentList);
    if (!l) return;
    for (int i = -1; (i = static_cast<int>(SendMessageW(l, LVM_GETNEXTITEM, i, LVNI_SELECTED))) >= 0;)
      rows.push_back(i);
  };
  TorrentEnv.Window_UpdateToolbarButtons = [](int64_t row, uint8_t state) {
    HWND tb = Win_Toolbar(kToolbarCommands);
    if (!tb) return;
    // On the window's own thread the buttons can be set directly, as no other thread has to
    // answer.
    if (GetWindowThreadProcessId(tb, nullptr) == GetCurrentThreadId()) {
      Window_UpdateToolbarButtons(row, state);
      return;
    }
    // Another thread may hold a lock the window's thread waits for: post.
    const std::array<int8_t, 4> s = Window_ToolbarButtonStates(row, state);
    // States and kStateButtons run in parallel. A negative state means the button is left as it
    // is; 0 disables and a positive one enables it.
    for (size_t i = 0; i < s.size(); ++i)
      if (s[i] >= 0) PostMessageW(tb, TB_ENABLEBUTTON, static_cast<WPARAM>(kStateButtons[i]), s[i] ? TRUE : FALSE);
  };
  TorrentEnv.Tray_ShowBalloon = [](const std::string& title, const std::string& text, int32_t timeout_ms,
                                   uint32_t flags) {
    // Before the main window exists there is no owner for the tray icon, and the balloon is
    // dropped.
    if (HWND w = GuiState.MainWindowHandle)
      Tray_ShowBalloon(kTrayIconId, w, title, text, static_cast<UINT>(timeout_ms), flags);
  };
  TorrentEnv.Shell_OpenPath = [](const std::string& path) { Gui_ShellOpen(path); };
  TorrentEnv.PauseAll = [] { return static_cast<int8_t>(CommandState.PauseAll.load()); };
  // The hook has no result, so whether the control had a menu is not passed on.
  MainEventsEnv.OpenListMenu = [](int control) { Window_OpenListPopupMenu(control); };
  MainEventsEnv.BuildTorrentMenu = [](uint8_t full, int64_t row) { Controls_BuildTorrentMenu(full, row); };
  MainEventsEnv.SearchBoxEvent = [](const EventRec& ev) { Window_OnSearchBoxEvent(ev); };
  MainEventsEnv.SearchTorrent = [] { Window_SearchTorrent(); };
  // The double click on a "Метка" cell opens the same dialog as command 25.
  MainEventsEnv.OpenLabelChoice = [] {
    if (CommandsEnv.OpenLabelChoice) CommandsEnv.OpenLabelChoice();
  };
  // Row snapshots prepared by the portable side reach the list control through this hook.
  TorrentSelectedEnv.ApplyRowSnapshots = [](std::list<TorrentRowRec>& rows) { OutGui_ApplyRowSnapshots(rows); };
}

}  // namespace vk
