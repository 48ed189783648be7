# The GTK backend's parts that need no display: the autostart entry, Latin-1 text from X11.
if(ORVEL_WITH_GTK)
  add_executable(gtk_test ${CMAKE_CURRENT_LIST_DIR}/gtk_test.cc
                          ${PROJECT_SOURCE_DIR}/src/gtk/autostart.cc)
  target_include_directories(gtk_test PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(gtk_test PRIVATE orvel_shell GTest::gtest_main)
  gtest_discover_tests(gtk_test TEST_PREFIX "gtk.")
endif()
