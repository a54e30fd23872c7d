/*
 * Converts the values of group Ex to row texts and edited texts back to values. The position in
 * kRows is also the Settings_GetEx and Settings_SetEx index, so texts must come back in the order
 * Advanced_ValueTexts gave them.
 */
#include "gui/model/AdvancedSettings.h"

#include <limits>

#include "core/Settings.h"

namespace vk {

namespace {

// Rows 7 and 11 show another name than their key.
constexpr AdvancedRowDef kRows[kSettingsExKeyCount] = {
    {"tr_MinInterval", false},        {"tr_Interval", false},           {"piece_ErrSha1DetectPeer", true},
    {"peer_CurnConnect", false},      {"peer_TimeDisconnect", false},   {"peer_Piece_TimeOut", false},
    {"peer_MaxRequest", false},       {"peer_MaxRequestBlock", false},  {"usbPlug_On", true},
    {"usbPlug_Torrent_MaskView", false}, {"usbPlug_SendDelay", false}, {"usbPlug_FindDeviceMsDelay", false},
    {"usbPlug_PID", false},           {"usbPlug_VID", false},           {"usbPlug_VersionNumber", false},
    {"usbPlug_Index", false},
};

}  // namespace

std::span<const AdvancedRowDef> Advanced_Rows() { return kRows; }

std::vector<std::string> Advanced_ValueTexts(SettingsBlock& s) {
  std::vector<std::string> values;
  for (int i = 0; i < kSettingsExKeyCount; ++i) {
    const int32_t v = Settings_GetEx(s, i);
    values.push_back(kRows[i].OnOff ? (v == 1 ? kOn : kOff) : std::to_string(v));
  }
  return values;
}

int64_t Advanced_ParseNumber(std::string_view text) {
  int64_t v = 0;
  for (char c : text) {
    // A minus sign ends the run too: "-5" gives 0, "12a" gives 12.
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
    // Checked after each digit, so the 64-bit product cannot overflow: "2147483648" returns
    // 2147483647 at its tenth digit.
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  }
  return v;
}

void Window_ApplyAdvancedSettings(SettingsBlock& s, const std::vector<std::string>& values) {
  // A shorter list leaves the remaining values unchanged; surplus texts are ignored.
  for (int i = 0; i < kSettingsExKeyCount && i < static_cast<int>(values.size()); ++i) {
    if (kRows[i].OnOff) {
      Settings_SetEx(s, i, values[static_cast<size_t>(i)] == kOn ? 1 : 0);
      continue;
    }
    const SettingsExKeyInfo k = Settings_ExKey(i);
    int64_t v = Advanced_ParseNumber(values[static_cast<size_t>(i)]);
    // Lo above Hi marks a row without a range. With Max 255, 300 becomes Default or 255; numbers
    // up to Max pass unchanged, even outside Lo to Hi.
    if (v > k.Max) v = k.Lo <= k.Hi ? k.Default : k.Max;
    Settings_SetEx(s, i, static_cast<int32_t>(v));
  }
}

}  // namespace vk
