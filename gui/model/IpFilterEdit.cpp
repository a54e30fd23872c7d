#include "gui/model/IpFilterEdit.h"

#include <algorithm>
#include <mutex>

#include "core/Settings.h"
#include "core/misc.h"
#include "gui/model/SettingsForm.h"
#include "gui/model/TorrentRows.h"
#include "peer/BlockPeer.h"
#include "platform/net.h"

namespace vk {

namespace {

std::string Dotted(int32_t ip) { return plat::Net_AddrText(static_cast<uint32_t>(ip)); }

}  // namespace

std::list<IpFilterRangeRec> IpFilter_CopyList() {
  std::lock_guard<Mutex> lock(Settings.SettingsMutex);
  return Settings.IpFilterList;
}

std::vector<IpFilterRowRec> IpFilter_RowsOf(const std::list<IpFilterRangeRec>& list) {
  std::vector<IpFilterRowRec> rows;
  rows.reserve(list.size());
  for (const IpFilterRangeRec& r : list) rows.push_back({Dotted(r.IpStart), Dotted(r.IpEnd), r.Description, r.Level});
  return rows;
}

std::list<IpFilterRangeRec> IpFilter_RangesOf(const std::vector<IpFilterRowRec>& rows) {
  std::list<IpFilterRangeRec> list;
  for (const IpFilterRowRec& r : rows) list.push_back({Net_IpToLong(r.From), Net_IpToLong(r.To), r.Comment, r.Level});
  return list;
}

std::string IpRange_Check(int32_t first, int32_t last) {
  if (last == 0) return kMsgBadAddress;
  if (BlockPeer_IpValue(last) < BlockPeer_IpValue(first)) return kMsgFromAboveTo;
  return "";
}

bool IpFilter_ApplyWindow(uint8_t filter_on, uint8_t mark, const std::vector<IpFilterRowRec>& rows) {
  std::list<IpFilterRangeRec> ranges;
  if (mark != 0) {
    ranges = IpFilter_RangesOf(rows);
    // The file is written before anything changes in memory, with no lock
    // held; a list that could not be kept is not installed either.
    if (IpFilter_WriteFile(ranges) != 1) return false;
  }
  std::lock_guard<Mutex> lock(Settings.SettingsMutex);
  Settings.IP_Filter = filter_on ? 1 : 0;
  if (mark != 0) {
    Settings.IpFilterList = std::move(ranges);
    // Added, not stored: a change the network thread has not taken yet
    // (a reload of the file) must not be lost.
    Settings.IpFilterChanged |= mark;
  }
  return true;
}

std::string BanList_Header(int32_t now) { return "Список актуален на момент: " + Date_Format(kBanTimePattern, now); }

std::vector<BanRowRec> BanList_Rows(const std::list<BanRec>& bans, int32_t now) {
  std::vector<BanRowRec> rows;
  for (const BanRec& b : bans) {
    BanRowRec r;
    r.Ip = Dotted(b.Ip);
    r.Added = Date_Format(kBanTimePattern, b.Added);
    r.Until = b.Until <= 0 ? std::string(kBannedUntilExit)
                           : Date_Format(kBanTimePattern, b.Until) + "  (" +
                                 OutGui_FormatDuration(ClampToInt32(int64_t(b.Until) - now)) + ")";
    r.Ban = b;
    rows.push_back(std::move(r));
  }
  return rows;
}

void BanList_LiftDeleted(const std::vector<BanRec>& deleted, uint8_t mark) {
  if (mark == 0) return;
  std::lock_guard<Mutex> lock(Settings.SettingsMutex);
  auto& bans = Settings.BanList;
  // A ban is the one the window listed when its address and its start are
  // the same; a renewal gives it a new start.
  for (auto it = bans.begin(); it != bans.end();) {
    const bool lifted = std::any_of(deleted.begin(), deleted.end(),
                                    [&](const BanRec& d) { return d.Ip == it->Ip && d.Added == it->Added; });
    it = lifted ? bans.erase(it) : std::next(it);
  }
  Settings.BanListChanged |= mark;
}

}  // namespace vk
