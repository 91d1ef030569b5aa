# Benchmarks of the SenseVoice features and the streaming Moonshine engine. Their model is built
# only on request:
#   cmake --build --preset release --target sonvek_engines2_bench
#   build/release/bench/bench_sonvek_engines2
set(_e2_data "${CMAKE_BINARY_DIR}/bench_data")
file(MAKE_DIRECTORY "${_e2_data}")
set(_e2_fx "${CMAKE_SOURCE_DIR}/tests/fixtures")
add_custom_command(OUTPUT "${_e2_data}/moonshine_streaming_bench/tokenizer.bin"
  COMMAND ${VELMO_PYTHON} "${_e2_fx}/moonshine_streaming_fixture.py" "${_e2_data}" --bench
  DEPENDS "${_e2_fx}/moonshine_streaming_fixture.py"
  COMMENT "Generating a streaming Moonshine model with realistic buffers and work" VERBATIM)
add_custom_target(sonvek_engines2_bench_data
  DEPENDS "${_e2_data}/moonshine_streaming_bench/tokenizer.bin")

add_executable(bench_sonvek_engines2 "${CMAKE_CURRENT_SOURCE_DIR}/sonvek_engines2_bench.cpp")
target_link_libraries(bench_sonvek_engines2 PRIVATE sonvek benchmark::benchmark)
target_compile_definitions(bench_sonvek_engines2 PRIVATE
  SONVEK_BENCH_STREAMING="${_e2_data}/moonshine_streaming_bench"
  SONVEK_BENCH_PYTHON="${VELMO_PYTHON}"
  SONVEK_BENCH_FEATURES_SCRIPT="${_e2_fx}/sense_voice_features.py")
add_custom_target(sonvek_engines2_bench DEPENDS sonvek_engines2_bench_data bench_sonvek_engines2)
