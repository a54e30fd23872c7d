// The table of page "Дополнительно" of the settings window: the sixteen
// values of group Ex as rows of a shown name and a value text, read back
// into the settings block.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/Structures.h"

namespace vk {

inline constexpr const char* kOn = "Вкл";
inline constexpr const char* kOff = "Выкл";
inline constexpr const char* kAdvancedResetTitle = "Vorlik - расширенные настройки.";
inline constexpr const char* kAdvancedResetQuestion = "Вы действительно хотите установить настройки по умолчанию ?";
inline constexpr const char* kAdvancedNote =
    "Не изменяйте эти настрйки если не уверены, поскольку это может нарушить нормальную работу программы.";
inline constexpr const char* kAdvancedResetTip = "Установить настройки по умолчанию";
inline constexpr int kAdvancedEditChars = 8;

struct AdvancedRowDef {
  const char* Name;  // column "Параметр"
  bool OnOff;        // "Вкл"/"Выкл" through the popup menu; else a number edited in place
};
// Row i is value i of group Ex (Settings_ExKey).
std::span<const AdvancedRowDef> Advanced_Rows();

// The value texts of the rows from the block; the caller holds SettingsMutex.
std::vector<std::string> Advanced_ValueTexts(SettingsBlock& s);
// The decimal number at the start of a text, 0 when it starts with no
// digit; a longer run of digits than any field holds stops at INT32_MAX.
int64_t Advanced_ParseNumber(std::string_view text);
// Stores the value texts into the block (the caller holds SettingsMutex):
// an on/off row 1 for "Вкл", else 0; a numeric row its number. A number
// beyond the field: the default on a row with a valid range (it is outside
// that range), the field's largest value on the others.
void Window_ApplyAdvancedSettings(SettingsBlock& s, const std::vector<std::string>& values);

}  // namespace vk
