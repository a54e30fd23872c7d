# The headless network side (PeerLoop.* in the test binary) against real
# peers on 127.0.0.x: python3-libtorrent sessions, raw listeners and a
# scripted hostile peer, all run by peerloop_agent.py, which starts the test
# binary and takes its orders. One test per case; natively and, in the cross
# build, with the test binary under Wine.
set(_peerloop_cases
  # ctest name   gtest name                                         seconds
  pex            PexBothWaysWithLibtorrent                          60
  names          LibtorrentNamesUsAndOurHandshakesAreExact          60
  rates_global   GlobalRateLimitsHoldOverTenSeconds                 60
  rates_torrent  TorrentRateLimitsHoldOverTenSeconds                60
  blocked        BannedAndFilteredAddressesGetNoConnection          60
  hostile        HostilePeerIsDroppedAndHonestPeersAreStillServed   90
  threads        AllWorkerThreadsDownloadAndShutDown                90)
list(LENGTH _peerloop_cases _n)
math(EXPR _last "${_n} - 1")
foreach(i RANGE 0 ${_last} 3)
  math(EXPR j "${i} + 1")
  math(EXPR k "${i} + 2")
  list(GET _peerloop_cases ${i} _name)
  list(GET _peerloop_cases ${j} _test)
  list(GET _peerloop_cases ${k} _secs)
  math(EXPR _outer "${_secs} + 10")
  add_test(NAME interop_peerloop_${_name}
    COMMAND timeout -k 5 ${_secs} /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/peerloop_agent.py
            ${CMAKE_BINARY_DIR}/interop-peerloop-${_name} ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:vorlik_tests>
            --gtest_filter=PeerLoop.${_test})
  set_tests_properties(interop_peerloop_${_name} PROPERTIES
    TIMEOUT ${_outer}
    RESOURCE_LOCK vorlik_interop_peerloop
    FAIL_REGULAR_EXPRESSION "SKIPPED|FAILED|runtime error|AddressSanitizer|LeakSanitizer")
endforeach()
