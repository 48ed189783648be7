find_package(Python3 REQUIRED COMPONENTS Interpreter)
foreach(scenario startup windows bridge tray_shortcuts spaces login protocol)
  add_test(NAME scenario.${scenario}
           COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/run.py
                   $<TARGET_FILE:orvel-sim> ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/${scenario}.jsonl)
endforeach()
add_test(NAME scenario.update_flow
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/update_flow.py
                 $<TARGET_FILE:orvel-sim>)
# The release script's package, served by the development server, installed by the application.
if(ORVEL_WITH_GTK)
  add_test(NAME scenario.release_flow
           COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/release_flow.py
                   $<TARGET_FILE:orvel-sim> $<TARGET_FILE:orvel-devserver>
                   ${PROJECT_SOURCE_DIR}/scripts/release-mac ${CMAKE_BINARY_DIR}
                   ${PROJECT_SOURCE_DIR}/webapp)
  set_tests_properties(scenario.release_flow PROPERTIES TIMEOUT 120)
endif()
