# The longest stall of the main loop while every main-thread command runs, against slow
# stand-ins for the adapter probe, the sound server and an engine's release:
#   scripts/with-desktop build/release/bench/bench_main_thread [ROUNDS]
add_executable(bench_main_thread "${CMAKE_CURRENT_SOURCE_DIR}/main_thread_main.cpp")
target_link_libraries(bench_main_thread PRIVATE velmo_app_lib)
