// The owner-drawn cells of the torrent, file and piece lists, called from
// the main window callback at the sub-item stage of a list's custom draw.
#pragma once
#include <windows.h>
#include <commctrl.h>

namespace vk {

// Progress cell of torrent list 3, column 3; the callback answers
// CDRF_SKIPDEFAULT for it whatever this returns.
LRESULT Controls_DrawProgressCell(NMLVCUSTOMDRAW* cd);
// Pieces cell of file list 9, column 6: CDRF_SKIPDEFAULT when drawn, 0 to
// leave the cell to the list.
LRESULT Controls_DrawFilePiecesCell(NMLVCUSTOMDRAW* cd);
// Blocks cell of piece list 10, column 3: as the pieces cell.
LRESULT Controls_DrawPieceBlocksCell(NMLVCUSTOMDRAW* cd);

}  // namespace vk
