/*
 * Carries the settings window's values from the settings into a form and back. Constant tables
 * describe the controls and tie each value control to a settings field, so loading and applying
 * walk the same list. While the window is open, small stateless rules judge typed numbers,
 * dependent controls, page changes and address ranges. Applying then stores the form, reopens the
 * port, reruns the queue and raises the change flag before the USB module and the file are served;
 * SettingsMutex is taken separately for each step that needs it, not held throughout.
 */
#include "gui/model/SettingsForm.h"

#include <mutex>

#include "core/Core.h"
#include "core/Neighbours.h"
#include "core/Settings.h"
#include "core/Torrent.h"
#include "gui/model/AdvancedSettings.h"
#include "peer/BlockPeer.h"
#include "peer/Peer.h"
#include "usb/model/UsbPlug.h"
#include "platform/net.h"

namespace vk {

SettingsApplyEnvRec SettingsApplyEnv;

namespace {

using K = SetKind;

// The page containers 97 to 103 are named as parents but have no entry here, so they must exist
// before the table is walked. Positions count from the parent's corner: check box 116 at 10, 34
// lies inside container 115, which itself sits at 10, 94 of page 99. A value control added here
// also needs an entry in kFields, or it is neither loaded nor stored.
constexpr SettingsCtlDef kLayout[] = {
    // page 0 "Разное"
    {-1, K::Header, 97, "Разное", 2, 0, 398, 16},
    {-1, K::Group, 97, "Системный трей", 2, 24, 398, 58},
    {104, K::Check, 97, "Сворачивать в трей", 16, 40, 190, 16},
    {105, K::Check, 97, "Закрывать в трей", 210, 40, 184, 16},
    {106, K::Check, 97, "Всплывающие уведомления", 16, 58, 190, 16},
    {107, K::Check, 97, "Активировать двойным кликом", 210, 58, 184, 16},
    {108, K::Check, 97, "Проверять обновления программы", 4, 90, 210, 16},
    // page 1 "Сеть"
    {-1, K::Header, 98, "Сеть", 2, 0, 398, 16},
    {-1, K::Frame, 98, "", 2, 30, 398, 34},
    {-1, K::Label, 98, "Порт для входящих соединений:", 8, 42, 188, 16},
    {109, K::Number, 98, "", 200, 38, 58, 20},
    {110, K::Check, 98, "Случайный порт", 270, 42, 124, 16},
    {-1, K::Group, 98, "Соединения", 2, 70, 398, 94},
    {-1, K::Label, 98, "Максимальное количество соединений:", 8, 92, 328, 16},
    {-1, K::Label, 98, "Максимум соединений на торрент:", 8, 116, 328, 16},
    {-1, K::Label, 98, "Число слотов раздачи для торрента:", 8, 140, 328, 16},
    {111, K::Number, 98, "", 340, 88, 50, 20},
    {112, K::Number, 98, "", 340, 112, 50, 20},
    {113, K::Number, 98, "", 340, 135, 50, 20},
    // page 2 "Оптимизация"
    {-1, K::Header, 99, "Оптимизация работы с сетью", 2, 0, 398, 16},
    {-1, K::Text, 99,
     "Включенная опция оптимизации работы с сетью, позволяет при правильной настройке, в большинстве случаев, "
     "свести к минимуму нагрузку на сеть и увеличить производительность.",
     10, 24, 380, 48},
    {114, K::Check, 99, "Включить оптимизацию", 10, 74, 384, 16},
    {115, K::Container, 99, "", 10, 94, 390, 244},
    {-1, K::Group, 115, "Ограничить число соединений если скорость больше заданной", 4, 8, 380, 88},
    {116, K::Check, 115, "Входящая:", 10, 34, 90, 16},
    {117, K::Number, 115, "", 102, 30, 50, 20},
    {-1, K::Label, 115, "КБ/с", 154, 34, 40, 16},
    {118, K::Check, 115, "Исходящая:", 210, 34, 90, 16},
    {119, K::Number, 115, "", 300, 30, 50, 20},
    {-2, K::Label, 115, "КБ/с", 352, 34, 30, 16},  // -2: the unit beside 119, always disabled
    {120, K::Check, 115, "Ограничить число соединений при ограничении скорости", 10, 54, 370, 16},
    {121, K::Check, 115, "Не блокировать локальных пиров", 10, 74, 200, 16},
    {122, K::Check, 115, "Не отправлять 'Have' пакеты неактвным пирам (не рекомендуется)", 8, 100, 370, 16},
    // page 3 "Торренты"
    {-1, K::Header, 100, "Торренты", 2, 0, 398, 16},
    {-1, K::Frame, 100, "", 2, 30, 400, 58},
    {-1, K::Label, 100, "Максимум активных торрентов:", 8, 42, 328, 16},
    {-1, K::Label, 100, "Максимум одновременных загрузок:", 8, 68, 328, 16},
    {123, K::Number, 100, "", 340, 38, 50, 20},
    {124, K::Number, 100, "", 340, 62, 50, 20},
    {125, K::Check, 100, "Последовательная загрузка частей (не рекомендуется)", 4, 100, 350, 16},
    // page 4 "Пиры"
    {-1, K::Header, 101, "Пиры", 2, 0, 398, 16},
    {-1, K::Frame, 101, "", 2, 30, 398, 36},
    {-1, K::Label, 101, "Максимум пиров на торрент:", 8, 42, 328, 16},
    {126, K::Number, 101, "", 340, 38, 50, 20},
    {127, K::Check, 101, "Обмен пирами", 4, 74, 120, 16},
    // page 5 "Локальные"
    {-1, K::Header, 102, "Локальные пиры", 2, 0, 398, 16},
    {-1, K::Text, 102,
     "Вы можете выделить некотрый диапазон(ы) IP адресов которые будут иметь приоритет на другими. Это значит что в "
     "первую очередь будет устанавливатся связь с пирами из указаных диапазонов адресов.",
     10, 24, 380, 50},
    {128, K::Check, 102, "Поиск локальных пиров", 10, 74, 384, 16},
    {129, K::Container, 102, "", 10, 94, 390, 244},
    {130, K::List, 129, "", 4, 4, 308, 154},
    {-1, K::Label, 129, "Не ограничивать скорость", 4, 166, 148, 16},
    {131, K::Check, 129, "Входящую", 154, 164, 74, 16},
    {132, K::Check, 129, "Исходящую", 232, 164, 80, 16},
    {133, K::Button, 129, "Добавить", 320, 4, 64, 24},
    {134, K::Button, 129, "Изменить", 320, 32, 64, 24},
    {135, K::Button, 129, "Удалить", 320, 60, 64, 24},
    {-1, K::Frame, 129, "", 316, 90, 70, 88},
    {-1, K::Text, 129, "Процент локальных пиров в торренте.", 320, 94, 64, 58},
    {136, K::Number, 129, "", 324, 154, 50, 20},
    {-1, K::Frame, 129, "", 4, 180, 380, 60},
    {138, K::Label, 129, "От:", 10, 196, 24, 16},
    {141, K::IpAddress, 129, "", 40, 190, 140, 20},
    {139, K::Label, 129, "До:", 208, 196, 24, 16},
    {142, K::IpAddress, 129, "", 238, 190, 140, 20},
    {137, K::Label, 129, "Имя:", 10, 222, 30, 16},
    {140, K::Edit, 129, "", 40, 216, 244, 20},
    {143, K::Button, 129, "Сохранить", 300, 214, 80, 22},
    // page 6 "Дополнительно" (its table: gui/model/AdvancedSettings.h)
    {-1, K::Header, 103, "Расширенные настройки", 2, 0, 398, 16},
    {-1, K::Text, 103, kAdvancedNote, 4, 30, 320, 30},
    {144, K::Button, 103, "Сброс", 330, 30, 70, 24},
    {145, K::List, 103, "", 4, 60, 396, 278},
};

// The index is the page number: item 5 belongs to container 97 + 5 = 102, and SettingsPage_Change
// relies on that same 5 for the range editor. Reordering the items means renumbering both.
constexpr PageItemDef kPages[kSettingsPageCount] = {
    {"Разное", 0}, {"Сеть", 0}, {"Оптимизация", 1}, {"Торренты", 0}, {"Пиры", 0}, {"Локальные", 1}, {"Дополнительно", 0},
};

constexpr TipDef kTips[] = {
    {104, "При сворачивании главного окна, убирать кнопку программы с панели задач"},
    {105, "При закрытии главного окна, не завершать работу программы"},
    {106, "Всплывающие окна, типа 'Balloon Tip'"},
    {107, "Сворачивать и разворачивать главное окно программы при двойном клике ЛКМ по значку в трее"},
    {108, "Проверка при запуске, наличия новых версий программы"},
    {109, "Этот порт будет использоваться для входящих соединений других торрент-клиентов"},
    {110, "Случайный выбор порта при запуске программы"},
    {120, "Ограничить число соединений если достигнут порог ограничения скорости торрента."},
    {121, "Данные правила не распространяются на локальных пиров."},
    {122, "Have-пакет информирует пира об скачанных частях от других пиров."},
    {kCtlAdvancedReset, kAdvancedResetTip},
};

constexpr SetColumnDef kRangeColumns[] = {{"Имя диапазона", 100, false}, {"От", 98, true}, {"До", 98, true}};

// The expression is pasted after "s.", so a nested member such as PeerSettings.Pex works as well
// as a plain one. The lambdas capture nothing, which lets them convert to the function pointers of
// FormFieldDef. The setter casts to the member's own type without looking at lo and hi, so a value
// must be in range before it gets there.
#define F(ctl, kind, lo, hi, expr)                                                        \
  FormFieldDef {                                                                          \
    ctl, kind, lo, hi, [](const SettingsRec& s) -> int32_t { return s.expr; },            \
        [](SettingsRec& s, int32_t v) { s.expr = static_cast<decltype(s.expr)>(v); }      \
  }
// SettingsForm_Load reads through this table and CopyForm writes through it. Controls 106, 109 and
// 128 also have side effects, which CopyForm handles by number.
const FormFieldDef kFields[] = {
    F(104, K::Check, 0, 1, MinimazeTray),
    F(105, K::Check, 0, 1, CloseTray),
    F(106, K::Check, 0, 1, BalloonTray),
    F(107, K::Check, 0, 1, HideShowTray),
    F(108, K::Check, 0, 1, Update),
    F(109, K::Number, 1000, 65535, Port),
    F(110, K::Check, 0, 1, RandomPort),
    F(111, K::Number, 1, 1000, MaxConnect),
    F(112, K::Number, 1, 100, MaxPeer),
    F(113, K::Number, 1, 20, SlotTorrent),
    F(114, K::Check, 0, 1, LanOptimization),
    F(116, K::Check, 0, 1, Check_InPeers),
    F(117, K::Number, 1, 99999, Spin_InPeers),
    F(118, K::Check, 0, 1, Check_OutPeers),
    F(119, K::Number, 1, 99999, Spin_OutPeers),
    F(120, K::Check, 0, 1, LimitPeer),
    F(121, K::Check, 0, 1, LocPeer),
    F(122, K::Check, 0, 1, NoHave),
    F(123, K::Number, 1, 20000, MaxActiveTorrent),
    F(124, K::Number, 1, 100, MaxLoad),
    F(125, K::Check, 0, 1, SerialLoadPiece),
    F(126, K::Number, 10, 10000, PeerSettings.MaxPeer),
    F(127, K::Check, 0, 1, PeerSettings.Pex),
    F(128, K::Check, 0, 1, PeerSettings.LocalPeer.On),
    F(131, K::Check, 0, 1, PeerSettings.LocalPeer.NoLimit_In),
    F(132, K::Check, 0, 1, PeerSettings.LocalPeer.NoLimit_Out),
    F(136, K::Number, 0, 100, PeerSettings.LocalPeer.Percent),
};
#undef F

// A control without a value reads as 0, so the rules below treat it as unchecked.
int32_t Value(const std::map<int, int32_t>& values, int control) {
  auto it = values.find(control);
  return it == values.end() ? 0 : it->second;
}

std::string Dotted(int32_t ip) { return plat::Net_AddrText(static_cast<uint32_t>(ip)); }

}  // namespace

std::string LocalRange_DeleteQuestion(size_t count) {
  return "Вы действительно хотите удалить " + std::to_string(count) + " строк из таблицы?";
}

std::span<const SettingsCtlDef> SettingsLayout() { return kLayout; }
std::span<const PageItemDef> SettingsPageItems() { return kPages; }
std::span<const TipDef> SettingsTips() { return kTips; }
std::span<const SetColumnDef> LocalRangeColumns() { return kRangeColumns; }
std::span<const FormFieldDef> SettingsForm_Fields() { return kFields; }

// Gives nullptr for a control that holds no settings value, such as container 115 or button 133.
const FormFieldDef* SettingsForm_Field(int control) {
  for (const FormFieldDef& f : kFields)
    if (f.Control == control) return &f;
  return nullptr;
}

SettingsFormRec SettingsForm_Load(SettingsBlock& s) {
  SettingsFormRec form;
  // One lock spans the whole load, so values, ranges and page all come from the same state of the
  // settings.
  std::lock_guard<Mutex> lock(s.SettingsMutex);
  for (const FormFieldDef& f : kFields) form.Values[f.Control] = f.Get(s);
  for (const LocalRangeRec& r : s.PeerSettings.LocalPeer.Ranges)
    form.Ranges.push_back({r.IpName, Dotted(r.IpStart), Dotted(r.IpEnd)});
  // The correction is written back to the settings too, not just to the form: a stored 7 becomes 0
  // in both.
  if (s.Pos >= kSettingsPageCount) s.Pos = 0;
  form.Pos = s.Pos;
  // Closes any edit left from before: mode 0 makes LocalRange_SaveCheck refuse with kMsgNoEditMode
  // until an add or edit sets mode 1 or 2.
  s.RangeEditMode = 0;
  s.RangeEditIndex = -2;
  return form;
}

int32_t NumberField_Value(std::string_view text, int32_t lo, int32_t hi, int32_t last) {
  // Nine digits give at most 999999999, which fits int32_t, so the loop below cannot overflow. A
  // longer text keeps the last value even if it is only leading zeros.
  if (text.empty() || text.size() > 9) return last;
  int32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return last;
    v = v * 10 + (c - '0');
  }
  // For the port range 1000 to 65535 and a last value of 5000, "8080" gives 8080, while "70000"
  // and "80" both give 5000.
  return v >= lo && v <= hi ? v : last;
}

