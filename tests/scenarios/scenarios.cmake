find_package(Python3 REQUIRED COMPONENTS Interpreter)
foreach(scenario startup windows bridge tray_shortcuts spaces login protocol)
  add_test(NAME scenario.${scenario}
           COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/run.py
                   $<TARGET_FILE:orvel-sim> ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/${scenario}.jsonl)
endforeach()
add_test(NAME scenario.update_flow
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/update_flow.py
                 $<TARGET_FILE:orvel-sim>)
