set(VELMO_TEST_LIBS velmo::x11 velmo::xtst velmo::httplib)
# Keys go to the shared test display and speech to its one microphone.
set(VELMO_TEST_PROPERTIES RUN_SERIAL TRUE)
add_dependencies(${_exe} velmo_paste_target velmo)
target_compile_definitions(${_exe} PRIVATE VELMO_PASTE_TARGET="$<TARGET_FILE:velmo_paste_target>")
