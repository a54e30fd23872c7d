/*
 * Prepares what the general page shows for one torrent. OutGui_SnapshotGeneralInfo copies the
 * needed fields out of the TorrentRec, and the texts and the two piece bars are made from that
 * copy alone. GeneralPage_Texts gives one text per control id, while OutGui_UpdatePieceBars draws
 * the downloaded and the availability bar. PieceBarsState carries the widths and the bits last
 * drawn from call to call, so that unchanged bars are not drawn again.
 */
#include "gui/model/GeneralPage.h"

#include <bit>
#include <cmath>
#include <cstdio>

#include "core/misc.h"
#include "gui/model/TorrentRows.h"

namespace vk {

namespace {

std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string Speed(int64_t v) { return Format_Size(v, 2) + "/c"; }
// A limit of 0 or below stands for no limit.
std::string Limit(int32_t v) { return v < 1 ? std::string("∞") : Speed(v); }

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

void OutGui_SnapshotGeneralInfo(GeneralSnapshotRec* s, const TorrentRec& t) {
  if (!s) return;
  s->Stats = t.Stats;
  // The current rates replace the speeds that came with the copy of Stats, so these two lines have
  // to follow it.
  s->Stats.DownSpeed = t.DownRate;
  s->Stats.UpSpeed = t.UpRate;
  const int64_t have = t.FilesInfo.HaveBytes;
  // Worked out as 100 / (total / have): 400 bytes in all with 100 present give 100 / 4 = 25. The
  // test of have keeps the inner division from dividing by 0.
  s->PercentDone = have <= 0 ? 0.0f
                             : static_cast<float>(100.0 / (static_cast<double>(t.Meta.TotalLength) /
                                                           static_cast<double>(have)));
  s->AddedDate = t.AddedDate;
  s->ActiveSeconds = t.ActiveSeconds;
  s->PieceCount = t.FilesInfo.PieceCount;
  s->PieceLength = t.Meta.PieceLength;
  s->SavePath = t.FilesInfo.SavePath;
  s->InfoHashHex = t.Meta.InfoHashHex;
  s->Comment = t.Meta.Comment;
  s->Publisher = t.Meta.Publisher;
  s->PublisherUrl = t.Meta.PublisherUrl;
  s->CreatedBy = t.Meta.CreatedBy;
  s->HaveBytes = have;
  s->TotalLength = t.Meta.TotalLength;
  s->HaveBits = t.FilesInfo.Map.HaveBits;
  s->AvailBits = t.Swarm.AvailBits;
  s->State = t.State;
  s->Flags = t.Flags;
}

int64_t Bits_CountSet(const std::vector<uint8_t>& bits) {
  int64_t n = 0;
  // The last byte is the spare one and holds no pieces. Writing i + 1 on the left, not size() - 1
  // on the right, keeps an empty vector from wrapping round.
  for (size_t i = 0; i + 1 < bits.size(); ++i) n += std::popcount(bits[i]);
  return n;
}

bool GeneralPage_IsLink(int control) { return control == 56 || (control >= 60 && control <= 63); }

std::vector<PageText> GeneralPage_Texts(const GeneralSnapshotRec* s, uint8_t data, uint8_t pause_all) {
  std::vector<PageText> out;
  // These have to be the same ids as in the list filled further down, or a control would keep the
  // text of the torrent shown before.
  const int controls[] = {17, 18, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53,
                          54, 55, 56, 57, 58, 59, 60, 61, 62, 63};
  if (!s || !data) {
    for (int c : controls) out.push_back({c, {}});
    return out;
  }
  const TorrentStatsRec& st = s->Stats;
  std::string created = Date_Format(kAddedDatePattern, s->AddedDate);
  if (!s->CreatedBy.empty()) created += "    программой '" + s->CreatedBy + "'";
  out = {
      {17, Fixed(st.Availability, 2)},
      {18, Format_TrimZeros(Fixed(s->PercentDone, 2)) + " %"},
      {43, OutGui_FormatDuration(s->ActiveSeconds)},
      {44, Format_Size(st.Downloaded, 2)},
      {45, Speed(st.DownSpeed)},
      {46, Limit(st.DownLimit)},
      {47, TorrentRow_StateText(s->State, s->Flags, pause_all)},
      {48, st.Eta < 1 ? std::string() : OutGui_FormatDuration(st.Eta)},
      {49, Format_Size(st.Uploaded, 2)},
      {50, Speed(st.UpSpeed)},
      {51, Limit(st.UpLimit)},
      {52, Format_Size(st.Wasted, 2)},
      {53, std::to_string(st.SeedsActive)},
      {54, std::to_string(st.PeersActive)},
      {55, Fixed(st.Ratio, 3)},
      {56, s->SavePath},
      {57, Format_Size(s->TotalLength, 3) + " (" + Format_Size(s->HaveBytes, 3) + " присутствует)"},
      {58, std::to_string(s->PieceCount) + " x " + Format_Size(s->PieceLength, 2) + " (" +
               std::to_string(Bits_CountSet(s->HaveBits)) + " присутствует)"},
      {59, created},
      {60, Upper(s->InfoHashHex)},
      {61, s->Comment},
      {62, s->Publisher},
      {63, s->PublisherUrl},
  };
  return out;
}

int16_t GeneralPage_DonePerMille(int64_t have, int64_t total) {
  if (have <= 0) return 0;
  // An integer quotient of 0 means that have exceeds total, and the bar then counts as full.
  // Otherwise a total of 3000 with 1000 present gives 1000 / 3, rounded to 333.
  if (total / have == 0) return 1000;
  return static_cast<int16_t>(std::lround(1000.0 / (static_cast<double>(total) / static_cast<double>(have))));
}

namespace {

// The bytes of the bits but the spare last one differ from the cache.
bool BitsDiffer(const std::vector<uint8_t>& bits, const std::vector<uint8_t>& cache) {
  if (bits.size() != cache.size()) return true;
  for (size_t i = 0; i + 1 < bits.size(); ++i)
    if (bits[i] != cache[i]) return true;
  return false;
}

}  // namespace

PieceBarsUpdate OutGui_UpdatePieceBars(PieceBarsState& st, int16_t panel_width, const GeneralSnapshotRec* s,
                                       uint8_t mode, uint8_t data) {
  PieceBarsUpdate u;
  const int w = panel_width - kBarWidthMargin;
  // WorkWidth takes over positive widths only. If the panel later shrinks to nothing, the bars are
  // still made at the last WorkWidth; before there is one, the call ends with nothing drawn.
  if ((w != st.BarWidthDrawn && w > 0) || st.WorkWidth == 0) {
    if (w <= 0) return u;  // no picture of that width can be made
    st.WorkWidth = w;
  }
  const bool width_changed = w != st.BarWidthDrawn;
  const bool have = s && data;

  // A bar is drawn anew when its bits or the width changed, and drawn empty
  // once when no torrent is shown (again on any refresh that is not the
  // per-second one).
  auto bar = [&](const std::vector<uint8_t>* bits, std::vector<uint8_t>& cache, PixelImage& img, auto draw) {
    // A cache of exactly one byte marks that the empty bar has been drawn already. The bits are
    // read only when have is set, because both calls below pass null without a torrent.
    if (have ? !(width_changed || BitsDiffer(*bits, cache)) : !(cache.size() != 1 || mode != 0)) return false;
    img.Reset(st.WorkWidth, kBarHeight, 0);
    draw(img);
    if (have) cache = *bits;
    else cache.assign(1, 0);
    return true;
  };
  u.Done = bar(have ? &s->HaveBits : nullptr, st.DoneBarCache, u.DoneImage, [&](PixelImage& img) {
    if (have)
      PieceBar_DrawDownloaded(img, GeneralPage_DonePerMille(s->HaveBytes, s->TotalLength), s->HaveBits, s->PieceCount);
    else
      PieceBar_DrawDownloaded(img, -1, {}, 0);
  });
  u.Avail = bar(have ? &s->AvailBits : nullptr, st.AvailBarCache, u.AvailImage, [&](PixelImage& img) {
    if (!have) {
      PieceBar_DrawAvailability(img, -1, {}, 0);
      return;
    }
    // A paused torrent counts as running here: in these three states the argument is 1 when no
    // seed and no peer is active, otherwise 0.
    const bool running = s->State == kStateDownloading || s->State == kStateSeeding || s->State == kStatePaused;
    PieceBar_DrawAvailability(img, running && s->Stats.SeedsActive + s->Stats.PeersActive <= 0 ? 1 : 0, s->AvailBits,
                              s->PieceCount);
  });

  // Set even when neither bar was drawn anew; Done and Avail tell which of the images were made in
  // this call.
  u.Repaint = true;
  // A width of 0 or below is not recorded, so BarWidthDrawn keeps the last usable one.
  if (w > 0) st.BarWidthDrawn = static_cast<int16_t>(w);
  return u;
}

}  // namespace vk
