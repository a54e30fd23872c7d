/*
 * Builds the right-click menu of a torrent row from the entries that TorrentMenu_Items decides on,
 * and registers it as kMenuTorrentRow for others to show. Each build for a valid row destroys the
 * previous menu and refills g_menu_labels, so a label command can be turned back into its text
 * only for the latest menu. A negative row leaves the old menu and its labels as they are.
 */
#include "gui/PopupMenu.h"

#include <windows.h>
#include <commctrl.h>

#include <list>
#include <vector>

#include "gui/model/TorrentMenu.h"
#include "gui/model/WindowTables.h"
#include "gui/Commands.h"
#include "gui/WinLayer.h"
#include "platform/win32/wide.h"

namespace vk {

namespace {

// The labels of items 27 on of the menu last built, in item order.
std::vector<std::string> g_menu_labels;

// The item is inserted by position at the current count, so it lands at the end. text is declared
// outside the branch because mi only points into it until InsertMenuItemW has run.
void AppendEntry(HMENU menu, const TorrentMenuItem& e) {
  MENUITEMINFOW mi{};
  mi.cbSize = sizeof mi;
  std::wstring text = plat::Wide(e.Text);
  if (e.Kind == MenuKind::Bar) {
    mi.fMask = MIIM_FTYPE;
    mi.fType = MFT_SEPARATOR;
  } else {
    mi.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STRING | MIIM_STATE;
    mi.fType = MFT_STRING;
    mi.wID = static_cast<UINT>(e.Id);
    mi.dwTypeData = text.data();
    mi.fState = (e.Enabled ? MFS_ENABLED : MFS_GRAYED) | (e.Checked ? MFS_CHECKED : 0u) |
                (e.Default ? MFS_DEFAULT : 0u);
  }
  InsertMenuItemW(menu, static_cast<UINT>(GetMenuItemCount(menu)), TRUE, &mi);
}

void AppendSubMenu(HMENU menu, HMENU sub, const std::string& title) {
  std::wstring text = plat::Wide(title);
  AppendMenuW(menu, MF_POPUP | MF_STRING, reinterpret_cast<UINT_PTR>(sub), text.c_str());
}

}  // namespace

void Controls_BuildTorrentMenu(uint8_t flag, int64_t row) {
  if (row < 0) return;
  // DestroyMenu frees the submenus too. Registering nullptr and clearing the labels at once means
  // that a failed CreatePopupMenu leaves no dead handle or old label behind.
  if (HMENU old = Win_Menu(kMenuTorrentRow)) DestroyMenu(old);
  Win_RegisterMenu(kMenuTorrentRow, nullptr);
  g_menu_labels.clear();
  HMENU root = CreatePopupMenu();
  if (!root) return;

  std::string label;
  uint8_t state = 0;
  TorrentMenu_ReadRow(row, label, state);
  std::list<std::string> labels;
  Controls_CollectTorrentLabels(labels);
  for (const std::string& l : labels) {
    if (g_menu_labels.size() == static_cast<size_t>(kMaxLabelItems)) break;
    g_menu_labels.push_back(l);
  }
  const bool usb = CommandsEnv.UsbPlug_Attached && CommandsEnv.UsbPlug_Attached();

  if (flag == kFullRowMenu)
    if (HWND tb = Win_Toolbar(kToolbarCommands)) SendMessageW(tb, TB_ENABLEBUTTON, kCmdDelete, TRUE);

  // open.back() is the menu being filled: a SubMenu entry pushes one, EndSubMenu pops it, and the
  // root is never popped.
  std::vector<HMENU> open = {root};
  for (const TorrentMenuItem& e : TorrentMenu_Items(flag, label, state, labels, usb)) {
    switch (e.Kind) {
      case MenuKind::SubMenu: {
        HMENU sub = CreatePopupMenu();
        AppendSubMenu(open.back(), sub, e.Text);
        open.push_back(sub);
        break;
      }
      case MenuKind::EndSubMenu:
        if (open.size() > 1) open.pop_back();
        break;
      default:
        AppendEntry(open.back(), e);
        break;
    }
  }
  Win_RegisterMenu(kMenuTorrentRow, root);
}

bool Controls_TorrentMenuLabel(int command, std::string& label) {
  const int i = command - kCmdFirstLabel;
  // With 27 as the first label command, 29 gives i = 2, the third label. On false, label stays
  // untouched.
  if (i < 0 || i >= static_cast<int>(g_menu_labels.size())) return false;
  label = g_menu_labels[static_cast<size_t>(i)];
  return true;
}

}  // namespace vk
