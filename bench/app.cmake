orvel_google_benchmark(app_bench ${CMAKE_CURRENT_SOURCE_DIR}/app_bench.cc)
target_link_libraries(app_bench PRIVATE orvel_app orvel_memory_shell)

add_executable(soak_memory ${CMAKE_CURRENT_SOURCE_DIR}/soak_memory.cc)
target_link_libraries(soak_memory PRIVATE orvel_app orvel_memory_shell)
target_compile_definitions(soak_memory PRIVATE ORVEL_SOAK_MIX="${CMAKE_CURRENT_SOURCE_DIR}/soak_mix.json")
