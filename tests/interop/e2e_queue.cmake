# The download queue and the sweep of stored copies end to end: vorlik.exe
# under Wine with libtorrent seeders and a scripted tracker on loopback
# (tests/interop/e2e_queue.py). On and off with the runs of e2e.cmake,
# which this follows.
if(CMAKE_CROSSCOMPILING)
  # case, seconds
  vorlik_add_e2e_cases(e2e_queue_ ${CMAKE_CURRENT_LIST_DIR}/e2e_queue.py
    load4 150 load1 150 fail 150 sweep 150)
endif()
