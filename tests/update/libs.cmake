# The installed program in two versions, pointed at the test's update server by the environment;
# they run only from an install tree (their libraries are found relative to them).
set(VELMO_TEST_LIBS velmo::httplib)
target_compile_definitions(${_exe} PRIVATE VELMO_CMAKE_COMMAND="${CMAKE_COMMAND}")
foreach(_entry "old;1.3.11" "new;1.4.0")
  list(GET _entry 0 _which)
  list(GET _entry 1 _release)
  set(_update_program velmo_update_program_${_which})
  add_executable(${_update_program} "${CMAKE_SOURCE_DIR}/src/main.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/program_settings.cpp")
  target_compile_definitions(${_update_program} PRIVATE VELMO_TEST_VERSION="${_release}")
  target_link_libraries(${_update_program} PRIVATE velmo_app_lib)
  set_target_properties(${_update_program} PROPERTIES BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN/../lib/velmo")
  add_dependencies(${_exe} ${_update_program})
  target_compile_definitions(${_exe} PRIVATE
    VELMO_UPDATE_PROGRAM_${_which}="$<TARGET_FILE:${_update_program}>")
endforeach()
