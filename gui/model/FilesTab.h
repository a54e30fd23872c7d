// The files page: one row per file of the selected torrent with its present
// pieces as a bit block (drawn by the owner-drawn cell), its texts, and the
// file-type icons by extension.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/Structures.h"
#include "core/misc.h"
#include "gui/model/ListUpdate.h"
#include "gui/model/TorrentSelected.h"  // FilesTabMutex: guards the blocks below

namespace vk {

// A file's pieces: bit j (least significant first) is piece first + j, for
// j below Count; bits after Count carry no meaning. Bits holds Count / 8 + 4
// bytes (the block with its 4-byte count is Count / 8 + 8 bytes).
struct FilePiecesBlock {
  int32_t Count = 0;
  std::vector<uint8_t> Bits;
};

// Builds or updates the block of a file whose first and last byte lie in
// pieces first and last; byte_count is the number of bytes of have_bits
// without the spare one. The count is last - first + 1 in 64 bits, held to
// 1 .. 8 x byte_count; bits are read only inside have_bits, and none for a
// piece past the last the bits hold. Returns the file's present pieces.
int32_t OutGui_BuildFilePieceMap(const std::vector<uint8_t>& have_bits, int64_t byte_count, FilePiecesBlock& block,
                                 int32_t first, int32_t last);

// The extension of a path: the text after its last "." unless a "\" or "/"
// comes first from the end; "" for none.
std::string FilesTab_Extension(std::string_view path);
// Extensions that may ask the shell for an icon: 1 to 16 ASCII letters and
// digits. Others show the shell's generic icon.
inline constexpr size_t kExtIconMaxLength = 16;
bool FileIcon_ExtensionUsable(std::string_view ext);
std::string FilesTab_PercentText(int64_t length, int64_t done);
std::string FilesTab_PriorityText(uint8_t priority);

inline constexpr int kFileColumns = 8;
inline constexpr int kFilePiecesColumn = 6;
// The cells of file i (column 6 is drawn, never written).
std::vector<ListCell> FilesTab_Cells(const FileRec& f, size_t index, int32_t present, int32_t pieces);

// Extension -> image index of the file list's image list, lower-case keys,
// at most Capacity entries; it only grows.
class ExtIconCache {
 public:
  explicit ExtIconCache(size_t capacity) : capacity_(capacity) {}
  // -1 when the extension has no entry.
  int64_t Find(std::string_view ext_lower) const;
  // false when the cache is full (nothing added).
  bool Add(std::string ext_lower, int64_t index);
  size_t Size() const { return entries_.size(); }
  size_t Capacity() const { return capacity_; }
  bool Full() const { return entries_.size() >= capacity_; }

 private:
  size_t capacity_;
  std::unordered_map<std::string, int64_t> entries_;
};
inline constexpr size_t kExtIconCacheMax = 256;

// The page's rows as last sent, so that an unchanged file costs nothing.
// The blocks live here too, one per row, under FilesTabMutex.
class FilesTabModel {
 public:
  std::vector<FilePiecesBlock> Blocks;  // by row

  // Under FilesTabMutex: the blocks for the snapshot's files (surplus
  // blocks go); present counts out by file.
  void BuildBlocks(const PieceMapRec& snapshot, std::vector<int32_t>& present);
  // The rows to write: files whose texts changed since they were last sent,
  // each with its extension in ext (by row of the update).
  ListUpdate Update(const PieceMapRec& snapshot, const std::vector<int32_t>& present, int64_t selected_row,
                    std::vector<std::string>& exts);
  // The page was left in the middle of its writes, or the list was
  // emptied: everything is sent again next time.
  void Invalidate() { dirty_ = true; }
  // Without data: the rows and blocks go.
  void Clear();

 private:
  struct RowKey {
    std::string Path;
    int64_t Length = 0;
    int64_t DoneBytes = 0;
    uint8_t Priority = 0;
    int32_t Present = 0;
    int32_t Pieces = 0;
    bool operator==(const RowKey&) const = default;
  };
  std::vector<RowKey> sent_;
  std::vector<uint8_t> sent_valid_;
  int64_t sent_row_ = -1;
  std::atomic<bool> dirty_{false};
};

}  // namespace vk
