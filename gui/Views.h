// The Win32 half of the detail pages, the status bar and the tray: the
// pages' copies are taken and turned into texts, rows and pictures on the
// GUI service thread (gui/model), and written into the controls by the
// window's thread through the row queue (OutGui_RunOnWindowThread).
#pragma once
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "gui/model/FilesTab.h"
#include "gui/model/ListUpdate.h"
#include "gui/model/PiecesTab.h"
#include "gui/model/StatusTray.h"

namespace vk {

// The balloon queue on AppState's flags (the main window's callback sets
// them on the shell's balloon events).
extern BalloonQueue TrayBalloons;

// The blocks that the owner-drawn cells of lists 9 and 10 read (under
// FilesTabMutex and PiecesTabMutex).
FilesTabModel& Views_Files();
PiecesTabModel& Views_Pieces();

// Any thread.
void OutGui_QueueTrayBalloon(const std::string& title, const std::string& text, int32_t icon);
// The "BalloonTray" setting changed: the balloon in flight is forgotten and
// the queue emptied.
void OutGui_OnBalloonSettingChanged();
// GUI service thread, once a second: the tray icon, its tooltip and the
// next balloon, carried out by the window's thread.
void OutGui_UpdateTrayIcon();
// GUI service thread and the start-up loader.
void OutGui_UpdateStatusBar();
void OutGui_DrawSpeedGraph();
// mode as the refresh driver's, data 0 draws both bars empty.
void OutGui_UpdatePieceBars(uint8_t mode, uint8_t data);

// The window's thread: writes a list as the update asks. Returns false
// when it stopped because another page became the visible one.
bool Views_ApplyListUpdate(HWND list, const ListUpdate& u,
                           const std::function<void(int64_t row, size_t index)>& per_row = nullptr);
// The image of the file list for an extension: its cached icon, a new one
// from the shell, or the shell's generic icon (for an extension that may
// not ask the shell, or once the cache is full); -1 for no extension,
// kKeepImage when the shell gave nothing.
int64_t Views_FileIconIndex(const std::string& extension);
size_t Views_FileIconCacheSize();

// Appends one flag (.ico bytes) to the peer list's image list; its index
// or -1.
int32_t Window_AddFlagImage(const uint8_t* ico, size_t size);

// Puts the pages into ViewsEnv and the rest into CoreHooks, WindowEnv,
// TorrentEnv (which the transfer engine's balloons reach too) and BlockPeerEnv.
void Gui_WireDetailViews();

}  // namespace vk
