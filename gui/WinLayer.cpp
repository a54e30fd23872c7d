/*
 * Keeps windows and controls as numbered records and turns their messages into events that a
 * thread takes from its own queue. A message reaches WindowProc directly, or through ControlProc
 * when a container sends it up; the window's callback sees it first, and what it leaves is
 * translated into an EventRec and pushed. Win_WaitEvent runs the message loop and hands the events
 * out one by one. The records sit in one registry under one recursive mutex and go away with their
 * top-level window. A thread has to name a parent with Win_UseGadgetList before it creates
 * controls.
 */
#include "gui/WinLayer.h"

#include <shellapi.h>
#include <windowsx.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/win32/wide.h"

namespace vk {

namespace {

// Numbers handed out for a request of -1 start here, to keep clear of small numbers that callers
// pick themselves. The loops that choose one still skip numbers already in use.
constexpr int kFirstFreeNumber = 10000;
constexpr int kSplitterBar = 6;
// Window property that holds the procedure ControlProc replaced. A layer class has no such
// property, and ControlProc then falls back to DefWindowProcW.
const wchar_t kOldProcProp[] = L"VkLayerOldProc";
const wchar_t kContainerClass[] = L"VkContainer";
const wchar_t kSplitterClass[] = L"VkSplitter";

// The window class decides how a notification code is read, since the numbers overlap: the same
// value can be a click for a button and something else for a combo box.
enum class CtlClass : uint8_t { Other, Button, Edit, Static, Combo, ListView, TreeView, Tab };

// Owned by Registry::Controls, with a bare pointer to it in Registry::ControlByHwnd. Registering
// the number or the handle again builds a fresh record, so colours, data and flags set before are
// gone and have to be set again.
struct ControlRec {
  int Number = -1;
  HWND Hwnd = nullptr;
  // Top-level ancestor at the time of registration. ForgetWindow matches on it because the child
  // windows no longer exist when it runs, so they can't be asked.
  HWND Root = nullptr;
  CtlClass Class = CtlClass::Other;
  intptr_t Data = 0;
  // CLR_DEFAULT means "not set". One of the two colours is enough for AnswerColor to answer; with
  // both unset the control keeps its normal look.
  COLORREF TextColor = CLR_DEFAULT;
  COLORREF BackColor = CLR_DEFAULT;
  // Made by AnswerColor on first need and kept, then deleted when the background changes or the
  // window goes.
  HBRUSH BackBrush = nullptr;
  // True once messages pass through ControlProc, either by subclassing or because the window class
  // uses it already.
  bool Subclassed = false;
  bool Forward = false;
  // Widens Forward: without it only WM_COMMAND and the colour questions are handled for the
  // children, with it WM_NOTIFY, WM_DRAWITEM and WM_MEASUREITEM travel up too.
  bool ForwardNotify = false;
  bool DropFiles = false;
  int PrivateDrop = 0;
  DWORD PrivateEffect = 0;
  // Hyperlinks.
  bool Link = false;
  bool Underline = false;
  bool Hover = false;
  COLORREF LinkColor = 0, HoverColor = 0;
  // LinkFont is an underlined copy owned by this record; LinkFontBase is the control's font it was
  // made from, kept only to notice that the font changed.
  HFONT LinkFont = nullptr, LinkFontBase = nullptr;
  // Replacements for reading and writing the text. An unset function means the plain window text
  // is used.
  ControlOpsRec Ops;
};

// Lives in the extra bytes of the splitter window, from WM_NCCREATE to WM_NCDESTROY. First lies
// above the bar and Second below it; Pos is the top edge of the bar in client coordinates.
struct SplitterRec {
  HWND First = nullptr, Second = nullptr;
  int Pos = 100;
  int MinFirst = 0, MinSecond = 0;
  // Height of the lower part after the last layout, -1 before the first. With SecondFixed a resize
  // works back from it to find the new Pos.
  int SecondSize = -1;
  bool SecondFixed = false;
  bool Dragging = false;
  // Distance from the bar's top to the point where the mouse went down, so that the bar does not
  // jump to the pointer when a drag starts.
  int DragOffset = 0;
};

struct WindowRec {
  int Number = -1;
  HWND Hwnd = nullptr;
  WinCallback Callback = nullptr;
  // Outer sizes, frame included. Only the widths are tested: a width of 0 switches off that limit
  // together with its height.
  int MinW = 0, MinH = 0, MaxW = 0, MaxH = 0;
  // A Win32 accelerator table can't be extended, so the entries are kept here and the table is
  // built again from all of them for each new shortcut.
  std::vector<ACCEL> Accels;
  HACCEL Accel = nullptr;
  HWND ToolTip = nullptr;
  // Each bar with an optional function that places its fields for a given client width; WM_SIZE
  // runs through them.
  std::vector<std::pair<HWND, std::function<void(HWND, int)>>> StatusBars;
};

// The maps by number own the records, and the maps by handle point into them, so both entries must
// be removed under the same lock. The mutex is recursive because holders call functions that lock
// again, as Win_RegisterControl does with Win_DefaultFont.
struct Registry {
  std::recursive_mutex M;
  std::map<int, std::unique_ptr<WindowRec>> Windows;
  std::map<HWND, WindowRec*> WindowByHwnd;
  std::map<int, std::unique_ptr<ControlRec>> Controls;
  std::map<HWND, ControlRec*> ControlByHwnd;
  std::map<int, HWND> Toolbars;
  std::map<int, HWND> StatusBars;
  std::map<int, HMENU> Menus;
  std::set<std::wstring> Classes;
  std::vector<HWND> Subclassed;
  HFONT DefaultFont = nullptr;
  int NextWindow = kFirstFreeNumber;
  int NextControl = kFirstFreeNumber;
};

// Built on the first call, so it is ready even for code that runs before main.
Registry& R() {
  static Registry r;
  return r;
}

// Each thread's event queue. A thread_local object with a destructor is
// torn down on freed memory when its thread ends under this toolchain's
// runtime, so the queue lives on the heap and a thread's queue is kept
// (empty, a few bytes) after the thread is gone.
std::deque<EventRec>& ThreadQueue() {
  thread_local std::deque<EventRec>* q = nullptr;
  if (!q) q = new std::deque<EventRec>();
  return *q;
}
// Parent for the controls this thread creates next. Another thread has its own value and does not
// disturb it.
thread_local HWND tGadgetList = nullptr;

HINSTANCE Instance() { return GetModuleHandleW(nullptr); }

// Compares without regard to case, as Windows treats class names. A control of another class
// becomes Other, and its notifications then produce no events.
CtlClass ClassOf(HWND h) {
  wchar_t name[64] = {};
  GetClassNameW(h, name, 64);
  if (!lstrcmpiW(name, L"Button")) return CtlClass::Button;
  if (!lstrcmpiW(name, L"Edit")) return CtlClass::Edit;
  if (!lstrcmpiW(name, L"Static")) return CtlClass::Static;
  if (!lstrcmpiW(name, L"ComboBox")) return CtlClass::Combo;
  if (!lstrcmpiW(name, WC_LISTVIEWW)) return CtlClass::ListView;
  if (!lstrcmpiW(name, WC_TREEVIEWW)) return CtlClass::TreeView;
  if (!lstrcmpiW(name, WC_TABCONTROLW)) return CtlClass::Tab;
  return CtlClass::Other;
}

// Call with R().M held, and use the pointer only while it is held: closing the window or
// registering the control again deletes the record. The three lookups below follow the same rule.
ControlRec* ControlByHwnd(HWND h) {
  auto& r = R();
  auto it = r.ControlByHwnd.find(h);
  return it == r.ControlByHwnd.end() ? nullptr : it->second;
}

ControlRec* ControlByNumber(int n) {
  auto& r = R();
  auto it = r.Controls.find(n);
  return it == r.Controls.end() ? nullptr : it->second.get();
}

WindowRec* WindowByHwnd(HWND h) {
  auto& r = R();
  auto it = r.WindowByHwnd.find(h);
  return it == r.WindowByHwnd.end() ? nullptr : it->second;
}

WindowRec* WindowByNumber(int n) {
  auto& r = R();
  auto it = r.Windows.find(n);
  return it == r.Windows.end() ? nullptr : it->second.get();
}

// Gives -1 when the top-level window was not opened through this layer.
int RootNumber(HWND h) {
  HWND root = GetAncestor(h, GA_ROOT);
  std::lock_guard<std::recursive_mutex> g(R().M);
  WindowRec* w = WindowByHwnd(root);
  return w ? w->Number : -1;
}

// With coalesce set, the new event is dropped if one of the same kind, window, control and type
// still waits. The waiting one keeps its place and its own parameters: three WM_SIZE in a row
// leave one event with the first size, so a reader that needs the current state has to ask the
// window.
void Push(EventRec ev, bool coalesce = false) {
  std::deque<EventRec>& q = ThreadQueue();
  if (coalesce) {
    for (auto it = q.rbegin(); it != q.rend(); ++it)
      if (it->Kind == ev.Kind && it->Window == ev.Window && it->Control == ev.Control && it->Type == ev.Type)
        return;
  }
  q.push_back(std::move(ev));
}

std::string WindowText(HWND h) {
  // The reported length can be larger than the real text, so the buffer is cut to what
  // GetWindowTextW returns. The extra character is room for the terminating zero.
  int n = GetWindowTextLengthW(h);
  std::wstring w(static_cast<size_t>(n) + 1, L'\0');
  n = GetWindowTextW(h, w.data(), n + 1);
  w.resize(static_cast<size_t>(n < 0 ? 0 : n));
  return plat::Narrow(w);
}

// Returns the paths joined by line feeds, with none after the last. It also releases the drop
// handle, so it can be called only once for a WM_DROPFILES message.
std::string DroppedFiles(HDROP drop) {
  std::string text;
  UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  for (UINT i = 0; i < count; ++i) {
    UINT len = DragQueryFileW(drop, i, nullptr, 0);
    std::wstring w(len + 1, L'\0');
    DragQueryFileW(drop, i, w.data(), len + 1);
    w.resize(len);
    if (i) text += "\n";
    text += plat::Narrow(w);
  }
  DragFinish(drop);
  return text;
}

// --- event translation -----------------------------------------------------------

void TranslateCommand(int window, WPARAM wp, LPARAM lp) {
  HWND from = reinterpret_cast<HWND>(lp);
  int id = LOWORD(wp);
  int code = HIWORD(wp);
  EventRec ev;
  ev.Window = window;
  ev.WParam = wp;
  ev.LParam = lp;
  // A null lParam marks a menu item or an accelerator; a control sends its own handle here.
  if (!from) {  // menu item or shortcut
    ev.Kind = Ev_Menu;
    ev.Control = id;
    Push(ev);
    return;
  }
  int type = EvT_None;
  int number = -1;
  {
    auto& r = R();
    std::lock_guard<std::recursive_mutex> g(r.M);
    // A toolbar button is reported like the menu item with the same id, so one handler serves
    // both. The event carries the command id, not the toolbar's number.
    for (auto& [n, tb] : r.Toolbars)
      if (tb == from) {
        ev.Kind = Ev_Menu;
        ev.Control = id;
        Push(ev);
        return;
      }
    ControlRec* c = ControlByHwnd(from);
    if (!c) return;
    number = c->Number;
    switch (c->Class) {
      case CtlClass::Button:
        if (code == BN_CLICKED) type = EvT_LeftClick;
        if (code == BN_DOUBLECLICKED) type = EvT_LeftDoubleClick;
        break;
      case CtlClass::Edit:
        if (code == EN_CHANGE) type = EvT_Change;
        if (code == EN_SETFOCUS) type = EvT_Focus;
        if (code == EN_KILLFOCUS) type = EvT_LostFocus;
        break;
      case CtlClass::Static:
        if (code == STN_CLICKED) type = EvT_LeftClick;
        if (code == STN_DBLCLK) type = EvT_LeftDoubleClick;
        break;
      case CtlClass::Combo:
        // Picking from the list and typing into the edit part both count as a change.
        if (code == CBN_SELCHANGE || code == CBN_EDITCHANGE) type = EvT_Change;
        if (code == CBN_SETFOCUS) type = EvT_Focus;
        if (code == CBN_KILLFOCUS) type = EvT_LostFocus;
        break;
      default: break;
    }
  }
  if (type == EvT_None) return;
  ev.Kind = Ev_Gadget;
  ev.Control = number;
  ev.Type = type;
  ev.Hwnd = from;
  // Changes merge into one waiting event, while clicks and focus events are queued one for one
  // because their number and order matter.
  Push(ev, type == EvT_Change);
}

void TranslateNotify(int window, WPARAM wp, LPARAM lp) {
  const NMHDR* n = reinterpret_cast<const NMHDR*>(lp);
  if (!n) return;
  int number = -1;
  CtlClass cls = CtlClass::Other;
  {
    std::lock_guard<std::recursive_mutex> g(R().M);
    ControlRec* c = ControlByHwnd(n->hwndFrom);
    // The handle and class are looked up under the lock and copied out, so the translation below
    // needs no lock. A control without a record is ignored.
    if (!c) return;
    number = c->Number;
    cls = c->Class;
  }
  int type = EvT_None;
  UINT code = n->code;
  switch (cls) {
    case CtlClass::ListView:
      if (code == NM_CLICK) type = EvT_LeftClick;
      else if (code == NM_DBLCLK) type = EvT_LeftDoubleClick;
      else if (code == NM_RCLICK) type = EvT_RightClick;
      else if (code == NM_RDBLCLK) type = EvT_RightDoubleClick;
      else if (code == NM_SETFOCUS) type = EvT_Focus;
      else if (code == NM_KILLFOCUS) type = EvT_LostFocus;
      else if (code == LVN_BEGINDRAG) type = EvT_DragStart;
      else if (code == LVN_ITEMCHANGED) {
        const NMLISTVIEW* v = reinterpret_cast<const NMLISTVIEW*>(lp);
        // This notification also reports changes of text or image. The XOR keeps those where
        // selection or focus really flipped. Moving from row 3 to row 5 sends several of them, and
        // the merging push at the end leaves a single event.
        if ((v->uChanged & LVIF_STATE) && ((v->uOldState ^ v->uNewState) & (LVIS_SELECTED | LVIS_FOCUSED)))
          type = EvT_Change;
      }
      break;
    case CtlClass::TreeView:
      if (code == NM_CLICK) type = EvT_LeftClick;
      else if (code == NM_DBLCLK) type = EvT_LeftDoubleClick;
      else if (code == NM_RCLICK) type = EvT_RightClick;
      else if (code == TVN_SELCHANGEDW) type = EvT_Change;
      else if (code == TVN_BEGINDRAGW) type = EvT_DragStart;
      break;
    case CtlClass::Tab:
      if (code == TCN_SELCHANGE) type = EvT_Change;
      break;
    default: break;
  }
  if (type == EvT_None) return;
  EventRec ev;
  ev.Kind = Ev_Gadget;
  ev.Window = window;
  ev.Control = number;
  ev.Type = type;
  ev.WParam = wp;
  ev.LParam = 0;  // the notification record does not outlive the message
  ev.Hwnd = n->hwndFrom;
  Push(ev, type == EvT_Change);
}

// Colours of a layer control, or false to leave the message alone.
bool AnswerColor(HWND child, HDC dc, LRESULT& answer) {
  std::lock_guard<std::recursive_mutex> g(R().M);
  ControlRec* c = ControlByHwnd(child);
  // False lets the caller go on to the default handling, which picks the system colours.
  if (!c || (c->TextColor == CLR_DEFAULT && c->BackColor == CLR_DEFAULT)) return false;
  if (c->TextColor != CLR_DEFAULT) SetTextColor(dc, c->TextColor);
  if (c->BackColor != CLR_DEFAULT) {
    SetBkColor(dc, c->BackColor);
    // Windows paints with the brush after this function has returned, so it can't be a local one
    // that is deleted here.
    if (!c->BackBrush) c->BackBrush = CreateSolidBrush(c->BackColor);
    answer = reinterpret_cast<LRESULT>(c->BackBrush);
  } else if (c->Class == CtlClass::Edit || c->Class == CtlClass::Combo) {
    // Only the text colour was set, but a non-default answer also has to supply a background. The
    // system colours that suit the class are used, and their brushes belong to the system and must
    // not be deleted.
    SetBkColor(dc, GetSysColor(COLOR_WINDOW));
    answer = reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
  } else {
    SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
    answer = reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
  }
  return true;
}

bool IsColorMessage(UINT m) {
  return m == WM_CTLCOLOREDIT || m == WM_CTLCOLORSTATIC || m == WM_CTLCOLORLISTBOX || m == WM_CTLCOLORBTN;
}

bool IsForwarded(UINT m) {
  return m == WM_COMMAND || m == WM_NOTIFY || m == WM_DRAWITEM || m == WM_MEASUREITEM;
}

// Only messages of numbered controls travel up; a bar's or a tab's own
// tooltips and buttons stay with it.
bool FromNumberedControl(UINT m, WPARAM wp, LPARAM lp) {
  // WM_MEASUREITEM carries no window handle and therefore passes unchecked. Containers that
  // Win_ForwardEvents recorded itself have negative numbers, so the last test stops their own
  // notifications.
  HWND from = nullptr;
  if (m == WM_COMMAND) from = reinterpret_cast<HWND>(lp);
  else if (m == WM_NOTIFY && lp) from = reinterpret_cast<const NMHDR*>(lp)->hwndFrom;
  else if (m == WM_DRAWITEM && lp) from = reinterpret_cast<const DRAWITEMSTRUCT*>(lp)->hwndItem;
  else if (m == WM_MEASUREITEM) return true;
  if (!from) return false;
  std::lock_guard<std::recursive_mutex> g(R().M);
  ControlRec* c = ControlByHwnd(from);
  return c && c->Number >= 0;
}

// --- hyperlink drawing -------------------------------------------------------------

void PaintLink(HWND h) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(h, &ps);
  RECT rc;
  GetClientRect(h, &rc);
  // Asks the parent as an ordinary static control would, so a background set with
  // Win_SetControlColor shows up here. The text colour the parent puts into the DC is replaced
  // further down.
  HBRUSH brush = reinterpret_cast<HBRUSH>(
      SendMessageW(GetParent(h), WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(h)));
  if (brush) FillRect(dc, &rc, brush);
  COLORREF color = 0;
  HFONT font = reinterpret_cast<HFONT>(SendMessageW(h, WM_GETFONT, 0, 0));
  {
    std::lock_guard<std::recursive_mutex> g(R().M);
    ControlRec* c = ControlByHwnd(h);
    if (c) {
      color = c->Hover ? c->HoverColor : c->LinkColor;
      if (c->Underline && font) {
        // The underlined font is built once and reused until the control gets another font. The
        // old copy can be deleted here because every paint takes its font out of the DC before it
        // ends.
        if (c->LinkFontBase != font || !c->LinkFont) {
          if (c->LinkFont) DeleteObject(c->LinkFont);
          LOGFONTW lf{};
          GetObjectW(font, sizeof lf, &lf);
          lf.lfUnderline = TRUE;
          c->LinkFont = CreateFontIndirectW(&lf);
          c->LinkFontBase = font;
        }
        font = c->LinkFont;
      }
    }
  }
  HGDIOBJ old = font ? SelectObject(dc, font) : nullptr;
  SetTextColor(dc, color);
  SetBkMode(dc, TRANSPARENT);
  std::wstring text = plat::Wide(WindowText(h));
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &rc, DT_LEFT | DT_SINGLELINE | DT_NOPREFIX);
  if (old) SelectObject(dc, old);
  EndPaint(h, &ps);
}

