# The desktop layer's build-time parts: the asset-table generator, the embedded pages of the
# program (the front end's build output when it exists, else the test page) and, for the tests,
# a table of the test page and the host program that the desktop integration tests drive.
add_executable(velmo_asset_gen "${CMAKE_SOURCE_DIR}/tools/asset_gen/asset_gen.cpp")
# The tool shares the desktop layer's content hash and nothing else of it.
velmo_include_root(velmo_asset_gen OWN desktop/assets/asset_hash.h)
target_link_libraries(velmo_asset_gen PRIVATE velmo::brotlienc OpenSSL::Crypto)

# velmo_asset_table(TARGET INPUT_DIR NAMESPACE FUNCTION): a static library holding the table.
function(velmo_asset_table target input ns fn)
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS "${input}/*")
  set(_out "${CMAKE_BINARY_DIR}/generated/${target}.cpp")
  add_custom_command(OUTPUT "${_out}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/generated"
    COMMAND velmo_asset_gen "${input}" "${_out}" ${ns} ${fn}
    DEPENDS velmo_asset_gen ${_files}
    COMMENT "Embedding the web files of ${input}"
    VERBATIM)
  add_library(${target} STATIC "${_out}")
  target_link_libraries(${target} PUBLIC desktop)
endfunction()

set(VELMO_TEST_PAGE_DIR "${CMAKE_SOURCE_DIR}/tests/desktop_app/page")
file(GLOB_RECURSE _dist_files CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/frontend/dist/*")
if(_dist_files)
  set(VELMO_FRONTEND_ASSETS "${CMAKE_SOURCE_DIR}/frontend/dist")
else()
  set(VELMO_FRONTEND_ASSETS "${VELMO_TEST_PAGE_DIR}")
endif()
velmo_asset_table(velmo_embedded_assets "${VELMO_FRONTEND_ASSETS}" velmo_app_lib embedded_assets)
target_link_libraries(velmo_app_lib PUBLIC velmo_embedded_assets)

if(VELMO_BUILD_TESTS)
  velmo_asset_table(velmo_test_page_assets "${VELMO_TEST_PAGE_DIR}" velmo_test test_page_assets)
  add_executable(velmo_test_host "${CMAKE_SOURCE_DIR}/tests/desktop_app/host/host_main.cpp")
  target_link_libraries(velmo_test_host PRIVATE velmo_app_lib velmo_test_page_assets)
endif()
