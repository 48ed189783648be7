# The GTK backend's benchmarks: workloads in orvel-gtk-bench, run and compared by gtk_bench.py on
# a private X desktop. By hand, not by ctest:  cmake --build BUILD --target bench_gtk
if(ORVEL_WITH_GTK)
  pkg_check_modules(BENCH_WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  add_executable(orvel-gtk-bench ${CMAKE_CURRENT_LIST_DIR}/gtk_bench.cc)
  target_link_libraries(orvel-gtk-bench PRIVATE orvel_gtk PkgConfig::BENCH_WEBKITGTK)

  add_custom_target(bench_gtk
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/gtk_bench.py
            --bench $<TARGET_FILE:orvel-gtk-bench> --devserver $<TARGET_FILE:orvel-devserver>
            --webapp ${PROJECT_SOURCE_DIR}/webapp --app $<TARGET_FILE:orvel>
    DEPENDS orvel-gtk-bench orvel-devserver orvel
    USES_TERMINAL VERBATIM)
endif()
