/*
 * Computes the rows of the files page from a PieceMapRec snapshot and passes on only those that
 * changed. FilesTabModel::BuildBlocks comes first: it cuts the piece bits of each file out of the
 * torrent's bits into Blocks and counts the present ones. Update then compares each file with the
 * row it last sent and makes cells for those that differ. It reads the piece counts from Blocks,
 * so both calls need the same snapshot. ExtIconCache stands apart and maps extensions to image
 * indexes.
 */
#include "gui/model/FilesTab.h"

#include <algorithm>
#include <bit>
#include <cstdio>

#include "core/misc.h"

namespace vk {

int32_t OutGui_BuildFilePieceMap(const std::vector<uint8_t>& have, int64_t byte_count, FilePiecesBlock& block,
                                 int32_t first, int32_t last) {
  // Without any bits the block stays as it was, and just the count of 0 goes back.
  if (byte_count <= 0) return 0;
  // Counted in 64 bits: at least one piece, at most the pieces the bits hold.
  const int64_t c = std::clamp<int64_t>(int64_t{last} - first + 1, 1, std::max<int64_t>(8 * byte_count, 1));
  if (block.Count != c || block.Bits.size() != static_cast<size_t>(c / 8 + 4)) {
    block.Count = static_cast<int32_t>(c);
    block.Bits.assign(static_cast<size_t>(c / 8 + 4), 0);
  } else {
    std::fill(block.Bits.begin(), block.Bits.end(), 0);
  }
  // A byte of the bits given, 0 outside them.
  auto at = [&](int64_t i) -> uint8_t {
    return i >= 0 && i < static_cast<int64_t>(have.size()) ? have[static_cast<size_t>(i)] : 0;
  };
  // The last piece the bits hold (the spare byte holds none).
  const int64_t end = std::min<int64_t>(last, 8 * byte_count - 1);
  // A file need not start on a byte boundary, so an output byte is put together from two
  // neighbours. With first 10 and last 20, b is 2 and s is 1: byte 0 takes the upper six bits of
  // have[1] and the lower two of have[2], which makes its bit 0 piece 10.
  const int64_t b = ((first % 8) + 8) % 8;
  const int64_t s = (first - b) / 8;
  const int64_t room = static_cast<int64_t>(block.Bits.size());
  for (int64_t k = 0; k < room && first + 8 * k <= end && s + k <= byte_count; ++k) {
    const uint8_t v = b == 0 ? at(s + k)
                             : static_cast<uint8_t>(at(s + k) >> b | (at(s + k + 1) << (8 - b) & 0xFF));
    block.Bits[static_cast<size_t>(k)] = v;
  }
  int32_t present = 0;
  const int64_t shown = std::min<int64_t>(c, end - first + 1);  // bits past the last piece stay clear
  // The last byte copied may carry bits of pieces behind the file. They are cleared before they
  // can be counted, in the example above from bit 11 on.
  for (int64_t j = 0; j < room * 8; ++j) {
    uint8_t& byte = block.Bits[static_cast<size_t>(j / 8)];
    if (j >= shown)
      byte = static_cast<uint8_t>(byte & ~(1 << (j % 8)));
    else
      present += byte >> (j % 8) & 1;
  }
  return present;
}

std::string FilesTab_Extension(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    const char ch = path[i - 1];
    if (ch == '\\' || ch == '/') return {};
    if (ch == '.') return std::string(path.substr(i));
  }
  return {};
}

