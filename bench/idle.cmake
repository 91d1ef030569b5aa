# The idle cost of the whole program against a bare GTK + WebKitGTK program laid out as the
# program is (the floor: sandbox on, two views on a small local page sharing one web process):
# CPU time, wake-ups and proportional memory of all their processes, over interleaved pairs.
#   scripts/with-desktop /usr/bin/python3 bench/idle_cost.py [--seconds 60] [--pairs 3]
#       [--threads] [--build build/release]
add_executable(bench_idle_floor "${CMAKE_CURRENT_SOURCE_DIR}/idle_floor_main.cpp")
target_link_libraries(bench_idle_floor PRIVATE velmo::gtk velmo::webkit)
