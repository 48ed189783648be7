# The macOS backend, run on Linux against the Objective-C stand-in in tests/mac (x86-64 only:
# its objc_msgSend is assembly). On a Mac the backend links the real runtime instead.
if(NOT APPLE AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  add_library(orvel_objc_standin STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/mac/runtime.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/mac/trampoline.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/mac/appkit.cc)
  target_include_directories(orvel_objc_standin PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/mac)
  target_link_libraries(orvel_objc_standin PUBLIC orvel_shell)

  add_executable(mac_test ${CMAKE_CURRENT_LIST_DIR}/mac_test.cc)
  # The backend first: its undefined runtime symbols are what pull the stand-in in.
  target_link_libraries(mac_test PRIVATE orvel_mac orvel_objc_standin orvel_memory_shell
                                         GTest::gtest_main)
  gtest_discover_tests(mac_test TEST_PREFIX "mac." DISCOVERY_TIMEOUT 30)
endif()
