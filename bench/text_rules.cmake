# The text rules on transcripts of 1k, 10k and 100k words.
add_executable(bench_text_rules "${CMAKE_CURRENT_LIST_DIR}/text_rules_bench.cpp")
target_link_libraries(bench_text_rules PRIVATE velmo_app_lib benchmark::benchmark)
