# URL parser benchmarks over the WPT inputs (read in place from the shared folder).
add_executable(url_bench ${CMAKE_CURRENT_LIST_DIR}/url_bench.cc)
target_link_libraries(url_bench PRIVATE orvel_url nlohmann_json::nlohmann_json benchmark::benchmark)
target_compile_definitions(url_bench PRIVATE
  ORVEL_WPT_URL_DIR="${PROJECT_SOURCE_DIR}/../shared/testdata/wpt-url")
