# End-to-end suites on a private X desktop (Xvfb + openbox + a session bus): the GTK backend
# through a small harness program, and the real program with the development web app, driven
# through the test build's control socket.
add_executable(orvel-gtk-harness ${CMAKE_CURRENT_LIST_DIR}/harness.cc)
target_link_libraries(orvel-gtk-harness PRIVATE orvel_gtk nlohmann_json::nlohmann_json)

find_package(Python3 COMPONENTS Interpreter REQUIRED)

add_test(NAME e2e.backend
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/backend_test.py
          --harness $<TARGET_FILE:orvel-gtk-harness>
          --devserver $<TARGET_FILE:orvel-devserver> --webapp ${PROJECT_SOURCE_DIR}/webapp)
add_test(NAME e2e.backend_hidpi
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/backend_test.py --scale 2
          --harness $<TARGET_FILE:orvel-gtk-harness>
          --devserver $<TARGET_FILE:orvel-devserver> --webapp ${PROJECT_SOURCE_DIR}/webapp
          --only echo_round_trip writes_read_back_at_once_then_settle
                 monitors_are_in_physical_pixels panels_float_and_do_not_take_focus
                 panels_take_focus_on_a_click)
set_tests_properties(e2e.backend e2e.backend_hidpi PROPERTIES TIMEOUT 300 LABELS "e2e")

# The program's pages come from its built-in origin, so this suite needs the dev server there.
if(ORVEL_ORIGIN STREQUAL "http://localhost:5173")
  add_test(NAME e2e.app
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/app_test.py
            --app $<TARGET_FILE:orvel> --devserver $<TARGET_FILE:orvel-devserver>
            --webapp ${PROJECT_SOURCE_DIR}/webapp)
  set_tests_properties(e2e.app PROPERTIES TIMEOUT 480 LABELS "e2e"
                       RESOURCE_LOCK orvel_port_5173)
  # Starts and quits in a row, by every way there is to quit; each must exit with status 0.
  add_test(NAME e2e.app_quits
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/app_test.py --quit-loop 30
            --app $<TARGET_FILE:orvel> --devserver $<TARGET_FILE:orvel-devserver>
            --webapp ${PROJECT_SOURCE_DIR}/webapp)
  set_tests_properties(e2e.app_quits PROPERTIES TIMEOUT 300 LABELS "e2e"
                       RESOURCE_LOCK orvel_port_5173)
  # The program in a Wayland session of GNOME's and of Plasma's own compositor (nested in Xvfb,
  # with its Xwayland) beside a native Wayland client; a skip (77) where one cannot run at all.
  foreach(compositor mutter kwin)
    add_test(NAME e2e.${compositor}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/compositor_test.py
              --compositor ${compositor} --app $<TARGET_FILE:orvel>
              --devserver $<TARGET_FILE:orvel-devserver> --webapp ${PROJECT_SOURCE_DIR}/webapp)
    set_tests_properties(e2e.${compositor} PROPERTIES TIMEOUT 240 LABELS "e2e;wayland"
                         SKIP_RETURN_CODE 77 RESOURCE_LOCK orvel_port_5173)
  endforeach()
endif()