// One procedure for every layer feature of a control: forwarding, files
// dropped on it, hyperlinks. The old procedure is in a property, so the
// user-data slot stays free for the program's own subclasses.
LRESULT CALLBACK ControlProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  WNDPROC old = reinterpret_cast<WNDPROC>(GetPropW(h, kOldProcProp));
  bool forward = false, forward_notify = false, drop = false, link = false;
  int number = -1;
  {
    // The flags are copied so that the lock is free again before messages are sent on or other
    // window procedures run.
    std::lock_guard<std::recursive_mutex> g(R().M);
    if (ControlRec* c = ControlByHwnd(h)) {
      forward = c->Forward;
      forward_notify = c->ForwardNotify;
      drop = c->DropFiles;
      link = c->Link;
      number = c->Number;
    }
  }
  // Goes straight to the top-level window, past the containers in between, so a button in a
  // container inside a splitter needs one step. The root's result is returned to the sender, which
  // some notifications depend on.
  if (forward && IsForwarded(m) && (forward_notify || m == WM_COMMAND) && FromNumberedControl(m, wp, lp)) {
    HWND root = GetAncestor(h, GA_ROOT);
    if (root && root != h) return SendMessageW(root, m, wp, lp);
  }
  // lParam is the child that asks, so its own record decides the colour, not the container's.
  // Without an answer the message goes on to the old procedure.
  if (forward && IsColorMessage(m)) {
    LRESULT answer = 0;
    if (AnswerColor(reinterpret_cast<HWND>(lp), reinterpret_cast<HDC>(wp), answer)) return answer;
  }
  if (drop && m == WM_DROPFILES) {
    EventRec ev;
    ev.Kind = Ev_DropFiles;
    ev.Window = RootNumber(h);
    ev.Control = number;
    ev.Hwnd = h;
    ev.Text = DroppedFiles(reinterpret_cast<HDROP>(wp));
    Push(ev);
    return 0;
  }
  if (link) {
    switch (m) {
      case WM_PAINT: PaintLink(h); return 0;
      // Claims the background is erased. PaintLink fills it itself, and erasing before that would
      // make the link flicker.
      case WM_ERASEBKGND: return 1;
      case WM_SETCURSOR: SetCursor(LoadCursorW(nullptr, IDC_HAND)); return TRUE;
      case WM_MOUSEMOVE: {
        bool changed = false;
        {
          std::lock_guard<std::recursive_mutex> g(R().M);
          ControlRec* c = ControlByHwnd(h);
          if (c && !c->Hover) c->Hover = changed = true;
        }
        if (changed) {
          // Windows reports the mouse leaving only once per request, so it is asked for each time
          // the hover state begins.
          TRACKMOUSEEVENT t{sizeof t, TME_LEAVE, h, 0};
          TrackMouseEvent(&t);
          InvalidateRect(h, nullptr, TRUE);
        }
        break;
      }
      case WM_MOUSELEAVE: {
        std::lock_guard<std::recursive_mutex> g(R().M);
        if (ControlRec* c = ControlByHwnd(h)) c->Hover = false;
        InvalidateRect(h, nullptr, TRUE);
        break;
      }
      case WM_SETTEXT: {
        // The old procedure has to store the new text first; the repaint then lets PaintLink draw
        // it in the link's colours and font.
        LRESULT r = old ? CallWindowProcW(old, h, m, wp, lp) : DefWindowProcW(h, m, wp, lp);
        InvalidateRect(h, nullptr, TRUE);
        return r;
      }
      default: break;
    }
  }
  // Last message of the window: the property must be removed before the window is gone. The old
  // procedure was read at the top, so the message still reaches it below.
  if (m == WM_NCDESTROY) {
    RemovePropW(h, kOldProcProp);
    if (old) SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(old));
  }
  return old ? CallWindowProcW(old, h, m, wp, lp) : DefWindowProcW(h, m, wp, lp);
}

