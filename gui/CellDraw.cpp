// Until the cells have their drawing, the lists draw the two maps and the
// progress cell stays empty.
#include "gui/CellDraw.h"

namespace vk {

LRESULT Controls_DrawProgressCell(NMLVCUSTOMDRAW*) { return 0; }
LRESULT Controls_DrawFilePiecesCell(NMLVCUSTOMDRAW*) { return 0; }
LRESULT Controls_DrawPieceBlocksCell(NMLVCUSTOMDRAW*) { return 0; }

}  // namespace vk
