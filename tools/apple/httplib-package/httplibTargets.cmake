# The exported target of cpp-httplib's CMake install on macOS (header-only, OpenSSL and zlib,
# the system's certificates through Security, the non-blocking address lookup through CFNetwork).
get_filename_component(_IMPORT_PREFIX "${CMAKE_CURRENT_LIST_FILE}" PATH)
get_filename_component(_IMPORT_PREFIX "${_IMPORT_PREFIX}" PATH)
get_filename_component(_IMPORT_PREFIX "${_IMPORT_PREFIX}" PATH)
get_filename_component(_IMPORT_PREFIX "${_IMPORT_PREFIX}" PATH)
if(NOT TARGET httplib::httplib)
  add_library(httplib::httplib INTERFACE IMPORTED)
  set_target_properties(httplib::httplib PROPERTIES
    INTERFACE_COMPILE_DEFINITIONS "CPPHTTPLIB_ZLIB_SUPPORT;CPPHTTPLIB_OPENSSL_SUPPORT;CPPHTTPLIB_USE_CERTS_FROM_MACOSX_KEYCHAIN;CPPHTTPLIB_USE_NON_BLOCKING_GETADDRINFO"
    INTERFACE_COMPILE_FEATURES "cxx_std_11"
    INTERFACE_INCLUDE_DIRECTORIES "${_IMPORT_PREFIX}/include"
    INTERFACE_LINK_LIBRARIES "Threads::Threads;-framework CFNetwork -framework CoreFoundation -framework Security;-framework CFNetwork -framework CoreFoundation;ZLIB::ZLIB;OpenSSL::SSL;OpenSSL::Crypto"
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_IMPORT_PREFIX}/include")
endif()
set(_IMPORT_PREFIX)
