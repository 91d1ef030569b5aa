# Direct typing against `xdotool type` into the same test window, inside the test desktop:
#   cmake --build --preset release --target bench_typing
#   scripts/with-desktop build/release/bench/bench_typing [ROUNDS]
if(TARGET velmo_paste_target)
  add_executable(bench_typing "${CMAKE_CURRENT_SOURCE_DIR}/typing_bench.cpp")
  target_link_libraries(bench_typing PRIVATE velmo_app_lib velmo::x11)
  target_include_directories(bench_typing PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_compile_definitions(bench_typing PRIVATE
    VELMO_PASTE_TARGET="$<TARGET_FILE:velmo_paste_target>")
  add_dependencies(bench_typing velmo_paste_target)
endif()
