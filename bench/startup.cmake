# The start-up benchmark's floor: a bare GTK + WebKitGTK program with one small page in a
# sandboxed web context, marking the first frame that shows the page's content.
add_executable(bench_startup_floor "${CMAKE_CURRENT_SOURCE_DIR}/startup_floor.cpp")
target_link_libraries(bench_startup_floor PRIVATE velmo::gtk velmo::webkit)
