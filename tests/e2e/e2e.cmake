# End-to-end suites on a private X desktop (Xvfb + openbox + a session bus): the GTK backend
# through a small harness program, and the real program with the development web app, driven
# through the test build's control socket.
add_executable(orvel-gtk-harness ${CMAKE_CURRENT_LIST_DIR}/harness.cc)
target_link_libraries(orvel-gtk-harness PRIVATE orvel_gtk nlohmann_json::nlohmann_json)

find_package(Python3 COMPONENTS Interpreter REQUIRED)

# An end-to-end suite: `orvel_e2e_test(NAME TIMEOUT SECONDS LABELS L... COMMAND ARG...)`. It runs
# in a network namespace of its own (private_network), so port 5173 and the X servers' sockets
# are its own and suites may run side by side; each counts as two processors for `ctest -j`, so
# a two-core machine runs one at a time.
function(orvel_e2e_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "LABELS;COMMAND")
  add_test(NAME ${name}
    COMMAND ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/private_network ${arg_COMMAND})
  set(labels e2e ${arg_LABELS})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${arg_TIMEOUT} LABELS "${labels}" PROCESSORS 2)
endfunction()

orvel_e2e_test(e2e.backend TIMEOUT 300
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/backend_test.py
          --harness $<TARGET_FILE:orvel-gtk-harness>
          --devserver $<TARGET_FILE:orvel-devserver> --webapp ${PROJECT_SOURCE_DIR}/webapp)
orvel_e2e_test(e2e.backend_hidpi TIMEOUT 300
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/backend_test.py --scale 2
          --harness $<TARGET_FILE:orvel-gtk-harness>
          --devserver $<TARGET_FILE:orvel-devserver> --webapp ${PROJECT_SOURCE_DIR}/webapp
          --only echo_round_trip writes_read_back_at_once_then_settle
                 monitors_are_in_physical_pixels panels_float_and_do_not_take_focus
                 panels_take_focus_on_a_click)

# The program's pages come from its built-in origin, so this suite needs the dev server there.
if(ORVEL_ORIGIN STREQUAL "http://localhost:5173")
  orvel_e2e_test(e2e.app TIMEOUT 480
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/app_test.py
            --app $<TARGET_FILE:orvel> --devserver $<TARGET_FILE:orvel-devserver>
            --webapp ${PROJECT_SOURCE_DIR}/webapp)
  # Starts and quits in a row, by every way there is to quit; each must exit with status 0.
  orvel_e2e_test(e2e.app_quits TIMEOUT 300
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/app_test.py --quit-loop 30
            --app $<TARGET_FILE:orvel> --devserver $<TARGET_FILE:orvel-devserver>
            --webapp ${PROJECT_SOURCE_DIR}/webapp)
  # The program in a Wayland session of GNOME's and of Plasma's own compositor (nested in Xvfb,
  # with its Xwayland) beside a native Wayland client; a skip (77) where one cannot run at all.
  foreach(compositor mutter kwin)
    orvel_e2e_test(e2e.${compositor} TIMEOUT 240 LABELS wayland
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/compositor_test.py
              --compositor ${compositor} --app $<TARGET_FILE:orvel>
              --devserver $<TARGET_FILE:orvel-devserver> --webapp ${PROJECT_SOURCE_DIR}/webapp)
    set_tests_properties(e2e.${compositor} PROPERTIES SKIP_RETURN_CODE 77)
  endforeach()
  # The asan preset leaves the real desktops out (labels plasma and gnome): the program's paths
  # they take run under the sanitizers in e2e.app against the stand-ins, and on two cores they
  # would add about four minutes to a run.
  # The program installed as a release is, in real Plasma sessions from Debian folders (6.3 from
  # Debian 13, 6.7 from testing: KWin, its portal, kglobalaccel, kded's tray watcher), laid out
  # by scripts/debian-folder on the first run and kept; a skip (77) only where no folder can be
  # entered at all.
  # The folder is laid out by a test of its own, on the machine's network (the suite's namespace
  # has none); it returns at once when the folder is there already.
  foreach(plasma 6.3:trixie:plasma-trixie 6.7:testing:plasma-testing)
    string(REPLACE ":" ";" plasma ${plasma})
    list(GET plasma 0 version)
    list(GET plasma 1 debian)
    list(GET plasma 2 packages)
    string(REPLACE "." "" suite ${version})
    add_test(NAME e2e.folder.${packages}
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/debian-folder ${debian} ${packages})
    set_tests_properties(e2e.folder.${packages} PROPERTIES TIMEOUT 900 LABELS "e2e;plasma"
                         FIXTURES_SETUP folder_${packages})
    orvel_e2e_test(e2e.plasma${suite} TIMEOUT 300 LABELS wayland plasma
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/plasma_test.py
              --plasma ${version} --build ${CMAKE_BINARY_DIR} --cmake ${CMAKE_COMMAND}
              --devserver $<TARGET_FILE:orvel-devserver> --webapp ${PROJECT_SOURCE_DIR}/webapp)
    set_tests_properties(e2e.plasma${suite} PROPERTIES SKIP_RETURN_CODE 77
                         FIXTURES_REQUIRED folder_${packages})
  endforeach()
  # The same in real GNOME sessions from Debian folders (48 from Debian 13, 50 from testing: the
  # shell with its Xwayland, the portal with GNOME's backend and shortcuts dialog, the
  # AppIndicator extension).
  foreach(gnome 48 50)
    orvel_e2e_test(e2e.gnome${gnome} TIMEOUT 420 LABELS wayland gnome
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/gnome_test.py
              --gnome ${gnome} --build ${CMAKE_BINARY_DIR} --cmake ${CMAKE_COMMAND}
              --devserver $<TARGET_FILE:orvel-devserver> --webapp ${PROJECT_SOURCE_DIR}/webapp)
    set_tests_properties(e2e.gnome${gnome} PROPERTIES SKIP_RETURN_CODE 77)
  endforeach()
endif()
