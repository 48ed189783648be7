# cpp-httplib, which the tests, the benchmarks and the development server use (never the program),
# as the target orvel_httplib. Debian's is a library with a pkg-config file (its meson build);
# Homebrew's is the header and the CMake package its own CMake build installs, with no pkg-config
# file, whose package calls for OpenSSL (keg-only there: OPENSSL_ROOT_DIR names it) and zlib.
if(NOT TARGET orvel_httplib)
  pkg_check_modules(ORVEL_HTTPLIB QUIET IMPORTED_TARGET GLOBAL cpp-httplib)
  add_library(orvel_httplib INTERFACE)
  if(ORVEL_HTTPLIB_FOUND)
    target_link_libraries(orvel_httplib INTERFACE PkgConfig::ORVEL_HTTPLIB)
  else()
    find_package(httplib CONFIG QUIET)
    if(NOT httplib_FOUND)
      # Again, loudly: the package's own reason (often its OpenSSL) is the useful part.
      find_package(httplib CONFIG)
      message(FATAL_ERROR
        "cpp-httplib: no pkg-config module cpp-httplib and no CMake package httplib. On a Mac: "
        "brew install cpp-httplib openssl@3, with -DOPENSSL_ROOT_DIR=$(brew --prefix openssl@3) "
        "and Homebrew's prefix in CMAKE_PREFIX_PATH")
    endif()
    target_link_libraries(orvel_httplib INTERFACE httplib::httplib)
  endif()
endif()