// Call with the lock held. The flag allows one installation only: a second would store ControlProc
// as its own old procedure, and each message would then call it without end.
void EnsureLayerProc(ControlRec* c) {
  if (c->Subclassed) return;
  // A layer class calls ControlProc already.
  wchar_t name[32] = {};
  GetClassNameW(c->Hwnd, name, 32);
  if (!lstrcmpW(name, kContainerClass) || !lstrcmpW(name, kSplitterClass)) {
    c->Subclassed = true;
    return;
  }
  LONG_PTR old = SetWindowLongPtrW(c->Hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&ControlProc));
  SetPropW(c->Hwnd, kOldProcProp, reinterpret_cast<HANDLE>(old));
  c->Subclassed = true;
}

// --- top-level windows -------------------------------------------------------------

void ForgetWindow(HWND h) {
  // Runs at the end of WM_NCDESTROY, when the child windows are already destroyed. It drops the
  // records of the window and its controls and deletes the fonts, brushes and accelerator table
  // that the records own.
  auto& r = R();
  std::lock_guard<std::recursive_mutex> g(r.M);
  for (auto it = r.Controls.begin(); it != r.Controls.end();) {
    if (it->second->Root == h || it->second->Hwnd == h) {
      ControlRec* c = it->second.get();
      if (c->LinkFont) DeleteObject(c->LinkFont);
      if (c->BackBrush) DeleteObject(c->BackBrush);
      // The entry by handle goes first: the key is read from the record, which the next line
      // frees.
      r.ControlByHwnd.erase(c->Hwnd);
      it = r.Controls.erase(it);
    } else {
      ++it;
    }
  }
  for (auto* m : {&r.Toolbars, &r.StatusBars})
    for (auto it = m->begin(); it != m->end();) {
      // Bars have no stored root, so a dead handle counts as belonging to the closed window; its
      // children are gone by now.
      if (!IsWindow(it->second) || GetAncestor(it->second, GA_ROOT) == h) it = m->erase(it);
      else ++it;
    }
  std::erase_if(r.Subclassed, [&](HWND s) { return !IsWindow(s) || GetAncestor(s, GA_ROOT) == h; });
  WindowRec* w = WindowByHwnd(h);
  if (!w) return;
  if (w->Accel) DestroyAcceleratorTable(w->Accel);
  int number = w->Number;
  r.WindowByHwnd.erase(h);
  auto it = r.Windows.find(number);
  if (it != r.Windows.end() && it->second.get() == w) r.Windows.erase(it);
}

