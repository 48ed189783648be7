find_program(ORVEL_MINISIGN minisign REQUIRED)
find_program(ORVEL_TAR tar REQUIRED)
find_program(ORVEL_PYTHON3 python3 REQUIRED)

add_executable(updater_app_stub ${CMAKE_CURRENT_SOURCE_DIR}/unit/updater/app_stub.cc)

add_executable(updater_test ${CMAKE_CURRENT_SOURCE_DIR}/unit/updater_test.cc)
add_dependencies(updater_test updater_app_stub)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # GNU mv's atomic swap, for the tests, where the system's mv predates it.
  add_executable(updater_mv_exchange ${CMAKE_CURRENT_SOURCE_DIR}/unit/updater/mv_exchange.cc)
  add_dependencies(updater_test updater_mv_exchange)
  target_compile_definitions(updater_test PRIVATE
    ORVEL_TEST_MV_EXCHANGE="$<TARGET_FILE:updater_mv_exchange>")
endif()
target_include_directories(updater_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/unit/updater)
target_compile_definitions(updater_test PRIVATE
  ORVEL_TEST_MINISIGN="${ORVEL_MINISIGN}"
  ORVEL_TEST_TAR="${ORVEL_TAR}"
  ORVEL_TEST_PYTHON3="${ORVEL_PYTHON3}"
  ORVEL_TEST_HOSTILE_TAR="${CMAKE_CURRENT_SOURCE_DIR}/unit/updater/hostile_tar.py"
  ORVEL_TEST_VERSION="${PROJECT_VERSION}"
  ORVEL_TEST_APP="$<TARGET_FILE:updater_app_stub>")
target_link_libraries(updater_test PRIVATE
  orvel_updater orvel_url GTest::gtest_main orvel_httplib
  nlohmann_json::nlohmann_json)
gtest_discover_tests(updater_test DISCOVERY_TIMEOUT 30 PROPERTIES LABELS updater)
