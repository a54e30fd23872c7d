# The pieces a torrent claims end to end: vorlik.exe under Wine adds a
# torrent whose data is in place and tells a scripted tracker left=0, and a
# file skipped while downloading and taken back after a restart completes
# with no piece claimed whose bytes are not there
# (tests/interop/e2e_pieces.py; the Windows half is Interop.E2EPieces in the
# test binary). On and off with the runs of e2e.cmake, which this follows.
if(CMAKE_CROSSCOMPILING)
  # case, seconds
  vorlik_add_e2e_cases(e2e_pieces_ ${CMAKE_CURRENT_LIST_DIR}/e2e_pieces.py
    addcheck 120 takeback 180)
endif()
