// The portable half of the IP-filter editor (window 12), its range editor,
// and the banned-peers window (13): rows as they show, the checks, and how
// OK hands the edited lists back under SettingsMutex.
#pragma once
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "core/Structures.h"

namespace vk {

inline constexpr const char* kIpFilterTitle = "IP-Фильтр";
inline constexpr const char* kIpFilterBoxTitle = "Vorlik - IP-фильтр.";
inline constexpr const char* kIpFilterNote = "Укажите диапазоны IP адресов, которые будут заблокированы";
inline constexpr const char* kIpFilterSwitch = "Использовать IP фильтр";
inline constexpr const char* kMsgIpFilterLong =
    "Список содержит много элеметов и его построение\nможет занять продолжительное время\n\nПродолжить?";
inline constexpr const char* kMsgDeleteRows = "Вы действительно хотите удалить выделеные строки в таблице?";
// A failed write of "ipfilter.dat" from the window.
inline constexpr const char* kMsgIpFilterSaveFailed =
    "Ошибка при сохранении IP-фильтра в файл ipfilter.dat!\nСписок не изменён.";
inline constexpr size_t kIpFilterAskAbove = 400;
inline constexpr const char* kRangeAddTitle = "Дбавление IP адреса";
inline constexpr const char* kRangeEditTitle = "Редактирование IP адреса";
inline constexpr const char* kMsgBadAddress = "Некорректный IP адрес";
inline constexpr const char* kBannedTitle = "Список заблокированых пиров";
inline constexpr const char* kBannedBoxTitle = "Vorlik";
inline constexpr const char* kBannedUntilExit = "После завершения работы программы";
inline constexpr const char* kBanTimePattern = "%hh:%ii:%ss %mm/%dd/%yyyy";

// Change marks of the two lists.
inline constexpr uint8_t kMarkEdited = 1;
inline constexpr uint8_t kMarkDeleted = 2;

// --- window 12 -------------------------------------------------------------------
struct IpFilterRowRec {
  std::string From;     // dotted
  std::string To;       // dotted
  std::string Comment;
  uint16_t Level = 0;   // the row's item value
};
// A copy of IpFilterList, taken under SettingsMutex.
std::list<IpFilterRangeRec> IpFilter_CopyList();
std::vector<IpFilterRowRec> IpFilter_RowsOf(const std::list<IpFilterRangeRec>& list);
std::list<IpFilterRangeRec> IpFilter_RangesOf(const std::vector<IpFilterRowRec>& rows);
// The range editor's OK: "" when the range is good, else the warning.
// Addresses first octet lowest; the first may be 0.
std::string IpRange_Check(int32_t first, int32_t last);
// OK of window 12: the switch always; with a change mark the rows are
// written to "ipfilter.dat" and, when that worked, installed as the new
// IpFilterList with the mark added to IpFilterChanged. false when the file
// could not be written (nothing is installed then).
bool IpFilter_ApplyWindow(uint8_t filter_on, uint8_t mark, const std::vector<IpFilterRowRec>& rows);

// --- window 13 -------------------------------------------------------------------
struct BanRowRec {
  std::string Ip;     // dotted
  std::string Added;  // kBanTimePattern
  std::string Until;  // the same and "  (" the time left ")", or kBannedUntilExit
  BanRec Ban;         // the ban as listed
};
// The caller holds SettingsMutex.
std::vector<BanRowRec> BanList_Rows(const std::list<BanRec>& bans, int32_t now);
std::string BanList_Header(int32_t now);  // control 199
// OK of window 13: lifts the bans the user deleted there, and only those:
// a ban set or renewed meanwhile stays. The mark goes into BanListChanged.
void BanList_LiftDeleted(const std::vector<BanRec>& deleted, uint8_t mark);

}  // namespace vk
