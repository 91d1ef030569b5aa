# The model storage endpoint and the manifest of the files it serves, built into the program.
set(VELMO_MODEL_BASE_URL "" CACHE STRING
  "Base URL of the model storage endpoint; empty: the public sources of the manifest (the environment variable of the same name wins)")
# Build folders configured before the default became empty still hold the old placeholder host.
if(VELMO_MODEL_BASE_URL STREQUAL "https://models.velmo.invalid")
  set_property(CACHE VELMO_MODEL_BASE_URL PROPERTY VALUE "")
endif()
file(READ "${CMAKE_SOURCE_DIR}/src/managers/model/model_manifest.json" VELMO_MODEL_MANIFEST)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${CMAKE_SOURCE_DIR}/src/managers/model/model_manifest.json")
configure_file("${CMAKE_SOURCE_DIR}/src/managers/model/model_build_config.h.in"
  "${CMAKE_BINARY_DIR}/generated/managers/model/model_build_config.h" @ONLY)
target_include_directories(velmo_app_lib PUBLIC "${CMAKE_BINARY_DIR}/generated")
target_link_libraries(velmo_app_lib PUBLIC velmo::archive OpenSSL::Crypto velmo::icu_uc)
