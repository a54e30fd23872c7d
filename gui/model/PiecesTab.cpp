/*
 * Turns a snapshot of piece records into two things that share its row order: the state blocks for
 * the drawn cell and the text cells of the list. Both walk the snapshot from its front, so row n
 * and Blocks[n] describe the same piece when they come from the same snapshot.
 */
#include "gui/model/PiecesTab.h"

#include <algorithm>

namespace vk {

Mutex PiecesTabMutex;

void PiecesTabModel::BuildBlocks(const std::list<PieceRowRec>& snapshot) {
  Blocks.resize(snapshot.size());
  size_t j = 0;
  for (const PieceRowRec& p : snapshot) {
    PieceBlocksBlock& b = Blocks[j++];
    const int32_t m = std::max(p.BlockCount, 0);
    b.Count = m;
    b.States.assign(static_cast<size_t>(m), 0);
    // Copies no more than the shorter side holds: a count of 4 with 2 states gives those two, then
    // two zeros (free).
    std::copy_n(p.BlockStates.begin(), std::min<size_t>(p.BlockStates.size(), b.States.size()), b.States.begin());
  }
}

int32_t PiecesTab_Received(const PieceRowRec& p) {
  return static_cast<int32_t>(std::count(p.BlockStates.begin(), p.BlockStates.end(), 2));
}

ListUpdate PiecesTab_Update(const std::list<PieceRowRec>& snapshot) {
  ListUpdate u;
  u.CompareFirst = false;
  u.OnlyWhileTab = 4;
  u.RowCount = static_cast<int64_t>(snapshot.size());
  int64_t row = 0;
  for (const PieceRowRec& p : snapshot) {
    ListRowUpdate r;
    r.Row = row++;
    r.Cells = ListCells_All({std::to_string(p.PieceIndex), Format_Size(p.PieceSize, 2), std::to_string(p.BlockCount),
                             "", std::to_string(PiecesTab_Received(p)), std::to_string(p.Availability)});
    r.Cells[kPieceBlocksColumn].Write = false;
    u.Rows.push_back(std::move(r));
  }
  return u;
}

}  // namespace vk
