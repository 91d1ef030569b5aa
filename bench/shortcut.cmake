# Wake-ups of the idle shortcut back ends: both started with a shortcut each, then the voluntary
# context switches of the whole process counted (on a display: inside scripts/with-desktop).
#   scripts/with-desktop build/release/bench/bench_shortcut_idle [seconds]
add_executable(bench_shortcut_idle "${CMAKE_CURRENT_SOURCE_DIR}/shortcut_idle_main.cpp")
target_link_libraries(bench_shortcut_idle PRIVATE velmo_app_lib)
target_include_directories(bench_shortcut_idle PRIVATE "${CMAKE_SOURCE_DIR}/tests")
