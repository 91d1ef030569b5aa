# Many dictations through the real program, its memory, open files and threads watched:
#   scripts/with-desktop build/release/bench/bench_soak [DICTATIONS] [WARM-UP]
if(TARGET velmo_paste_target AND TARGET velmo)
  add_executable(bench_soak "${CMAKE_CURRENT_SOURCE_DIR}/soak.cpp")
  target_link_libraries(bench_soak PRIVATE velmo_app_lib velmo::x11 velmo::xtst velmo::httplib
    GTest::gtest)
  target_include_directories(bench_soak PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_compile_definitions(bench_soak PRIVATE
    VELMO_PASTE_TARGET="$<TARGET_FILE:velmo_paste_target>"
    VELMO_FIXTURES_DIR="${VELMO_FIXTURES_DIR}" VELMO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(bench_soak velmo_paste_target velmo velmo_fixtures)
endif()
