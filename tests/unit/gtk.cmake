# The GTK backend's parts that need no display: the launcher and the autostart entry, the
# shortcut portal's data, Latin-1 text from X11, the instance socket.
if(ORVEL_WITH_GTK)
  pkg_check_modules(GLIB_FOR_TEST REQUIRED IMPORTED_TARGET glib-2.0)
  add_executable(gtk_test ${CMAKE_CURRENT_LIST_DIR}/gtk_test.cc
                          ${PROJECT_SOURCE_DIR}/src/gtk/autostart.cc
                          ${PROJECT_SOURCE_DIR}/src/gtk/instance.cc
                          ${PROJECT_SOURCE_DIR}/src/gtk/launcher.cc
                          ${PROJECT_SOURCE_DIR}/src/gtk/portal_shortcuts.cc)
  target_include_directories(gtk_test PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(gtk_test PRIVATE orvel_shell orvel_gtk_entry PkgConfig::GLIB_FOR_TEST
                                         GTest::gtest_main)
  gtest_discover_tests(gtk_test TEST_PREFIX "gtk.")
endif()
