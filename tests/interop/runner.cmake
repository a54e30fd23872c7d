# The Wine test runner's retry, natively against a fake Wine runner: only a
# start failure (a failure within a second with no output) is started again.
if(NOT CMAKE_CROSSCOMPILING AND NOT VORLIK_TSAN)
  add_test(NAME runner_wine_retry
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/wine_test_check.sh ${CMAKE_SOURCE_DIR}/cmake/wine-test.sh.in
            ${CMAKE_BINARY_DIR}/runner-wine-retry)
  set_tests_properties(runner_wine_retry PROPERTIES TIMEOUT 60)
endif()