SettingsEnabledRec SettingsForm_Enabled(const std::map<int, int32_t>& values) {
  SettingsEnabledRec e;
  // The port rule is inverted: the field is open unless the random port is checked, so an absent
  // 110 leaves it enabled while the other three are disabled by an absent check box.
  e.Port = Value(values, 110) != 1;
  e.InSpeed = Value(values, 116) == 1;
  e.LanGroup = Value(values, 114) == 1;
  e.LocalGroup = Value(values, 128) == 1;
  return e;
}

int SettingsPage_Change(int8_t& shown, uint8_t pos, int selected, bool& reset_editor) {
  reset_editor = false;
  // Before the first change shown is -1 and the visible page is the stored one. With pos 5 and
  // item 2 selected, shown first becomes 5, then 5 is returned for hiding, the editor is reset and
  // shown ends as 2.
  if (shown == -1) shown = static_cast<int8_t>(pos);
  // Selecting nothing, an item outside the tree or the page already shown hides nothing. Shown may
  // still have been filled from pos by then.
  if (selected < 0 || selected >= kSettingsPageCount || selected == shown) return -1;
  const int old = shown;
  reset_editor = old == 5;
  shown = static_cast<int8_t>(selected);
  return old;
}

std::string LocalRange_SaveCheck(uint8_t mode, int32_t index, size_t rows, int32_t from, int32_t to) {
  if (mode != 1 && mode != 2) return kMsgNoEditMode;
  // Index -1 means no row is chosen, which is fine for mode 1 but not for mode 2, since that needs
  // an existing row. The load's -2 fails in both modes.
  const bool row_ok = (index >= 0 && static_cast<size_t>(index) < rows) || (index == -1 && mode == 1);
  if (!row_ok) return kMsgNoSuchRow;
  if (from == 0 || to == 0) return kMsgZeroAddress;
  if (BlockPeer_IpValue(to) < BlockPeer_IpValue(from)) return kMsgFromAboveTo;
  return "";
}

