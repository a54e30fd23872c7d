# A real libtorrent seed meets our peer wire: we connect to it, and it
# connects to our listen port; handshake, bitfield, interest, unchoke and one
# block must go through both ways. Natively and, in the cross build, with the
# test binary under Wine.
add_test(NAME interop_peerwire_libtorrent
  COMMAND timeout 150 /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/peerwire_libtorrent.py
          ${CMAKE_BINARY_DIR}/interop-peerwire ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:vorlik_tests>
          --gtest_filter=Interop.PeerWire*)
set_tests_properties(interop_peerwire_libtorrent PROPERTIES
  TIMEOUT 160
  RESOURCE_LOCK vorlik_interop_peerwire
  FAIL_REGULAR_EXPRESSION "SKIPPED|FAILED")