// While CreateWindowExW still runs, the handle has no record yet. The first messages, such as
// WM_NCCREATE and WM_CREATE, therefore find number -1 and get the default handling.
LRESULT CALLBACK WindowProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  WinCallback cb = nullptr;
  int number = -1;
  {
    std::lock_guard<std::recursive_mutex> g(R().M);
    if (WindowRec* w = WindowByHwnd(h)) {
      cb = w->Callback;
      number = w->Number;
    }
  }
  if (cb) {
    LRESULT r = cb(h, m, wp, lp);
    // A callback that returns anything but kWin_Default ends the handling, so no event is queued
    // for that message.
    if (r != kWin_Default) return r;
  }
  if (number < 0) return DefWindowProcW(h, m, wp, lp);
  switch (m) {
    // Closing is only announced. The default handling would destroy the window at once; here it
    // stays until Win_CloseWindow is called.
    case WM_CLOSE: {
      EventRec ev;
      ev.Kind = Ev_CloseWindow;
      ev.Window = number;
      ev.Hwnd = h;
      Push(ev);
      return 0;
    }
    case WM_COMMAND: TranslateCommand(number, wp, lp); return 0;
    case WM_NOTIFY: TranslateNotify(number, wp, lp); return 0;
    case WM_DROPFILES: {
      EventRec ev;
      ev.Kind = Ev_DropFiles;
      ev.Window = number;
      ev.Hwnd = h;
      ev.Text = DroppedFiles(reinterpret_cast<HDROP>(wp));
      Push(ev);
      return 0;
    }
    case WM_SIZE: {
      std::vector<std::pair<HWND, std::function<void(HWND, int)>>> bars;
      {
        std::lock_guard<std::recursive_mutex> g(R().M);
        // Copied so that the field functions run without the lock and may change the list
        // themselves.
        if (WindowRec* w = WindowByHwnd(h)) bars = w->StatusBars;
      }
      for (auto& [sb, fields] : bars) {
        // A status bar works out its place from the parent's client area, so the size parameters
        // can be zero.
        SendMessageW(sb, WM_SIZE, 0, 0);
        if (fields) fields(sb, LOWORD(lp));
      }
      EventRec ev;
      ev.Kind = wp == SIZE_MINIMIZED ? Ev_MinimizeWindow : Ev_SizeWindow;
      ev.Window = number;
      ev.Hwnd = h;
      ev.WParam = wp;
      ev.LParam = lp;
      Push(ev, true);
      break;
    }
    case WM_GETMINMAXINFO: {
      std::lock_guard<std::recursive_mutex> g(R().M);
      WindowRec* w = WindowByHwnd(h);
      MINMAXINFO* mm = reinterpret_cast<MINMAXINFO*>(lp);
      if (w && w->MinW > 0) mm->ptMinTrackSize = {w->MinW, w->MinH};
      if (w && w->MaxW > 0) mm->ptMaxTrackSize = {w->MaxW, w->MaxH};
      return 0;
    }
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN: {
      LRESULT answer = 0;
      if (AnswerColor(reinterpret_cast<HWND>(lp), reinterpret_cast<HDC>(wp), answer)) return answer;
      break;
    }
    case kTrayCallbackMessage: {
      EventRec ev;
      ev.Kind = Ev_SysTray;
      ev.Window = number;
      ev.Control = static_cast<int>(wp);
      ev.WParam = wp;
      ev.LParam = lp;
      // The low word of lParam is the mouse message at the tray icon, and wParam is taken as the
      // icon's number. Other messages, such as mouse moves, end here without an event.
      switch (LOWORD(lp)) {
        case WM_LBUTTONUP: ev.Type = EvT_LeftClick; break;
        case WM_RBUTTONUP: ev.Type = EvT_RightClick; break;
        case WM_LBUTTONDBLCLK: ev.Type = EvT_LeftDoubleClick; break;
        case WM_RBUTTONDBLCLK: ev.Type = EvT_RightDoubleClick; break;
        default: return 0;
      }
      Push(ev);
      return 0;
    }
    case WM_NCDESTROY: {
      // The default handling comes first because ForgetWindow frees the record. No message follows
      // this one, so nothing looks for it later.
      LRESULT r = DefWindowProcW(h, m, wp, lp);
      ForgetWindow(h);
      return r;
    }
    default: break;
  }
  return DefWindowProcW(h, m, wp, lp);
}

// Returns true as well for a class that is already there, so a window can be reopened under its
// old number. A failed registration is not remembered and is tried again next time.
bool RegisterClassOnce(const std::wstring& name, WNDPROC proc, HBRUSH background, UINT style) {
  auto& r = R();
  std::lock_guard<std::recursive_mutex> g(r.M);
  if (r.Classes.count(name)) return true;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = style;
  wc.lpfnWndProc = proc;
  wc.hInstance = Instance();
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = background;
  wc.lpszClassName = name.c_str();
  // Takes icon resource 1 of the program, or the system's standard icon if there is none.
  wc.hIcon = LoadIconW(Instance(), MAKEINTRESOURCEW(1));
  if (!wc.hIcon) wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
  r.Classes.insert(name);
  return true;
}

// --- splitter ----------------------------------------------------------------------

