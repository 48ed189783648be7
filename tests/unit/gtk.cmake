# The GTK backend's autostart entry: plain file I/O, tested without a display.
if(ORVEL_WITH_GTK)
  add_executable(gtk_autostart_test ${CMAKE_CURRENT_LIST_DIR}/gtk_autostart_test.cc
                                    ${PROJECT_SOURCE_DIR}/src/gtk/autostart.cc)
  target_include_directories(gtk_autostart_test PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(gtk_autostart_test PRIVATE orvel_shell GTest::gtest_main)
  gtest_discover_tests(gtk_autostart_test TEST_PREFIX "gtk.")
endif()
