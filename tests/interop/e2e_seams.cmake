# The roads between the program's parts end to end: vorlik.exe under Wine
# with a scripted tracker and libtorrent seeders on loopback
# (tests/interop/e2e_seams.py; the Windows half is Interop.E2EPrep in the
# test binary). On and off with the runs of e2e.cmake, which this follows.
if(CMAKE_CROSSCOMPILING)
  # case, seconds
  vorlik_add_e2e_cases(e2e_seams_ ${CMAKE_CURRENT_LIST_DIR}/e2e_seams.py
    delqueue 120 cmdqueue 150)
endif()
