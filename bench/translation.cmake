add_executable(bench_translation "${CMAKE_CURRENT_LIST_DIR}/translation_bench.cpp")
target_link_libraries(bench_translation PRIVATE velmo_app_lib benchmark::benchmark)
