// The general page: the copy of the selected torrent taken under
// TorrentListMutex, the value texts written from it, and the two piece bars
// redrawn when their bits or the width changed.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/Structures.h"
#include "gui/model/PieceBars.h"

namespace vk {

struct GeneralSnapshotRec {
  TorrentStatsRec Stats;  // DownSpeed and UpSpeed are the torrent's current rates
  float PercentDone = 0;
  int32_t AddedDate = 0;
  int32_t ActiveSeconds = 0;
  int32_t PieceCount = 0;
  int32_t PieceLength = 0;
  std::string SavePath;
  std::string InfoHashHex;
  std::string Comment;
  std::string Publisher;
  std::string PublisherUrl;
  std::string CreatedBy;
  int64_t HaveBytes = 0;
  int64_t TotalLength = 0;
  std::vector<uint8_t> HaveBits;
  std::vector<uint8_t> AvailBits;
  uint8_t State = 0;
  uint8_t Flags = 0;
};

// The caller holds TorrentListMutex. Nothing for a null snapshot.
void OutGui_SnapshotGeneralInfo(GeneralSnapshotRec* s, const TorrentRec& t);

struct PageText {
  int Control = 0;
  std::string Text;
};
// Controls 17, 18 and 43 to 63 with their texts; all empty without a
// snapshot or data.
std::vector<PageText> GeneralPage_Texts(const GeneralSnapshotRec* s, uint8_t data, uint8_t pause_all);
// Links (56, 60 to 63) are sized to their text's width + 2 when it changes.
bool GeneralPage_IsLink(int control);
// Present pieces over every byte of the bits but the spare last one.
int64_t Bits_CountSet(const std::vector<uint8_t>& bits);
// The downloaded bar's per mille.
int16_t GeneralPage_DonePerMille(int64_t have, int64_t total);

// --- piece bars ------------------------------------------------------------------
struct PieceBarsState {
  std::vector<uint8_t> DoneBarCache{0};
  std::vector<uint8_t> AvailBarCache{0};
  int16_t BarWidthDrawn = 0;
  int WorkWidth = 0;  // the work image, 0 while none exists
};

inline constexpr int kBarWidthMargin = 138;  // the bars are PanelWidth - 138 wide

struct PieceBarsUpdate {
  bool Done = false;  // a new picture for control 16
  PixelImage DoneImage;
  bool Avail = false;  // a new picture for control 15
  PixelImage AvailImage;
  bool Repaint = false;  // controls 16 and 15 are repainted at once
};
// mode as the refresh driver's: 0 every second, 1 immediate, 2 a resize.
PieceBarsUpdate OutGui_UpdatePieceBars(PieceBarsState& st, int16_t panel_width, const GeneralSnapshotRec* s,
                                       uint8_t mode, uint8_t data);

}  // namespace vk