SplitterRec* SplitterOf(HWND h) { return reinterpret_cast<SplitterRec*>(GetWindowLongPtrW(h, 0)); }

// The later tests win over the earlier ones. With height 200 and MinSecond 80 the maximum is 114,
// so 150 becomes 114. If MinFirst is 120 the result is 120: the upper part gets its minimum and
// the lower one keeps only 74.
int ClampPos(const SplitterRec& s, int pos, int height) {
  int max = height - kSplitterBar - s.MinSecond;
  if (pos > max) pos = max;
  if (pos < s.MinFirst) pos = s.MinFirst;
  if (pos < 0) pos = 0;
  return pos;
}

// Each change of Pos ends here, so this is where it is clamped and SecondSize is brought up to
// date. In a client area 300 high, Pos 100 gives First 100, the bar 6 and Second 194. A part that
// is null is left out.
void LayoutSplitter(HWND h, SplitterRec& s) {
  RECT rc;
  GetClientRect(h, &rc);
  int w = rc.right, ht = rc.bottom;
  s.Pos = ClampPos(s, s.Pos, ht);
  s.SecondSize = ht - s.Pos - kSplitterBar;
  if (s.First) MoveWindow(s.First, 0, 0, w, s.Pos, TRUE);
  if (s.Second) MoveWindow(s.Second, 0, s.Pos + kSplitterBar, w, ht - s.Pos - kSplitterBar, TRUE);
}

// Called for drags by the user only; a resize or Win_SetSplitterPos queues nothing. The push
// merges, so a long drag leaves one waiting event.
void SplitterMoved(HWND h) {
  EventRec ev;
  ev.Kind = Ev_Gadget;
  ev.Window = RootNumber(h);
  ev.Control = Win_ControlNumber(h);
  ev.Type = EvT_Change;
  ev.Hwnd = h;
  Push(ev, true);
}

LRESULT CALLBACK SplitterProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  SplitterRec* s = SplitterOf(h);
  switch (m) {
    case WM_NCCREATE:
      // The extra bytes start as zero, so messages before this one see a null record; that is why
      // the cases below test s.
      SetWindowLongPtrW(h, 0, reinterpret_cast<LONG_PTR>(new SplitterRec));
      break;
    case WM_NCDESTROY:
      delete s;
      // Cleared because ControlProc still gets this message, and nothing may find the freed record
      // afterwards.
      SetWindowLongPtrW(h, 0, 0);
      break;
    case WM_SIZE:
      // With a fixed lower part of 150, a client height growing from 400 to 500 moves Pos from 244
      // to 344. The layout then applies the minimum sizes.
      if (s) {
        // With the second part fixed, a resize moves the bar instead.
        if (s->SecondFixed && s->SecondSize >= 0) s->Pos = HIWORD(lp) - kSplitterBar - s->SecondSize;
        LayoutSplitter(h, *s);
      }
      return 0;
    case WM_SETCURSOR:
      if (LOWORD(lp) == HTCLIENT) {
        SetCursor(LoadCursorW(nullptr, IDC_SIZENS));
        return TRUE;
      }
      break;
    case WM_LBUTTONDOWN:
      if (s) {
        s->Dragging = true;
        s->DragOffset = GET_Y_LPARAM(lp) - s->Pos;
        // Capture keeps the mouse messages coming while the pointer is outside the thin bar, and
        // brings the button release here too.
        SetCapture(h);
      }
      return 0;
    case WM_MOUSEMOVE:
      if (s && s->Dragging) {
        RECT rc;
        GetClientRect(h, &rc);
        int pos = ClampPos(*s, GET_Y_LPARAM(lp) - s->DragOffset, rc.bottom);
        if (pos != s->Pos) {
          s->Pos = pos;
          LayoutSplitter(h, *s);
          SplitterMoved(h);
        }
      }
      return 0;
    case WM_LBUTTONUP:
    case WM_CAPTURECHANGED:
      if (s && s->Dragging) {
        // Cleared before ReleaseCapture, which sends WM_CAPTURECHANGED back into this procedure;
        // that nested call then finds nothing to do.
        s->Dragging = false;
        if (m == WM_LBUTTONUP) ReleaseCapture();
      }
      return 0;
    default: break;
  }
  // The rest, with forwarded commands and colour questions of the two parts, is handled as for any
  // container.
  return ControlProc(h, m, wp, lp);
}

// The splitter is registered by hand because it needs extra window bytes for its record pointer,
// which RegisterClassOnce does not provide. Calling this again is cheap, as known classes are
// skipped.
void RegisterLayerClasses() {
  RegisterClassOnce(kContainerClass, &ControlProc, reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1), CS_DBLCLKS);
  auto& r = R();
  std::lock_guard<std::recursive_mutex> g(r.M);
  if (r.Classes.count(kSplitterClass)) return;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &SplitterProc;
  wc.cbWndExtra = sizeof(LONG_PTR);
  wc.hInstance = Instance();
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = kSplitterClass;
  if (RegisterClassExW(&wc) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS) r.Classes.insert(kSplitterClass);
}

}  // namespace

// --- windows -----------------------------------------------------------------------

HWND Win_OpenWindow(int number, int x, int y, int inner_w, int inner_h, const std::string& title, uint32_t flags,
                    HWND owner) {
  auto& r = R();
  if (number < -1) return nullptr;
  // -1 asks for a free number. A number in use has its old window closed first, and that runs
  // ForgetWindow, so the number is free again below.
  if (number == -1) {
    std::lock_guard<std::recursive_mutex> g(r.M);
    while (r.Windows.count(r.NextWindow)) ++r.NextWindow;
    number = r.NextWindow++;
  } else if (Win_WindowHwnd(number)) {
    Win_CloseWindow(number);
  }
  std::wstring cls = L"WindowClass_" + std::to_wstring(number);
  if (!RegisterClassOnce(cls, &WindowProc, reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1), CS_DBLCLKS)) return nullptr;
  RegisterLayerClasses();

  DWORD style = WS_OVERLAPPED;
  if (flags & WinF_Caption) style |= WS_CAPTION;
  if (flags & WinF_SystemMenu) style |= WS_SYSMENU | WS_CAPTION;
  if (flags & WinF_SizeGadget) style |= WS_THICKFRAME;
  if (flags & WinF_MinimizeGadget) style |= WS_MINIMIZEBOX;
  if (flags & WinF_MaximizeGadget) style |= WS_MAXIMIZEBOX;
  if (flags & WinF_Maximize) style |= WS_MAXIMIZE;
  DWORD ex = WS_EX_CONTROLPARENT;
  if (flags & WinF_ToolWindow) ex |= WS_EX_TOOLWINDOW;
  // The caller gives the client size; this adds frame and caption. FALSE means no menu is counted,
  // so a menu bar attached later takes its height from the client area.
  RECT rc{0, 0, inner_w, inner_h};
  AdjustWindowRectEx(&rc, style, FALSE, ex);
  int w = rc.right - rc.left, h = rc.bottom - rc.top;
  if ((flags & WinF_CenterParent) && owner) {
    RECT pr;
    GetWindowRect(owner, &pr);
    x = pr.left + (pr.right - pr.left - w) / 2;
    y = pr.top + (pr.bottom - pr.top - h) / 2;
  }

  auto rec = std::make_unique<WindowRec>();
  rec->Number = number;
  WindowRec* raw = rec.get();
  {
    std::lock_guard<std::recursive_mutex> g(r.M);
    // Entered by number before the window exists and by handle only after creation succeeded. On
    // failure the entry is taken out again. The lock is not held while CreateWindowExW sends its
    // messages.
    r.Windows[number] = std::move(rec);
  }
  HWND hwnd = CreateWindowExW(ex, cls.c_str(), plat::Wide(title).c_str(), style, x, y, w, h, owner, nullptr,
                              Instance(), nullptr);
  if (!hwnd) {
    std::lock_guard<std::recursive_mutex> g(r.M);
    r.Windows.erase(number);
    return nullptr;
  }
  {
    std::lock_guard<std::recursive_mutex> g(r.M);
    raw->Hwnd = hwnd;
    r.WindowByHwnd[hwnd] = raw;
  }
  if (!(flags & WinF_Invisible)) ShowWindow(hwnd, (flags & WinF_Maximize) ? SW_SHOWMAXIMIZED : SW_SHOW);
  return hwnd;
}

