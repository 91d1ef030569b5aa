# Build settings of the program (version, update endpoint and key) in a library of their own, so
# that a test program can link other values in their place.
set(VELMO_UPDATE_ENDPOINT "" CACHE STRING
  "Update address with {{target}}, {{arch}} and {{current_version}}; empty: no update service")
set(VELMO_UPDATE_PUBKEY "" CACHE STRING
  "Base64 of the minisign public key file that signs updates; empty: no update service")
if(NOT VELMO_UPDATE_PUBKEY MATCHES "^[A-Za-z0-9+/=]*$")
  message(FATAL_ERROR "VELMO_UPDATE_PUBKEY must be Base64 text (base64 -w0 of the .pub file)")
endif()
if(VELMO_UPDATE_ENDPOINT MATCHES "[\"\\\\ ]")
  message(FATAL_ERROR "VELMO_UPDATE_ENDPOINT must be an address without quotes, backslashes or blanks")
endif()
if((VELMO_UPDATE_ENDPOINT STREQUAL "") AND NOT (VELMO_UPDATE_PUBKEY STREQUAL ""))
  message(WARNING "VELMO_UPDATE_PUBKEY is set without VELMO_UPDATE_ENDPOINT: no update service")
elseif(NOT (VELMO_UPDATE_ENDPOINT STREQUAL "") AND (VELMO_UPDATE_PUBKEY STREQUAL ""))
  message(WARNING "VELMO_UPDATE_ENDPOINT is set without VELMO_UPDATE_PUBKEY: no update service")
endif()
configure_file("${CMAKE_SOURCE_DIR}/src/lib/build_settings.cpp.in"
  "${CMAKE_BINARY_DIR}/generated/lib/build_settings.cpp" @ONLY)
add_library(velmo_build_settings STATIC "${CMAKE_BINARY_DIR}/generated/lib/build_settings.cpp")
target_include_directories(velmo_build_settings PRIVATE "${CMAKE_SOURCE_DIR}/src")
target_link_libraries(velmo_app_lib PUBLIC velmo_build_settings)
