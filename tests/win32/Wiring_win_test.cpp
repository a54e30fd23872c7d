// The window side's wiring: after the program's own App_WireEnvironments,
// every hook that needs a setter is set, the window side's included.
#include <gtest/gtest.h>

#include "gui/App.h"
#include "tests/WiringTable.h"

namespace {

TEST(ProgramWiringWin, EveryHookWithoutFallbackIsSetByTheProgram) {
  vktest::HookRecordsSaved saved;
  vktest::HookRecordsSaved::Clear();
  vk::MainFolders = vk::Main_FoldersOf("C:\\Vorlik\\vorlik.exe");
  vk::CoreHooks = vk::Core_RealHooks();
  vk::App_WireEnvironments();
  for (const vktest::HookEntry& e : vktest::HookTable()) {
    if (e.SetBy != vktest::HookSetBy::Fallback) {
      EXPECT_TRUE(e.IsSet()) << e.Record << "." << e.Name << " is left unset";
    }
  }
}

}  // namespace
