# The macOS backend, run on Linux against the Objective-C stand-in in tests/mac (x86-64 only:
# its objc_msgSend is assembly). On a Mac the backend links the real runtime instead.
if(NOT APPLE AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  add_library(orvel_objc_standin STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/mac/runtime.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/mac/trampoline.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/mac/appkit.cc)
  target_include_directories(orvel_objc_standin PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/mac)
  target_link_libraries(orvel_objc_standin PUBLIC orvel_shell)

  add_executable(mac_test ${CMAKE_CURRENT_LIST_DIR}/mac_test.cc
                          ${CMAKE_CURRENT_SOURCE_DIR}/mac/objc/system.cc)
  target_include_directories(mac_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/mac/objc)
  # The backend first: its undefined runtime symbols are what pull the stand-in in.
  target_link_libraries(mac_test PRIVATE orvel_mac orvel_objc_standin orvel_memory_shell
                                         nlohmann_json::nlohmann_json GTest::gtest_main)
  gtest_discover_tests(mac_test TEST_PREFIX "mac." DISCOVERY_TIMEOUT 30)
endif()

# The second test bed: the same backend sources on GCC's real Objective-C runtime (libobjc4, with
# a shim for objc_msgSend and objc_retain) against an AppKit stand-in written in Objective-C and
# compiled by clang, with AddressSanitizer on (so not in a ThreadSanitizer build).
if(NOT APPLE AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64" AND NOT ORVEL_SANITIZE MATCHES "thread")
  find_program(ORVEL_CLANG clang REQUIRED)
  find_program(ORVEL_CLANGXX clang++ REQUIRED)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
                  OUTPUT_VARIABLE ORVEL_GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=libobjc.so
                  OUTPUT_VARIABLE ORVEL_LIBOBJC OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT EXISTS ${ORVEL_GCC_INCLUDE}/objc/runtime.h OR NOT EXISTS ${ORVEL_LIBOBJC})
    message(FATAL_ERROR "GCC's Objective-C runtime is missing: apt-get install libobjc-12-dev")
  endif()
  find_library(ORVEL_BLOCKS_RUNTIME BlocksRuntime REQUIRED)

  set(objc_dir ${CMAKE_CURRENT_SOURCE_DIR}/mac/objc)
  set(objc_out ${CMAKE_CURRENT_BINARY_DIR}/objc)
  file(MAKE_DIRECTORY ${objc_out})
  add_custom_command(OUTPUT ${objc_out}/appkit.o
    COMMAND ${ORVEL_CLANG} -c -g -fPIC -fsanitize=address -fno-omit-frame-pointer
            -fobjc-runtime=gcc -fobjc-exceptions -fblocks -Wall
            -Wno-objc-root-class -I${ORVEL_GCC_INCLUDE} -I${PROJECT_SOURCE_DIR}/src -I${objc_dir}
            ${objc_dir}/appkit.m -o ${objc_out}/appkit.o
    DEPENDS ${objc_dir}/appkit.m ${objc_dir}/realkit.h ${PROJECT_SOURCE_DIR}/src/mac/objc_runtime.h
    COMMENT "Compiling the Objective-C AppKit stand-in")
  add_custom_command(OUTPUT ${objc_out}/objc_try.o
    COMMAND ${ORVEL_CLANGXX} -c -g -fPIC -fsanitize=address -std=c++20 -x objective-c++
            -fobjc-runtime=gcc
            -fobjc-exceptions -Wall -Wextra -I${PROJECT_SOURCE_DIR}/src
            ${PROJECT_SOURCE_DIR}/src/mac/objc_try.mm -o ${objc_out}/objc_try.o
    DEPENDS ${PROJECT_SOURCE_DIR}/src/mac/objc_try.mm ${PROJECT_SOURCE_DIR}/src/mac/objc_try.h
            ${PROJECT_SOURCE_DIR}/src/mac/objc_runtime.h
    COMMENT "Compiling objc_try.mm as Objective-C++ for GCC's runtime")

  add_executable(mac_real_test
    ${objc_dir}/real_test.cc
    ${objc_dir}/shell_test.cc
    ${objc_dir}/shim.cc
    ${objc_dir}/system.cc
    ${objc_dir}/trampoline.cc
    ${ORVEL_MAC_SOURCES}
    ${PROJECT_SOURCE_DIR}/src/mac/make_shell.cc
    ${objc_out}/appkit.o
    ${objc_out}/objc_try.o)
  target_include_directories(mac_real_test PRIVATE ${objc_dir})
  target_compile_definitions(mac_real_test PRIVATE ORVEL_TEST_SEAMS=1)
  target_compile_options(mac_real_test PRIVATE -fsanitize=address -fno-omit-frame-pointer)
  target_link_options(mac_real_test PRIVATE -fsanitize=address)
  target_link_libraries(mac_real_test PRIVATE orvel_app orvel_shell orvel_mac_login orvel_url
                                              nlohmann_json::nlohmann_json GTest::gtest_main
                                              ${ORVEL_LIBOBJC}
                                              ${ORVEL_BLOCKS_RUNTIME})
  gtest_discover_tests(mac_real_test TEST_PREFIX "mac_objc." DISCOVERY_TIMEOUT 30)
endif()

# The application on a Mac's own AppKit and WebKit (the macOS workflow runs the label mac-real; the
# Apple cross build here compiles and links it for both architectures).
if(APPLE)
  add_executable(mac_appkit_test ${CMAKE_CURRENT_SOURCE_DIR}/mac/appkit_test.cc)
  target_link_libraries(mac_appkit_test PRIVATE orvel_app orvel_mac
                                                orvel_httplib GTest::gtest_main
                                                nlohmann_json::nlohmann_json)
  gtest_discover_tests(mac_appkit_test TEST_PREFIX "mac_appkit." DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS mac-real)
endif()

# The Apple ABI facts the backend writes by hand, against clang's own output for both Apple
# targets, and objc_try.mm compiled as Objective-C++ for each.
find_program(ORVEL_CLANG_FOR_ABI clang REQUIRED)
find_package(Python3 COMPONENTS Interpreter REQUIRED)
foreach(target x86_64-apple-macos13 arm64-apple-macos13)
  add_test(NAME mac_abi.${target}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/mac/abi/check_abi.py
            ${ORVEL_CLANG_FOR_ABI} ${PROJECT_SOURCE_DIR} ${target})
  set_tests_properties(mac_abi.${target} PROPERTIES LABELS unsanitized)
endforeach()

# The test beds' objc_msgSend trampoline on its own: natively, and built for arm64 and run under
# qemu, so that the arm64 half is proven here too.
if(NOT APPLE AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  add_executable(mac_trampoline_test ${CMAKE_CURRENT_SOURCE_DIR}/mac/trampoline_test.cc
                                     ${CMAKE_CURRENT_SOURCE_DIR}/mac/trampoline.cc)
  target_include_directories(mac_trampoline_test PRIVATE ${PROJECT_SOURCE_DIR}/src)
  add_test(NAME mac_trampoline.x86_64 COMMAND mac_trampoline_test)

  find_program(ORVEL_ARM64_CXX aarch64-linux-gnu-g++ REQUIRED)
  find_program(ORVEL_QEMU_ARM64 qemu-aarch64 REQUIRED)
  set(arm64_test ${CMAKE_CURRENT_BINARY_DIR}/arm64/mac_trampoline_test)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/arm64)
  add_custom_command(OUTPUT ${arm64_test}
    COMMAND ${ORVEL_ARM64_CXX} -std=c++23 -O1 -static -Wall -Wextra -I${PROJECT_SOURCE_DIR}/src
            ${CMAKE_CURRENT_SOURCE_DIR}/mac/trampoline_test.cc
            ${CMAKE_CURRENT_SOURCE_DIR}/mac/trampoline.cc -o ${arm64_test}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/mac/trampoline_test.cc
            ${CMAKE_CURRENT_SOURCE_DIR}/mac/trampoline.cc ${PROJECT_SOURCE_DIR}/src/mac/objc.h
    COMMENT "Building the trampoline test for arm64")
  add_custom_target(mac_trampoline_test_arm64 ALL DEPENDS ${arm64_test})
  add_test(NAME mac_trampoline.arm64 COMMAND ${ORVEL_QEMU_ARM64} ${arm64_test})
  set_tests_properties(mac_trampoline.arm64 PROPERTIES LABELS unsanitized)
endif()
