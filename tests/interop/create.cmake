# Torrents made by our creator must load in libtorrent with the expected files,
# piece length and trackers, and libtorrent must verify the data against them.
# Step 1 runs the creator (under Wine in the cross build), step 2 checks natively.
set(VORLIK_CREATE_OUT ${CMAKE_BINARY_DIR}/interop-create)
add_test(NAME interop_create_make COMMAND vorlik_tests --gtest_filter=Interop.Create*)
set_tests_properties(interop_create_make PROPERTIES
  ENVIRONMENT "VORLIK_INTEROP_CREATE_OUT=${VORLIK_CREATE_OUT}"
  FIXTURES_SETUP vorlik_created_torrents
  RESOURCE_LOCK vorlik_interop_create
  TIMEOUT 120
  FAIL_REGULAR_EXPRESSION "SKIPPED|FAILED")
add_test(NAME interop_create_libtorrent
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/check_create_libtorrent.py ${VORLIK_CREATE_OUT})
set_tests_properties(interop_create_libtorrent PROPERTIES
  FIXTURES_REQUIRED vorlik_created_torrents
  RESOURCE_LOCK vorlik_interop_create
  TIMEOUT 120)
