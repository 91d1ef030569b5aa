# The idle cost of the whole program against a bare GTK + WebKitGTK program with two views on
# blank pages (the floor): CPU time, wake-ups and proportional memory of all their processes.
#   scripts/with-desktop /usr/bin/python3 bench/idle_cost.py [--seconds 60] [--build build/release]
add_executable(bench_idle_floor "${CMAKE_CURRENT_SOURCE_DIR}/idle_floor_main.cpp")
target_link_libraries(bench_idle_floor PRIVATE velmo::gtk velmo::webkit)
