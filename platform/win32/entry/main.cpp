// Process entry of vorlik.exe.
#include <windows.h>

#include "gui/App.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) { vk::Main_RunProgram(); }
