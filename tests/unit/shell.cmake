# What every backend shares outside the windows.
add_executable(shell_test ${CMAKE_CURRENT_LIST_DIR}/shell_test.cc)
target_link_libraries(shell_test PRIVATE orvel_shell GTest::gtest_main)
gtest_discover_tests(shell_test TEST_PREFIX "shell." DISCOVERY_TIMEOUT 30 PROPERTIES LABELS app)
