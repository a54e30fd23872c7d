// The portable half of the settings window (4): its layout as a table, the
// form of its values with their ranges, the rules of its dependent
// controls, the local-range editor's checks, and OK/Apply: what changed in
// the settings and who must be told.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/Structures.h"

namespace vk {

inline constexpr const char* kSettingsTitle = "Vorlik - настройки программы.";
inline constexpr const char* kLocalRangesTitle = "Vorlik - локалные пиры.";
inline constexpr const char* kMsgSerialQuestion =
    "ВНИМАНИЕ!\nПоследовательная загрузка частей\nможет негативно сказаться на процессе\nобмена данными!\n\n"
    "Активировать последовательную загрузку частей?";
inline constexpr const char* kMsgChooseRow = "Выберите желаемую строку в таблице.";
inline constexpr const char* kMsgNoEditMode = "Не задан режим.";
inline constexpr const char* kMsgNoSuchRow = "Выбрана несуществующая строка в таблице.";
inline constexpr const char* kMsgZeroAddress = "IP адрес не может иметь нулевое значение.";
inline constexpr const char* kMsgFromAboveTo = "IP адрес в поле 'От' не может быть больше адреса в поле 'До'.";
// A failed write of "Setting.dat" from the window.
inline constexpr const char* kMsgSettingsSaveFailed =
    "Ошибка при сохранении настроек программы в файл Setting.dat!\nИзменения действуют до завершения работы программы.";
std::string LocalRange_DeleteQuestion(size_t count);

// --- layout ------------------------------------------------------------------
inline constexpr int kCtlPageTree = 96;
inline constexpr int kCtlFirstPage = 97;  // containers 97..103, one per tree item
inline constexpr int kSettingsPageCount = 7;
inline constexpr int kCtlLanGroup = 115;
inline constexpr int kCtlLocalGroup = 129;
inline constexpr int kCtlLocalRanges = 130;
inline constexpr int kCtlRangeAdd = 133, kCtlRangeEdit = 134, kCtlRangeDelete = 135;
inline constexpr int kCtlRangeName = 140, kCtlRangeFrom = 141, kCtlRangeTo = 142, kCtlRangeSave = 143;
inline constexpr int kCtlRangeFirst = 137, kCtlRangeLast = 143;  // the editor
inline constexpr int kCtlAdvancedReset = 144;
inline constexpr int kCtlAdvancedList = 145;
inline constexpr int kCtlSettingsSeparator = 146;
inline constexpr int kCtlSettingsOk = 147, kCtlSettingsCancel = 148, kCtlSettingsApply = 149;
inline constexpr int kCtlSerialLoad = 125;
inline constexpr int kSettingsW = 540, kSettingsH = 400;

enum class SetKind : uint8_t {
  Check,      // check box of the form
  Number,     // number field with arrows of the form
  Label,      // text, no wrap
  Text,       // text with word wrap
  Header,     // the page's header band
  Group,      // group box
  Frame,      // plain frame
  Button,
  List,
  IpAddress,
  Edit,
  Container,  // a child container (115, 129)
};
struct SettingsCtlDef {
  int Id;      // -1: no number of its own
  SetKind Kind;
  int Parent;  // a page container or 115/129
  const char* Text;
  int16_t X, Y, W, H;
};
// Every control of the seven pages, parents before children.
std::span<const SettingsCtlDef> SettingsLayout();
// The page tree: text and level (0 top, 1 child of the item before) of items 0..6.
struct PageItemDef {
  const char* Text;
  uint8_t Level;
};
std::span<const PageItemDef> SettingsPageItems();
struct TipDef {
  int Id;
  const char* Text;
};
std::span<const TipDef> SettingsTips();
// The columns of list 130.
struct SetColumnDef {
  const char* Title;
  int16_t Width;
  bool Centred;
};
std::span<const SetColumnDef> LocalRangeColumns();

// --- the form ------------------------------------------------------------------
struct FormFieldDef {
  int Control;
  SetKind Kind;  // Check or Number
  int32_t Lo, Hi;
  int32_t (*Get)(const SettingsRec& s);
  void (*Set)(SettingsRec& s, int32_t v);
};
std::span<const FormFieldDef> SettingsForm_Fields();
const FormFieldDef* SettingsForm_Field(int control);

// One row of list 130 as it shows: name and the two dotted addresses.
struct LocalRangeRowRec {
  std::string Name;
  std::string From;
  std::string To;
};

struct SettingsFormRec {
  std::map<int, int32_t> Values;  // by control number
  std::vector<LocalRangeRowRec> Ranges;
  uint8_t Pos = 0;  // the selected tree item
};

// The form of the settings (SettingsMutex is taken here); a Pos past the
// last page becomes 0.
SettingsFormRec SettingsForm_Load(SettingsBlock& s);
// The value of a number field: its number while it lies in lo..hi, else the
// last valid value.
int32_t NumberField_Value(std::string_view text, int32_t lo, int32_t hi, int32_t last);

// Which dependent controls are enabled for these values (118, 119 and the
// unit beside 119 never are).
struct SettingsEnabledRec {
  bool Port = true;       // 109: not while "Случайный порт" is checked
  bool InSpeed = true;    // 117
  bool LanGroup = true;   // container 115
  bool LocalGroup = true; // container 129
};
SettingsEnabledRec SettingsForm_Enabled(const std::map<int, int32_t>& values);

// A page change of the tree: the page to hide (-1 none) for the newly
// selected item, and whether the range editor is to be reset; shown is
// SettingsShownPage and is updated.
int SettingsPage_Change(int8_t& shown, uint8_t pos, int selected, bool& reset_editor);

// "" when the range editor may save, else the message (in the order of
// the checks). from and to are addresses, first octet lowest.
std::string LocalRange_SaveCheck(uint8_t mode, int32_t index, size_t rows, int32_t from, int32_t to);

// --- OK and Apply ---------------------------------------------------------------
struct SettingsApplyEnvRec {
  // Reopens the listen server on the port; the port opened, 0 none.
  // Empty: Net_ReopenListenServer.
  std::function<uint16_t(uint16_t port)> ReopenListenPort;
  // Empties the waiting tray balloons when their queue's mutex is had within
  // the time-out; false when it was not. Empty: nothing waits.
  std::function<bool(uint16_t timeout_ms)> DropWaitingBalloons;
  // Starts or stops the USB display when usbPlug_On differs from its state.
  // Empty: UsbPlug_ApplySetting.
  std::function<void()> UsbPlug_ApplySetting;
  // Writes "Setting.dat"; empty: Settings_Save.
  std::function<int()> SaveSettings;
};
extern SettingsApplyEnvRec SettingsApplyEnv;

struct SettingsApplyResult {
  uint8_t Saved = 0;        // "Setting.dat" written
  uint8_t PortChanged = 0;  // the listen server was reopened
  uint16_t Port = 0;        // the port now set (field 109 shows it)
  uint8_t QueueRerun = 0;   // the queue ran again for new limits
};

// OK and Apply on the main thread: the page values into the settings, the
// advanced table, the range check of group Ex, the change flags for the
// network thread, the USB module, and "Setting.dat". The listen port is
// reopened with no lock held (its question may stay open), and the port it
// opened stored afterwards. local_edited is cleared once told.
SettingsApplyResult Settings_ApplyForm(const SettingsFormRec& form, const std::vector<std::string>& advanced,
                                       uint8_t& local_edited);

}  // namespace vk
