# The real program under load and hostile connections: vorlik.exe under Wine
# seeds through a flood of silent, stalled and stranger handshakes, and
# serves 40 libtorrent leechers from one torrent with 40 upload slots
# (tests/interop/e2e_flood.py). On and off with the runs of e2e.cmake, which
# this follows.
if(CMAKE_CROSSCOMPILING)
  # case, seconds
  vorlik_add_e2e_cases(e2e_flood_ ${CMAKE_CURRENT_LIST_DIR}/e2e_flood.py flood 180 slots 200)
endif()
