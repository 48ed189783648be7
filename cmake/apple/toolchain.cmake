# Cross build of the Apple program on Linux: clang-19 and ld64.lld-19 for one macOS architecture
# against a macOS SDK, with libc++ 19's headers configured as Apple configures them.
#
#   cmake -S . -B build/apple-arm64 -G Ninja --toolchain cmake/apple/toolchain.cmake \
#         -DORVEL_APPLE_ARCH=arm64 -DORVEL_MACOS_SDK=/path/to/sdk -DORVEL_APPLE_DEPS=/path/to/deps
#
# ORVEL_APPLE_DEPS is a prefix with what the SDK lacks (headers, link stubs, static libraries and
# pkg-config files), made by scripts/apple-build; ORVEL_APPLE_BREW (optional) a Homebrew prefix
# laid out by tools/apple/brew, for the rehearsal of the macOS job.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 22.0)  # Darwin 22: macOS 13

foreach(v ORVEL_APPLE_ARCH ORVEL_MACOS_SDK ORVEL_APPLE_DEPS)
  if(NOT ${v} AND DEFINED ENV{${v}})
    set(${v} $ENV{${v}})
  endif()
  if(NOT ${v})
    message(FATAL_ERROR "the Apple cross build needs ${v}")
  endif()
endforeach()
# try_compile projects see the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVEL_APPLE_ARCH ORVEL_MACOS_SDK ORVEL_APPLE_DEPS
     ORVEL_APPLE_BREW)
set(ENV{ORVEL_APPLE_ARCH} ${ORVEL_APPLE_ARCH})
set(ENV{ORVEL_MACOS_SDK} ${ORVEL_MACOS_SDK})
set(ENV{ORVEL_APPLE_DEPS} ${ORVEL_APPLE_DEPS})

set(CMAKE_OSX_ARCHITECTURES ${ORVEL_APPLE_ARCH} CACHE STRING "")
# A job that names the SDK (-DCMAKE_OSX_SYSROOT=macosx, as on a Mac) has it resolved by xcrun.
if(NOT DEFINED CACHE{CMAKE_OSX_SYSROOT})
  set(CMAKE_OSX_SYSROOT ${ORVEL_MACOS_SDK} CACHE PATH "")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${ORVEL_APPLE_ARCH})

set(llvm /usr/lib/llvm-19)
set(CMAKE_C_COMPILER ${llvm}/bin/clang)
set(CMAKE_CXX_COMPILER ${llvm}/bin/clang++)
set(CMAKE_OBJC_COMPILER ${llvm}/bin/clang)
set(CMAKE_OBJCXX_COMPILER ${llvm}/bin/clang++)
# The minimum macOS comes from CMAKE_OSX_DEPLOYMENT_TARGET (-mmacosx-version-min).
foreach(lang C CXX OBJC OBJCXX)
  set(CMAKE_${lang}_COMPILER_TARGET ${ORVEL_APPLE_ARCH}-apple-macos)
endforeach()
set(CMAKE_AR ${llvm}/bin/llvm-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${llvm}/bin/llvm-ranlib CACHE FILEPATH "")
set(CMAKE_INSTALL_NAME_TOOL ${llvm}/bin/llvm-install-name-tool CACHE FILEPATH "")
set(CMAKE_LIPO ${llvm}/bin/llvm-lipo CACHE FILEPATH "")

# libc++ 19's headers with Apple's configuration in front of LLVM's; the SDK's libc++.tbd links.
set(libcxx_flags "-nostdinc++ -isystem ${CMAKE_CURRENT_LIST_DIR} -isystem ${llvm}/include/c++/v1")
set(CMAKE_CXX_FLAGS_INIT "${libcxx_flags}")
set(CMAKE_OBJCXX_FLAGS_INIT "${libcxx_flags}")
# clang finds ld64.lld beside itself.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-fuse-ld=lld")

# Headers and libraries come from the SDK and the prefix only, never from this machine.
set(CMAKE_FIND_ROOT_PATH ${ORVEL_MACOS_SDK} ${ORVEL_APPLE_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_FRAMEWORK LAST)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
if(ORVEL_APPLE_BREW)
  # The rehearsal of the macOS job: a Homebrew prefix too, whose pkgconf has its own search path
  # (PKG_CONFIG_PATH is the job's), and programs only from the job's PATH, never this machine's.
  list(APPEND CMAKE_FIND_ROOT_PATH ${ORVEL_APPLE_BREW})
  set(CMAKE_SYSTEM_IGNORE_PATH /usr/bin /bin /usr/sbin /sbin /usr/local/bin /usr/local/sbin)
else()
  set(ENV{PKG_CONFIG_LIBDIR} ${ORVEL_APPLE_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()
# Test executables cannot run here: ctest lists their cases when it runs them, on a Mac.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