// Must run on the thread that created the window, because DestroyWindow refuses others. The
// records are already gone when it returns. An unknown number does nothing.
void Win_CloseWindow(int number) {
  HWND h = Win_WindowHwnd(number);
  if (h) DestroyWindow(h);
}

HWND Win_WindowHwnd(int number) {
  std::lock_guard<std::recursive_mutex> g(R().M);
  WindowRec* w = WindowByNumber(number);
  return w ? w->Hwnd : nullptr;
}

int Win_WindowNumber(HWND hwnd) {
  std::lock_guard<std::recursive_mutex> g(R().M);
  WindowRec* w = WindowByHwnd(hwnd);
  return w ? w->Number : -1;
}

// The window must exist already, so a callback does not see the messages sent during its creation.
void Win_SetCallback(int number, WinCallback cb) {
  std::lock_guard<std::recursive_mutex> g(R().M);
  if (WindowRec* w = WindowByNumber(number)) w->Callback = cb;
}

void Win_SetSizeLimits(int number, int min_w, int min_h, int max_w, int max_h) {
  std::lock_guard<std::recursive_mutex> g(R().M);
  if (WindowRec* w = WindowByNumber(number)) {
    w->MinW = min_w;
    w->MinH = min_h;
    w->MaxW = max_w;
    w->MaxH = max_h;
  }
}

// Keeps the parent from painting over its children, which would flicker during a resize.
void Win_SetSmoothResize(int number) {
  HWND h = Win_WindowHwnd(number);
  if (!h) return;
  SetWindowLongPtrW(h, GWL_STYLE, GetWindowLongPtrW(h, GWL_STYLE) | WS_CLIPCHILDREN);
}

bool Win_AddShortcut(int number, uint16_t vk, bool ctrl, int command) {
  std::lock_guard<std::recursive_mutex> g(R().M);
  WindowRec* w = WindowByNumber(number);
  if (!w) return false;
  ACCEL a{};
  a.fVirt = static_cast<BYTE>(FVIRTKEY | (ctrl ? FCONTROL : 0));
  a.key = vk;
  a.cmd = static_cast<WORD>(command);
  w->Accels.push_back(a);
  // The new table is built before the old one is destroyed, so the window keeps its working
  // shortcuts if this fails.
  HACCEL table = CreateAcceleratorTableW(w->Accels.data(), static_cast<int>(w->Accels.size()));
  if (!table) return false;
  if (w->Accel) DestroyAcceleratorTable(w->Accel);
  w->Accel = table;
  return true;
}

// The handle is good until the next Win_AddShortcut or the end of the window, both of which
// destroy it, so fetch it anew instead of keeping it.
HACCEL Win_Shortcuts(int number) {
  std::lock_guard<std::recursive_mutex> g(R().M);
  WindowRec* w = WindowByNumber(number);
  return w ? w->Accel : nullptr;
}

// --- controls ----------------------------------------------------------------------

HWND Win_UseGadgetList(HWND parent) {
  // The former parent is returned so that a caller can put it back when its own controls are done.
  HWND old = tGadgetList;
  tGadgetList = parent;
  return old;
}

HWND Win_GadgetList() { return tGadgetList; }

HWND Win_CreateControl(int number, const wchar_t* cls, const std::string& text, DWORD style, int x, int y, int w,
                       int h, DWORD ex_style) {
  if (number < -1 || !tGadgetList) return nullptr;
  if (number == -1) {
    auto& r = R();
    std::lock_guard<std::recursive_mutex> g(r.M);
    while (r.Controls.count(r.NextControl)) ++r.NextControl;
    number = r.NextControl++;
  }
  // For a child window the menu parameter is the control id, hence the cast of the number.
  HWND hwnd = CreateWindowExW(ex_style, cls, plat::Wide(text).c_str(), style | WS_CHILD, x, y, w, h, tGadgetList,
                              reinterpret_cast<HMENU>(static_cast<intptr_t>(number)), Instance(), nullptr);
  if (!hwnd) return nullptr;
  Win_RegisterControl(hwnd, number);
  return hwnd;
}

// Keeps one record per number and per handle: a handle known as 5 and registered as 7 is found
// under 7 only. A window that held the number before loses its record but is not destroyed.
int Win_RegisterControl(HWND hwnd, int number, const ControlOpsRec* ops) {
  if (!hwnd || number < -1) return -1;
  auto& r = R();
  std::lock_guard<std::recursive_mutex> g(r.M);
  if (number == -1) {
    while (r.Controls.count(r.NextControl)) ++r.NextControl;
    number = r.NextControl++;
  }
  if (ControlRec* old = ControlByNumber(number)) {
    r.ControlByHwnd.erase(old->Hwnd);
    r.Controls.erase(number);
  }
  if (ControlRec* again = ControlByHwnd(hwnd)) {  // renumbered
    int n = again->Number;
    r.ControlByHwnd.erase(hwnd);
    r.Controls.erase(n);
  }
  auto c = std::make_unique<ControlRec>();
  c->Number = number;
  c->Hwnd = hwnd;
  c->Root = GetAncestor(hwnd, GA_ROOT);
  c->Class = ClassOf(hwnd);
  if (ops) c->Ops = *ops;
  r.ControlByHwnd[hwnd] = c.get();
  r.Controls[number] = std::move(c);
  // Puts the layer's number into the window as well, for controls that were created elsewhere with
  // another id.
  SetWindowLongPtrW(hwnd, GWLP_ID, number);
  SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(Win_DefaultFont()), TRUE);
  return number;
}

HWND Win_Control(int number) {
  std::lock_guard<std::recursive_mutex> g(R().M);
  ControlRec* c = ControlByNumber(number);
  return c ? c->Hwnd : nullptr;
}

int Win_ControlNumber(HWND hwnd) {
  std::lock_guard<std::recursive_mutex> g(R().M);
  ControlRec* c = ControlByHwnd(hwnd);
  return c ? c->Number : -1;
}

void Win_SetControlText(int number, const std::string& text) {
  HWND h = nullptr;
  ControlOpsRec ops;
  {
    std::lock_guard<std::recursive_mutex> g(R().M);
    ControlRec* c = ControlByNumber(number);
    if (!c) return;
    h = c->Hwnd;
    // Copied out so that the control's own function runs without the lock.
    ops = c->Ops;
  }
  if (ops.SetText) ops.SetText(h, text);
  else SetWindowTextW(h, plat::Wide(text).c_str());
}

std::string Win_GetControlText(int number) {
  HWND h = nullptr;
  ControlOpsRec ops;
  {
    std::lock_guard<std::recursive_mutex> g(R().M);
    ControlRec* c = ControlByNumber(number);
    if (!c) return std::string();
    h = c->Hwnd;
    ops = c->Ops;
  }
  return ops.GetText ? ops.GetText(h) : WindowText(h);
}

void Win_SetControlData(int number, intptr_t value) {
  std::lock_guard<std::recursive_mutex> g(R().M);
  if (ControlRec* c = ControlByNumber(number)) c->Data = value;
}

intptr_t Win_GetControlData(int number) {
  std::lock_guard<std::recursive_mutex> g(R().M);
  ControlRec* c = ControlByNumber(number);
  return c ? c->Data : 0;
}

