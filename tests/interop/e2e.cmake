# The real program end to end: vorlik.exe under Wine downloads from a
# python3-libtorrent seeder found through opentracker, seeds to a libtorrent
# leecher, skips a file, resumes after a kill -9 and after a clean exit in
# the middle, bans a seeder that sends bad data, downloads from, seeds to
# and exchanges peers with transmission-daemon, downloads four torrents behind
# one that can connect to nobody, and finds and drops connections to itself
# (tests/interop/e2e_run.py;
# the Windows half is Interop.E2EPrep in the test binary). Loopback only; every process is started and stopped by
# the test.
#
# On in the default run (_e2e_default); configure with -DVORLIK_E2E=OFF to
# leave them out; `ctest -L e2e` lists them.
if(CMAKE_CROSSCOMPILING)
  set(_e2e_default ON)
  if(DEFINED VORLIK_E2E)
    set(_e2e_on ${VORLIK_E2E})
  else()
    set(_e2e_on ${_e2e_default})
  endif()
  if(_e2e_on)
    set(_e2e_disabled FALSE)
  else()
    set(_e2e_disabled TRUE)
  endif()
  # Registers the cases of one driver script: prefix, script, then pairs of
  # case name and seconds. Every run holds the one e2e lock.
  function(vorlik_add_e2e_cases prefix script)
    set(cases ${ARGN})
    list(LENGTH cases n)
    math(EXPR last "${n} - 1")
    foreach(i RANGE 0 ${last} 2)
      math(EXPR j "${i} + 1")
      list(GET cases ${i} case)
      list(GET cases ${j} secs)
      math(EXPR outer "${secs} + 30")
      add_test(NAME ${prefix}${case}
        COMMAND timeout -k 15 ${secs} /usr/bin/python3 ${script} ${case}
                --emulator ${CMAKE_CROSSCOMPILING_EMULATOR} --exe $<TARGET_FILE:vorlik>
                --tests $<TARGET_FILE:vorlik_tests> --work ${CMAKE_BINARY_DIR}/e2e)
      set_tests_properties(${prefix}${case} PROPERTIES
        LABELS e2e
        DISABLED ${_e2e_disabled}
        TIMEOUT ${outer}
        RESOURCE_LOCK vorlik_e2e
        FAIL_REGULAR_EXPRESSION "FAILED")
    endforeach()
  endfunction()
  # case, seconds
  vorlik_add_e2e_cases(e2e_ ${CMAKE_CURRENT_LIST_DIR}/e2e_run.py
    single 150 multi 150 skip 150 badpeer 180 exitmid 180 resume 330 dialog 300
    trseed 270 trswarm 360 trpex 330 views 300 starve 150 self 300)
endif()
