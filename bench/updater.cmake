# The updater against the tools it stands in for: run bench/updater_vs_tools.sh by hand.
add_executable(updater_bench ${CMAKE_CURRENT_SOURCE_DIR}/updater_bench.cc)
target_link_libraries(updater_bench PRIVATE orvel_updater)
# Only the libraries a step uses are loaded, as with the tools it is timed against.
if(APPLE)
  set(orvel_bench_as_needed -Wl,-dead_strip_dylibs)
else()
  set(orvel_bench_as_needed -Wl,--as-needed)
endif()
target_link_options(updater_bench PRIVATE ${orvel_bench_as_needed})
add_executable(updater_bench_http ${CMAKE_CURRENT_SOURCE_DIR}/updater_bench_http.cc)
target_link_libraries(updater_bench_http PRIVATE orvel_updater orvel_httplib)
target_link_options(updater_bench_http PRIVATE ${orvel_bench_as_needed})
