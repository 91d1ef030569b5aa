set(VELMO_TEST_LIBS velmo::gtk)
# Input goes to the shared test display.
set(VELMO_TEST_PROPERTIES RUN_SERIAL TRUE)
add_dependencies(${_exe} velmo_paste_target)
target_compile_definitions(${_exe} PRIVATE VELMO_PASTE_TARGET="$<TARGET_FILE:velmo_paste_target>")