// The colours show only if the parent asks AnswerColor: a layer window does, and so does a
// container with forwarding on. CLR_DEFAULT for both restores the normal look.
void Win_SetControlColor(int number, COLORREF text, COLORREF back) {
  HWND h = nullptr;
  {
    std::lock_guard<std::recursive_mutex> g(R().M);
    ControlRec* c = ControlByNumber(number);
    if (!c) return;
    c->TextColor = text;
    // A brush in the old colour would go on being used, so it is deleted here and AnswerColor
    // makes the new one at the next paint.
    if (c->BackColor != back && c->BackBrush) {
      DeleteObject(c->BackBrush);
      c->BackBrush = nullptr;
    }
    c->BackColor = back;
    h = c->Hwnd;
  }
  InvalidateRect(h, nullptr, TRUE);
}

HWND Win_ToolTipWindow(int window) {
  std::lock_guard<std::recursive_mutex> g(R().M);
  WindowRec* w = WindowByNumber(window);
  return w ? w->ToolTip : nullptr;
}

void Win_SetControlToolTip(int number, const std::string& tip) {
  HWND h = Win_Control(number);
  if (!h) return;
  HWND root = GetAncestor(h, GA_ROOT);
  HWND tt = nullptr;
  {
    std::lock_guard<std::recursive_mutex> g(R().M);
    WindowRec* w = WindowByHwnd(root);
    if (!w) return;
    // One tooltip window serves all controls of a top-level window and is made for the first tip.
    // The root owns it, so it is destroyed along with it.
    if (!w->ToolTip) {
      w->ToolTip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, L"", WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, 0,
                                   0, 0, 0, root, nullptr, Instance(), nullptr);
      // With a maximum width set, long tips wrap and line breaks in the text take effect.
      if (w->ToolTip) SendMessageW(w->ToolTip, TTM_SETMAXTIPWIDTH, 0, 400);
    }
    tt = w->ToolTip;
  }
  if (!tt) return;
  std::wstring text = plat::Wide(tip);
  TTTOOLINFOW ti{};
  // Older common controls refuse the full structure size but accept this one.
  ti.cbSize = TTTOOLINFOW_V2_SIZE;
  // uId is a window handle, and the tooltip watches that window's mouse messages itself, so nobody
  // has to relay them.
  ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  ti.hwnd = GetParent(h);
  ti.uId = reinterpret_cast<UINT_PTR>(h);
  ti.hinst = Instance();
  ti.lpszText = text.data();
  TTTOOLINFOW probe = ti;
  probe.lpszText = nullptr;
  // A tool is identified by its hwnd and uId. The probe finds out whether this control has a tip
  // already, which decides between update and add; its text pointer is null so that no text is
  // copied into the buffer.
  if (SendMessageW(tt, TTM_GETTOOLINFOW, 0, reinterpret_cast<LPARAM>(&probe)))
    SendMessageW(tt, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&ti));
  else
    SendMessageW(tt, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
}

void Win_EnableDropFiles(int number) {
  HWND h = nullptr;
  {
    std::lock_guard<std::recursive_mutex> g(R().M);
    ControlRec* c = ControlByNumber(number);
    if (!c) return;
    c->DropFiles = true;
    // Installed before the window starts to accept files, so that no drop can reach the old
    // procedure.
    EnsureLayerProc(c);
    h = c->Hwnd;
  }
  DragAcceptFiles(h, TRUE);
}

void Win_EnablePrivateDrop(int number, int type, DWORD effect) {
  std::lock_guard<std::recursive_mutex> g(R().M);
  if (ControlRec* c = ControlByNumber(number)) {
    c->PrivateDrop = type;
    c->PrivateEffect = effect;
  }
}

int Win_PrivateDropType(int number) {
  std::lock_guard<std::recursive_mutex> g(R().M);
  ControlRec* c = ControlByNumber(number);
  return c ? c->PrivateDrop : 0;
}

HWND Win_CreateImage(int number, int x, int y, int w, int h, HBITMAP image, DWORD ex_style) {
  // SS_NOTIFY makes a static control send its clicks, which TranslateCommand turns into events;
  // without it the picture would stay silent.
  HWND hwnd = Win_CreateControl(number, L"Static", "", WS_VISIBLE | SS_BITMAP | SS_NOTIFY, x, y, w, h, ex_style);
  if (hwnd && image) SendMessageW(hwnd, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(image));
  if (hwnd) SetWindowPos(hwnd, nullptr, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE);  // SS_BITMAP resizes itself
  return hwnd;
}

HWND Win_CreateHyperLink(int number, int x, int y, int w, int h, const std::string& text, COLORREF color,
                         COLORREF hover, bool underline) {
  HWND hwnd = Win_CreateControl(number, L"Static", text, WS_VISIBLE | SS_NOTIFY | SS_LEFT, x, y, w, h);
  if (!hwnd) return nullptr;
  std::lock_guard<std::recursive_mutex> g(R().M);
  // Win_CreateControl has just registered the handle, so the record is there.
  ControlRec* c = ControlByHwnd(hwnd);
  c->Link = true;
  c->LinkColor = color;
  c->HoverColor = hover;
  c->Underline = underline;
  EnsureLayerProc(c);
  return hwnd;
}

HWND Win_CreateContainer(int number, int x, int y, int w, int h) {
  // A container may be created before any layer window has registered the classes.
  RegisterLayerClasses();
  HWND hwnd = Win_CreateControl(number, kContainerClass, "", WS_VISIBLE | WS_CLIPCHILDREN, x, y, w, h,
                                WS_EX_CONTROLPARENT);
  // Without this, the commands and notifications of the children would end in the container and
  // never become events.
  if (hwnd) Win_ForwardEvents(hwnd);
  return hwnd;
}

HWND Win_CreateSplitter(int number, int x, int y, int w, int h, HWND first, HWND second, uint32_t flags) {
  RegisterLayerClasses();
  HWND hwnd = Win_CreateControl(number, kSplitterClass, "", WS_VISIBLE | WS_CLIPCHILDREN, x, y, w, h,
                                WS_EX_CONTROLPARENT);
  if (!hwnd) return nullptr;
  Win_ForwardEvents(hwnd);
  SplitterRec* s = SplitterOf(hwnd);
  s->First = first;
  s->Second = second;
  s->SecondFixed = (flags & SplitF_SecondFixed) != 0;
  s->Pos = h / 2;
  // The parts must exist beforehand, created under some other parent. From here on their messages
  // go to the splitter, which passes them up. The window has already been sized during creation,
  // so an explicit layout follows.
  if (first) SetParent(first, hwnd);
  if (second) SetParent(second, hwnd);
  LayoutSplitter(hwnd, *s);
  return hwnd;
}

void Win_SetSplitterPos(int number, int pos) {
  HWND h = Win_Control(number);
  // The number must be a splitter's, since the extra bytes of the window are read as a SplitterRec
  // pointer. The layout below clamps the position.
  SplitterRec* s = h ? SplitterOf(h) : nullptr;
  if (!s) return;
  s->Pos = pos;
  LayoutSplitter(h, *s);
}

int Win_GetSplitterPos(int number) {
  HWND h = Win_Control(number);
  SplitterRec* s = h ? SplitterOf(h) : nullptr;
  return s ? s->Pos : 0;
}

void Win_SetSplitterMinSizes(int number, int first, int second) {
  HWND h = Win_Control(number);
  SplitterRec* s = h ? SplitterOf(h) : nullptr;
  if (!s) return;
  s->MinFirst = first;
  s->MinSecond = second;
  LayoutSplitter(h, *s);
}

void Win_ForwardEvents(HWND container, bool notify) {
  if (!container) return;
  std::lock_guard<std::recursive_mutex> g(R().M);
  ControlRec* c = ControlByHwnd(container);
  if (!c) {
    // Containers that are not numbered (status bars, pages) get a record
    // too, under a number no control can have.
    static int next_hidden = INT32_MIN;
    auto rec = std::make_unique<ControlRec>();
    rec->Number = next_hidden++;
    rec->Hwnd = container;
    rec->Root = GetAncestor(container, GA_ROOT);
    c = rec.get();
    R().ControlByHwnd[container] = c;
    R().Controls[c->Number] = std::move(rec);
  }
  // Setting this again on a known container only changes the notify choice, as EnsureLayerProc
  // does its work once.
  c->Forward = true;
  c->ForwardNotify = notify;
  EnsureLayerProc(c);
}