// --- OK and Apply ---------------------------------------------------------------

namespace {

// Step list 6 without the port: the values of the pages, under the lock.
// Returns whether the queue limits changed; port_wanted gets a new port.
bool CopyForm(SettingsBlock& s, const SettingsFormRec& form, uint16_t& port_wanted) {
  std::lock_guard<Mutex> lock(s.SettingsMutex);
  // Taken before the loop overwrites them, so the return value can tell whether the queue has to
  // run again.
  const uint16_t old_active = s.MaxActiveTorrent, old_load = s.MaxLoad;
  port_wanted = 0;
  for (const FormFieldDef& f : kFields) {
    auto it = form.Values.find(f.Control);
    // A control absent from the form keeps its setting; it is not reset to 0.
    if (it == form.Values.end()) continue;
    const int32_t v = it->second;
    switch (f.Control) {
      case 106:
        // Only a real change touches the balloons, so an OK that leaves the box alone does not
        // drop those waiting. A failed drop is ignored and the setting still holds.
        if (v != s.BalloonTray) {
          s.BalloonTray = static_cast<uint8_t>(v);
          AppState.BalloonShown = 0;
          AppState.BalloonPending = 0;
          // Only tried: the order settings before balloon queue never waits long.
          if (SettingsApplyEnv.DropWaitingBalloons) SettingsApplyEnv.DropWaitingBalloons(800);
        }
        break;
      case 109:
        // The new port is only handed out, not stored, because the listen server must be reopened
        // first and that cannot happen under this lock. 0 stands for no change.
        if (v != s.Port) port_wanted = static_cast<uint16_t>(v);
        break;
      case 128:
        // Compared before the setter runs, since afterwards both sides would be equal. The flag is
        // only raised here, never cleared.
        if (v != s.PeerSettings.LocalPeer.On) s.PeerSettings.LocalPeer.Changed = 1;
        f.Set(s, v);
        break;
      default: f.Set(s, v);
    }
  }
  // The ranges are rebuilt on every OK and Apply, changed or not.
  auto& ranges = s.PeerSettings.LocalPeer.Ranges;
  // The addresses go from dotted text back to numbers, the reverse of what SettingsForm_Load did.
  // This rebuild does not raise Changed; edits of the table are reported through local_edited in
  // Settings_ApplyForm.
  ranges.clear();
  for (const LocalRangeRowRec& r : form.Ranges) ranges.push_back({r.Name, Net_IpToLong(r.From), Net_IpToLong(r.To)});
  s.Pos = form.Pos;
  return s.MaxActiveTorrent != old_active || s.MaxLoad != old_load;
}

bool RerunQueue() {
  // On a busy list the wait ends after 1000 ms and false is returned. The new limits are already
  // stored by then; only this run of the queue is skipped.
  if (!Sync_TryLockMutexTimeout(TorrentListMutex, 1000)) return false;
  std::list<QueueChangeRec> changes;
  {
    // The mutex is already held from the timed try, so the guard adopts it and only releases it.
    // The inner block ends that hold before the announces go out.
    std::lock_guard<Mutex> lock(TorrentListMutex, std::adopt_lock);
    Torrent_ApplyQueueCollectChanges(changes);
  }
  // The announce queue takes TorrentListMutex itself.
  if (TorrentEnv.Tracker_QueueStartStopAnnounce)
    for (const QueueChangeRec& c : changes)
      TorrentEnv.Tracker_QueueStartStopAnnounce(c.TorrentKey, static_cast<uint8_t>(c.Change));
  return true;
}

}  // namespace