bool FileIcon_ExtensionUsable(std::string_view ext) {
  if (ext.empty() || ext.size() > kExtIconMaxLength) return false;
  for (char ch : ext) {
    const bool alnum = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

std::string FilesTab_PercentText(int64_t length, int64_t done) {
  if (done < 1) return length == 0 ? "100.0" : "0.0";
  // A length of 200 with 50 done gives q = 4 and 1000 / 4 / 10 = 25.0.
  const float q = static_cast<float>(length) / static_cast<float>(done);
  if (!(q > 0)) return "0.0";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(1000.0f / q / 10.0f));
  return buf;
}

std::string FilesTab_PriorityText(uint8_t priority) {
  switch (priority) {
    case 0: return "Низкий";
    case 1: return "Нормальный";
    case 2: return "Высокий";
    case 3: return "Пропуск файла";
    default: return {};
  }
}

std::vector<ListCell> FilesTab_Cells(const FileRec& f, size_t index, int32_t present, int32_t pieces) {
  std::vector<ListCell> cells = ListCells_All(
      {f.Path, std::to_string(index + 1), Format_Size(f.Length, 2), Format_Size(f.DoneBytes < 0 ? 0 : f.DoneBytes, 2),
       FilesTab_PercentText(f.Length, f.DoneBytes), std::to_string(present) + " (" + std::to_string(pieces) + ")", "",
       FilesTab_PriorityText(f.Priority)});
  cells[kFilePiecesColumn].Write = false;
  return cells;
}

int64_t ExtIconCache::Find(std::string_view ext) const {
  auto it = entries_.find(std::string(ext));
  return it == entries_.end() ? -1 : it->second;
}

bool ExtIconCache::Add(std::string ext, int64_t index) {
  if (Full()) return false;
  // emplace keeps an entry that is already there: adding an extension again returns true but
  // leaves its first index.
  entries_.emplace(std::move(ext), index);
  return true;
}

void FilesTabModel::BuildBlocks(const PieceMapRec& snap, std::vector<int32_t>& present) {
  const size_t n = Piece_FileCount(snap.Files);
  // The last byte of HaveBits is the spare one and is not counted; the test keeps an empty vector
  // from giving -1.
  const int64_t byte_count = snap.HaveBits.empty() ? 0 : static_cast<int64_t>(snap.HaveBits.size()) - 1;
  present.assign(n, 0);
  if (Blocks.size() != n) Blocks.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const FileRec& f = snap.Files[i];
    present[i] = OutGui_BuildFilePieceMap(snap.HaveBits, byte_count, Blocks[i], f.FirstPiece, f.LastPiece);
  }
}

ListUpdate FilesTabModel::Update(const PieceMapRec& snap, const std::vector<int32_t>& present, int64_t selected_row,
                                 std::vector<std::string>& exts) {
  ListUpdate u;
  u.OnlyWhileTab = 3;
  const size_t n = Piece_FileCount(snap.Files);
  u.RowCount = static_cast<int64_t>(n);
  exts.clear();
  // The exchange stands first so that the flag is used up even when the row has changed as well.
  // An Invalidate that comes later stays set for the next call.
  if (dirty_.exchange(false) || selected_row != sent_row_) {
    sent_.clear();
    sent_valid_.clear();
  }
  sent_row_ = selected_row;
  sent_.resize(n);
  // Rows new to the list get 0 here and are sent whatever their key is.
  sent_valid_.resize(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const FileRec& f = snap.Files[i];
    const int32_t pieces = i < Blocks.size() ? Blocks[i].Count : 0;
    const int32_t have = i < present.size() ? present[i] : 0;
    RowKey key{f.Path, f.Length, f.DoneBytes, f.Priority, have, pieces};
    if (sent_valid_[i] && sent_[i] == key) continue;
    ListRowUpdate r;
    r.Row = static_cast<int64_t>(i);
    r.Cells = FilesTab_Cells(f, i, have, pieces);
    u.Rows.push_back(std::move(r));
    // Grows in step with u.Rows, so exts[j] belongs to u.Rows[j] and not to file j.
    exts.push_back(FilesTab_Extension(f.Path));
    // The row counts as sent before the window has written it, which is why writes that were cut
    // short need Invalidate.
    sent_[i] = std::move(key);
    sent_valid_[i] = 1;
  }
  return u;
}

void FilesTabModel::Clear() {
  Blocks.clear();
  sent_.clear();
  sent_valid_.clear();
  sent_row_ = -1;
}

}  // namespace vk
