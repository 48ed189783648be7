add_executable(app_bench ${CMAKE_CURRENT_SOURCE_DIR}/app_bench.cc)
target_link_libraries(app_bench PRIVATE orvel_app orvel_memory_shell benchmark::benchmark)
