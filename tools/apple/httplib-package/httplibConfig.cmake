# cpp-httplib's package file as its CMake install writes it with Homebrew's options (header-only,
# OpenSSL and zlib required, brotli off; zstd not found in Homebrew's build), for the rehearsal of
# the macOS job (tools/apple/brew). @VERSION@ is filled in at install.
get_filename_component(PACKAGE_PREFIX_DIR "${CMAKE_CURRENT_LIST_DIR}/../../../" ABSOLUTE)

macro(set_and_check _var _file)
  set(${_var} "${_file}")
  if(NOT EXISTS "${_file}")
    message(FATAL_ERROR "File or directory ${_file} referenced by variable ${_var} does not exist !")
  endif()
endmacro()

macro(check_required_components _NAME)
  foreach(comp ${${_NAME}_FIND_COMPONENTS})
    if(NOT ${_NAME}_${comp}_FOUND)
      if(${_NAME}_FIND_REQUIRED_${comp})
        set(${_NAME}_FOUND FALSE)
      endif()
    endif()
  endforeach()
endmacro()

set(HTTPLIB_IS_USING_OPENSSL TRUE)
set(HTTPLIB_IS_USING_ZLIB TRUE)
set(HTTPLIB_IS_COMPILED OFF)
set(HTTPLIB_IS_USING_BROTLI FALSE)
set(HTTPLIB_IS_USING_NON_BLOCKING_GETADDRINFO ON)
set(HTTPLIB_VERSION @VERSION@)

include(CMakeFindDependencyMacro)
find_dependency(Threads)
find_dependency(OpenSSL 3.0.0 COMPONENTS Crypto SSL)
set(httplib_OpenSSL_FOUND ${OpenSSL_FOUND})
find_dependency(ZLIB)
set(httplib_ZLIB_FOUND ${ZLIB_FOUND})

set_and_check(HTTPLIB_INCLUDE_DIR "${PACKAGE_PREFIX_DIR}/include")
set_and_check(HTTPLIB_HEADER_PATH "${PACKAGE_PREFIX_DIR}/include/httplib.h")

check_required_components(httplib)

if(NOT DEFINED httplib_FOUND OR httplib_FOUND)
  include("${CMAKE_CURRENT_LIST_DIR}/httplibTargets.cmake")
endif()
