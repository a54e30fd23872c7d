# The program's windows end to end: vorlik.exe under Wine worked through the
# numbered controls of its create-torrent, settings, label, speed-limit,
# add-peer and IP-filter windows, against opentracker and libtorrent peers
# on loopback (tests/interop/e2e_dialogs.py; the Windows half is
# Interop.E2EWindows in the test binary). On and off with the other e2e runs
# (-DVORLIK_E2E=OFF); `ctest -L e2e` lists them.
if(CMAKE_CROSSCOMPILING)
  if(DEFINED VORLIK_E2E)
    set(_e2ed_on ${VORLIK_E2E})
  else()
    set(_e2ed_on ON)
  endif()
  if(_e2ed_on)
    set(_e2ed_disabled FALSE)
  else()
    set(_e2ed_disabled TRUE)
  endif()
  set(_e2ed ${CMAKE_CURRENT_LIST_DIR}/e2e_dialogs.py)
  # case, seconds
  set(_e2ed_cases create 180 settings 240 dialogs 300 ipfilter 150)
  list(LENGTH _e2ed_cases _n)
  math(EXPR _last "${_n} - 1")
  foreach(i RANGE 0 ${_last} 2)
    math(EXPR j "${i} + 1")
    list(GET _e2ed_cases ${i} _case)
    list(GET _e2ed_cases ${j} _secs)
    math(EXPR _outer "${_secs} + 30")
    add_test(NAME e2e_win_${_case}
      COMMAND timeout -k 15 ${_secs} /usr/bin/python3 ${_e2ed} ${_case}
              --emulator ${CMAKE_CROSSCOMPILING_EMULATOR} --exe $<TARGET_FILE:vorlik>
              --tests $<TARGET_FILE:vorlik_tests> --work ${CMAKE_BINARY_DIR}/e2e)
    set_tests_properties(e2e_win_${_case} PROPERTIES
      LABELS e2e
      DISABLED ${_e2ed_disabled}
      TIMEOUT ${_outer}
      RESOURCE_LOCK vorlik_e2e
      FAIL_REGULAR_EXPRESSION "FAILED")
  endforeach()
endif()
