# Announces to Debian's opentracker on 127.0.0.1, over HTTP and UDP, after a
# second client announced the same info hash. The fixture starts it before
# and stops it after; Interop.* runs only here, not from the test discovery.
set(VORLIK_INTEROP_TRACKER_STATE ${CMAKE_BINARY_DIR}/interop-opentracker.txt)
set(_ot ${CMAKE_SOURCE_DIR}/tests/interop/opentracker_fixture.py)
add_test(NAME interop_tracker_setup COMMAND timeout 60 /usr/bin/python3 ${_ot} start ${VORLIK_INTEROP_TRACKER_STATE})
set_tests_properties(interop_tracker_setup PROPERTIES FIXTURES_SETUP interop_tracker TIMEOUT 90)
add_test(NAME interop_tracker_cleanup COMMAND timeout 30 /usr/bin/python3 ${_ot} stop ${VORLIK_INTEROP_TRACKER_STATE})
set_tests_properties(interop_tracker_cleanup PROPERTIES FIXTURES_CLEANUP interop_tracker TIMEOUT 60)
add_test(NAME interop_tracker COMMAND vorlik_tests --gtest_filter=Interop.Tracker*)
set_tests_properties(interop_tracker PROPERTIES
  FIXTURES_REQUIRED interop_tracker
  RESOURCE_LOCK interop_tracker
  TIMEOUT 120
  ENVIRONMENT "VORLIK_INTEROP_TRACKER=${VORLIK_INTEROP_TRACKER_STATE};VORLIK_WORK=${CMAKE_BINARY_DIR}/testwork"
  FAIL_REGULAR_EXPRESSION "SKIPPED|FAILED")
