# The tray menu's texts: a table generated from the pages' text tables at build time.
add_executable(velmo_tray_labels_gen "${CMAKE_SOURCE_DIR}/tools/tray_labels_gen/tray_labels_gen.cpp")
target_link_libraries(velmo_tray_labels_gen PRIVATE nlohmann_json::nlohmann_json)

set(_velmo_locales "${CMAKE_SOURCE_DIR}/frontend/src/i18n/locales")
file(GLOB _velmo_locale_files CONFIGURE_DEPENDS "${_velmo_locales}/*/translation.json")
set(_velmo_tray_table "${CMAKE_BINARY_DIR}/generated/tray_labels_table.cpp")
add_custom_command(OUTPUT "${_velmo_tray_table}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/generated"
  COMMAND velmo_tray_labels_gen "${_velmo_locales}" "${_velmo_tray_table}"
  DEPENDS velmo_tray_labels_gen ${_velmo_locale_files}
  COMMENT "Generating the tray menu's texts from the pages' text tables"
  VERBATIM)
target_sources(velmo_app_lib PRIVATE "${_velmo_tray_table}")
target_link_libraries(velmo_app_lib PUBLIC velmo::gio)
