// The pieces page: the pieces in progress of the selected torrent, each with
// a copy of its block states for the owner-drawn cell.
#pragma once
#include <cstdint>
#include <list>
#include <vector>

#include "core/Structures.h"
#include "core/misc.h"
#include "gui/model/ListUpdate.h"

namespace vk {

// Guards the blocks of the pieces page.
extern Mutex PiecesTabMutex;

// M states of a piece's blocks (0 free, 1 requested, 2 received).
struct PieceBlocksBlock {
  int32_t Count = 0;
  std::vector<uint8_t> States;
};

inline constexpr int kPieceColumns = 6;
inline constexpr int kPieceBlocksColumn = 3;

struct PiecesTabModel {
  std::vector<PieceBlocksBlock> Blocks;  // by row

  // Under PiecesTabMutex: one block per record, reused while its count
  // stays.
  void BuildBlocks(const std::list<PieceRowRec>& snapshot);
  void Clear() { Blocks.clear(); }
};

// Every row's cells (written each refresh without comparing); column 3 is
// drawn.
ListUpdate PiecesTab_Update(const std::list<PieceRowRec>& snapshot);
int32_t PiecesTab_Received(const PieceRowRec& p);

}  // namespace vk
