# The program's windows end to end: vorlik.exe under Wine worked through the
# numbered controls of its create-torrent, settings, label, speed-limit,
# add-peer and IP-filter windows, against opentracker and libtorrent peers
# on loopback (tests/interop/e2e_dialogs.py; the Windows half is
# Interop.E2EWindows in the test binary). On and off with the runs of
# e2e.cmake, which this follows.
if(CMAKE_CROSSCOMPILING)
  # case, seconds
  vorlik_add_e2e_cases(e2e_win_ ${CMAKE_CURRENT_LIST_DIR}/e2e_dialogs.py
    create 180 settings 240 dialogs 300 ipfilter 150)
endif()
