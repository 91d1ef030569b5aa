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

# From the push-to-talk release to the text in a test window, in the real program:
#   scripts/with-desktop build/release/bench/bench_dictation_latency [DICTATIONS] [METHOD]
# Release to pipeline start and a quick command's answer, sized as a 2-core machine, beside two
# slow downloads and file transcriptions (or with no bulk work: "idle"):
#   scripts/with-desktop build/release/bench/bench_lanes_latency [DICTATIONS] [loaded|idle]
# Many dictations through the real program, its memory, open files and threads watched:
#   scripts/with-desktop build/release/bench/bench_soak [DICTATIONS] [WARM-UP]
if(TARGET velmo_paste_target AND TARGET velmo)
  foreach(name dictation_latency lanes_latency soak)
    add_executable(bench_${name} "${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp")
    target_link_libraries(bench_${name} PRIVATE velmo_app_lib velmo::x11 velmo::xtst
      velmo::httplib GTest::gtest)
    target_include_directories(bench_${name} PRIVATE "${CMAKE_SOURCE_DIR}/tests")
    target_compile_definitions(bench_${name} PRIVATE
      VELMO_PASTE_TARGET="$<TARGET_FILE:velmo_paste_target>"
      VELMO_FIXTURES_DIR="${VELMO_FIXTURES_DIR}" VELMO_BINARY_DIR="${CMAKE_BINARY_DIR}")
    add_dependencies(bench_${name} velmo_paste_target velmo velmo_fixtures)
  endforeach()
endif()
