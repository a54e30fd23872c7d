#include <cstdio>
#include <string>

#include "platform/msgbox.h"

namespace plat {

// No window system here: the box goes to standard error and is answered "no".
int Ui_SystemMessageBox(const std::string& title, const std::string& text, unsigned flags) {
  std::fprintf(stderr, "[%s] %s\n", title.c_str(), text.c_str());
  return (flags & MB_YesNo) ? MBR_No : MBR_Ok;
}

}  // namespace plat
