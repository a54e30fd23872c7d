# .torrent files made by mktorrent and libtorrent, read by our loader and
# compared with libtorrent's own reading of them.
set(VORLIK_INTEROP_METAINFO_DIR ${CMAKE_BINARY_DIR}/interop-metainfo)
add_test(NAME interop_metainfo_setup
         COMMAND timeout 120 /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/interop/make_metainfo_fixtures.py
                 ${VORLIK_INTEROP_METAINFO_DIR})
set_tests_properties(interop_metainfo_setup PROPERTIES FIXTURES_SETUP interop_metainfo TIMEOUT 150)
# Interop.* is left out of the test discovery: it runs only here, where the variable is set.
add_test(NAME interop_metainfo COMMAND vorlik_tests --gtest_filter=Interop.Metainfo*)
set_tests_properties(interop_metainfo PROPERTIES
  FIXTURES_REQUIRED interop_metainfo
  TIMEOUT 120
  ENVIRONMENT "VORLIK_INTEROP_METAINFO=${VORLIK_INTEROP_METAINFO_DIR};VORLIK_WORK=${CMAKE_BINARY_DIR}/testwork"
  FAIL_REGULAR_EXPRESSION "SKIPPED|FAILED")
