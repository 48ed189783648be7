# cpp-httplib, which the tests, the benchmarks and the development server use (never the program),
# as the target orvel_httplib. Debian's is a library with a pkg-config file (its meson build);
# Homebrew's is the header and the CMake package its own CMake build installs, with no pkg-config
# file, whose package calls for OpenSSL and zlib.
#
# Every user serves plain HTTP on loopback, so Homebrew's header is taken without its OpenSSL part:
# on an Apple silicon runner Homebrew's OpenSSL is an arm64 library only, which the x86_64 half
# built there could not link.
if(NOT TARGET orvel_httplib)
  pkg_check_modules(ORVEL_HTTPLIB QUIET IMPORTED_TARGET GLOBAL cpp-httplib)
  add_library(orvel_httplib INTERFACE)
  if(ORVEL_HTTPLIB_FOUND)
    target_link_libraries(orvel_httplib INTERFACE PkgConfig::ORVEL_HTTPLIB)
  else()
    find_package(httplib CONFIG QUIET)
  endif()
  if(NOT ORVEL_HTTPLIB_FOUND AND NOT httplib_FOUND)
    # Homebrew's header without its package: the package asks for an OpenSSL the image may lack
    # (or hold under another name), which nothing here needs.
    find_path(ORVEL_HTTPLIB_INCLUDE_DIR httplib.h)
    if(NOT ORVEL_HTTPLIB_INCLUDE_DIR)
      # Again, loudly: the package's own reason is the useful part.
      find_package(httplib CONFIG)
      message(FATAL_ERROR
        "cpp-httplib: no pkg-config module cpp-httplib, no CMake package httplib, no httplib.h. "
        "On a Mac: brew install cpp-httplib, with Homebrew's prefix in CMAKE_PREFIX_PATH")
    endif()
    find_package(Threads REQUIRED)
    target_include_directories(orvel_httplib SYSTEM INTERFACE ${ORVEL_HTTPLIB_INCLUDE_DIR})
    target_link_libraries(orvel_httplib INTERFACE Threads::Threads)
    message(STATUS "cpp-httplib: ${ORVEL_HTTPLIB_INCLUDE_DIR}/httplib.h, without its package")
  elseif(NOT ORVEL_HTTPLIB_FOUND)
    foreach(property INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS
                     INTERFACE_LINK_LIBRARIES)
      get_target_property(values httplib::httplib ${property})
      if(NOT values)
        set(values "")
      endif()
      list(FILTER values EXCLUDE REGEX "OPENSSL|^OpenSSL::|MACOSX_KEYCHAIN")
      set_property(TARGET orvel_httplib PROPERTY ${property} "${values}")
    endforeach()
    get_target_property(includes httplib::httplib INTERFACE_INCLUDE_DIRECTORIES)
    set_property(TARGET orvel_httplib PROPERTY INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${includes}")
  endif()
endif()
