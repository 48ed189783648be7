# URL parser benchmarks over the WPT inputs (tests/data/wpt-url).
orvel_google_benchmark(url_bench ${CMAKE_CURRENT_LIST_DIR}/url_bench.cc)
target_link_libraries(url_bench PRIVATE orvel_url orvel_url_json nlohmann_json::nlohmann_json)
target_compile_definitions(url_bench PRIVATE
  ORVEL_WPT_URL_DIR="${PROJECT_SOURCE_DIR}/tests/data/wpt-url")
