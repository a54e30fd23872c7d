# What the user sees of the program's windows end to end: vorlik.exe under
# Wine, its message boxes looked at in screenshots of the display
# (tests/interop/e2e_ui.py; the Windows half is Interop.E2EUi in the test
# binary). On and off with the runs of e2e.cmake, which this follows.
if(CMAKE_CROSSCOMPILING)
  # case, seconds
  vorlik_add_e2e_cases(e2e_ui_ ${CMAKE_CURRENT_LIST_DIR}/e2e_ui.py boxes 150)
endif()