// --- toolbars, status bars, menus ----------------------------------------------------

void Win_RegisterToolbar(int number, HWND hwnd) {
  std::lock_guard<std::recursive_mutex> g(R().M);
  R().Toolbars[number] = hwnd;
}

HWND Win_Toolbar(int number) {
  std::lock_guard<std::recursive_mutex> g(R().M);
  auto it = R().Toolbars.find(number);
  return it == R().Toolbars.end() ? nullptr : it->second;
}

void Win_RegisterStatusBar(int number, HWND hwnd, std::function<void(HWND, int)> fields) {
  std::lock_guard<std::recursive_mutex> g(R().M);
  R().StatusBars[number] = hwnd;
  // The layer window has to exist by now. Otherwise only the number is stored, and WM_SIZE will
  // not lay out this bar.
  if (WindowRec* w = WindowByHwnd(GetAncestor(hwnd, GA_ROOT))) w->StatusBars.emplace_back(hwnd, std::move(fields));
}

HWND Win_StatusBar(int number) {
  std::lock_guard<std::recursive_mutex> g(R().M);
  auto it = R().StatusBars.find(number);
  return it == R().StatusBars.end() ? nullptr : it->second;
}

void Win_RegisterMenu(int number, HMENU menu) {
  std::lock_guard<std::recursive_mutex> g(R().M);
  R().Menus[number] = menu;
}

HMENU Win_Menu(int number) {
  std::lock_guard<std::recursive_mutex> g(R().M);
  auto it = R().Menus.find(number);
  return it == R().Menus.end() ? nullptr : it->second;
}

// --- fonts and subclassing -------------------------------------------------------------

void Win_SetDefaultFont(HFONT font) {
  std::lock_guard<std::recursive_mutex> g(R().M);
  // Reaches only controls registered from now on. Controls do not copy a font, so it must live as
  // long as they use it; it is not deleted here.
  R().DefaultFont = font;
}

HFONT Win_DefaultFont() {
  std::lock_guard<std::recursive_mutex> g(R().M);
  return R().DefaultFont ? R().DefaultFont : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

WNDPROC Win_SubclassControl(HWND hwnd, WNDPROC proc) {
  if (!hwnd || !proc) return nullptr;
  WNDPROC old = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(proc)));
  // The new procedure finds the one to call next in the user-data slot, so that slot must not be
  // used for anything else on such a control.
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(old));
  std::lock_guard<std::recursive_mutex> g(R().M);
  R().Subclassed.push_back(hwnd);
  return old;
}

void Win_RestoreSubclassedControls() {
  std::vector<HWND> list;
  {
    std::lock_guard<std::recursive_mutex> g(R().M);
    // Taken out in one go, so the lock is free during the restore and a second call finds nothing
    // to undo.
    list.swap(R().Subclassed);
  }
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (!IsWindow(*it)) continue;
    LONG_PTR old = GetWindowLongPtrW(*it, GWLP_USERDATA);
    if (old) SetWindowLongPtrW(*it, GWLP_WNDPROC, old);
  }
}

// --- events --------------------------------------------------------------------------------

void Win_PushEvent(const EventRec& ev) { ThreadQueue().push_back(ev); }
// Like Win_PushEvent, this touches the queue of the calling thread only.
void Win_DiscardEvents() { ThreadQueue().clear(); }

// A timeout of 0 only polls, and a negative one waits without limit. Queued events go out before
// more messages are read, so one message that makes two events does not lose the second.
int Win_WaitEvent(EventRec& ev, int timeout_ms) {
  DWORD start = GetTickCount();
  for (;;) {
    if (!ThreadQueue().empty()) {
      ev = std::move(ThreadQueue().front());
      ThreadQueue().pop_front();
      return ev.Kind;
    }
    MSG msg;
    if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      // WM_QUIT is dropped and does not end the wait.
      if (msg.message == WM_QUIT) continue;
      HWND root = msg.hwnd ? GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
      int number = -1;
      HACCEL accel = nullptr;
      if (root) {
        std::lock_guard<std::recursive_mutex> g(R().M);
        if (WindowRec* w = WindowByHwnd(root)) {
          number = w->Number;
          accel = w->Accel;
        }
      }
      if (number >= 0) {
        // Comes before the key is queued or dispatched, so a shortcut arrives only as a menu
        // event: the WM_COMMAND it sends has a null lParam.
        if (accel && TranslateAcceleratorW(root, accel, &msg)) continue;
        bool key = msg.message >= WM_KEYFIRST && msg.message <= WM_KEYLAST;
        // These messages are queued in addition to being dispatched, and ahead of the events that
        // the dispatch produces. Application messages count only when addressed to the top-level
        // window itself.
        if (key || msg.message == WM_MOUSEWHEEL || (msg.hwnd == root && msg.message >= WM_APP)) {
          EventRec m;
          m.Kind = Ev_Message;
          m.Window = number;
          m.Message = msg.message;
          m.WParam = msg.wParam;
          m.LParam = msg.lParam;
          m.Hwnd = msg.hwnd;
          ThreadQueue().push_back(m);
        }
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      continue;
    }
    // A message sent from another thread is handled inside PeekMessageW,
    // which then reports nothing: the event it queued is there now.
    if (!ThreadQueue().empty()) continue;
    if (timeout_ms == 0) return ev.Kind = Ev_None;
    DWORD wait = INFINITE;
    if (timeout_ms > 0) {
      // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
      // gives 32 ms.
      DWORD spent = GetTickCount() - start;
      if (spent >= static_cast<DWORD>(timeout_ms)) return ev.Kind = Ev_None;
      wait = static_cast<DWORD>(timeout_ms) - spent;
    }
    // MWMO_INPUTAVAILABLE makes it return for input that an earlier peek has seen but left in the
    // queue; without it the wait could sleep on such input.
    MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
}

// --- clipboard -----------------------------------------------------------------------------

namespace {
// Another program may hold the clipboard for a moment.
bool OpenClipboardSoon() {
  // Gives up after 20 tries with 10 ms between them, so a caller is held for roughly 200 ms.
  for (int i = 0; i < 20; ++i) {
    if (OpenClipboard(nullptr)) return true;
    Sleep(10);
  }
  return false;
}
}  // namespace

bool Win_SetClipboardText(const std::string& text) {
  // Converted before opening, to hold the clipboard as briefly as possible.
  std::wstring w = plat::Wide(text);
  if (!OpenClipboardSoon()) return false;
  EmptyClipboard();
  bool ok = false;
  // The format needs the terminating zero, so "abc" takes 8 bytes.
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (w.size() + 1) * sizeof(wchar_t));
  if (mem) {
    void* p = GlobalLock(mem);
    memcpy(p, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
    GlobalUnlock(mem);
    ok = SetClipboardData(CF_UNICODETEXT, mem) != nullptr;
    // After a successful SetClipboardData the memory belongs to the system and must not be freed;
    // only a refused block is still ours.
    if (!ok) GlobalFree(mem);
  }
  CloseClipboard();
  return ok;
}

std::string Win_GetClipboardText() {
  if (!OpenClipboardSoon()) return std::string();
  std::string text;
  // The handle stays the clipboard's: it is not freed, and the text is copied before the clipboard
  // is closed. An empty result means either no text or a clipboard that could not be opened.
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
    if (const wchar_t* p = static_cast<const wchar_t*>(GlobalLock(h))) {
      text = plat::Narrow(p);
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  return text;
}

}  // namespace vk