SettingsApplyResult Settings_ApplyForm(const SettingsFormRec& form, const std::vector<std::string>& advanced,
                                       uint8_t& local_edited) {
  SettingsBlock& s = Settings;
  SettingsApplyResult r;
  uint16_t port_wanted = 0;
  // Must come first: it stores the limits the queue run reads and finds out whether the port has
  // to be reopened. Its lock is gone when it returns, so the steps below can take their own.
  const bool limits_changed = CopyForm(s, form, port_wanted);

  // The port: reopened with no lock held, since a busy port asks the user;
  // the port stored afterwards (the typed one when the user gave up).
  if (port_wanted != 0) {
    const uint16_t opened = SettingsApplyEnv.ReopenListenPort ? SettingsApplyEnv.ReopenListenPort(port_wanted)
                                                              : Net_ReopenListenServer(port_wanted);
    std::lock_guard<Mutex> lock(s.SettingsMutex);
    // If 8080 was typed and the server opened on 8081, 8081 is stored; a result of 0 stores 8080.
    // PortChanged is set in both cases, so it reports the attempt rather than its success.
    s.Port = opened != 0 ? opened : port_wanted;
    r.PortChanged = 1;
  }
  // Runs between the two uses of SettingsMutex, so this function does not hold that lock while
  // waiting for the torrent list. QueueRerun stays 0 both when the limits are unchanged and when
  // the list was busy.
  if (limits_changed) r.QueueRerun = RerunQueue() ? 1 : 0;

  {
    std::lock_guard<Mutex> lock(s.SettingsMutex);
    Window_ApplyAdvancedSettings(s, advanced);
    // Follows the form, the port and the advanced table so that the range check covers all of
    // them.
    Settings_Validate(0);
    // Clearing the caller's flag keeps the next Apply from reporting the same edit again.
    if (local_edited) {
      s.PeerSettings.LocalPeer.Changed = 1;
      local_edited = 0;
    }
    // Raised last: the network thread's next copy sees every value above.
    s.SettingsChanged = 1;
    // Read after the range check and still under the lock, so the caller shows the port as it
    // finally stands.
    r.Port = s.Port;
  }
  if (SettingsApplyEnv.UsbPlug_ApplySetting) SettingsApplyEnv.UsbPlug_ApplySetting();
  else UsbPlug_ApplySetting();
  // Comes after the values are final and the lock is released. Any result other than 1 counts as a
  // failed write, which leaves Saved at 0 but undoes nothing: the new settings stay in force in
  // memory.
  r.Saved = (SettingsApplyEnv.SaveSettings ? SettingsApplyEnv.SaveSettings() : Settings_Save()) == 1 ? 1 : 0;
  return r;
}

}  // namespace vk
