// What a detail page asks of its list control after a refresh: the row
// count, and for each row to write its cells, image and item data. The
// window's thread carries it out (gui/); the page that built it never
// touches the control.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vk {

// A cell to write; Write false leaves the cell as it is.
struct ListCell {
  bool Write = false;
  std::string Text;
};

inline constexpr int32_t kKeepImage = -2;

struct ListRowUpdate {
  int64_t Row = 0;
  std::vector<ListCell> Cells;  // by column
  int32_t Image = kKeepImage;   // -1 none, kKeepImage leaves it
  bool SetItemData = false;
  int64_t ItemData = 0;
};

struct ListUpdate {
  int64_t RowCount = 0;
  std::vector<ListRowUpdate> Rows;  // in row order
  // Cells are compared with the control before they are written.
  bool CompareFirst = true;
  // The writes stop at the first row met while this page is no longer the
  // visible one (-1: never).
  int OnlyWhileTab = -1;
  // Row count changes repaint the list with its children, and the header
  // with (true) or without erasing.
  bool EraseHeader = false;
};

// A row of cells, each written.
inline std::vector<ListCell> ListCells_All(std::initializer_list<std::string> texts) {
  std::vector<ListCell> cells;
  cells.reserve(texts.size());
  for (const std::string& t : texts) cells.push_back({true, t});
  return cells;
}

}  // namespace vk
