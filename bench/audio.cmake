# Audio benchmarks: the voice-activity step against a bare ONNX Runtime run of the same model,
# and the recorder path per second of 48 kHz stereo input.
#   cmake --build --preset release --target bench_audio_vad bench_audio_recorder
#   build/release/bench/bench_audio_vad; build/release/bench/bench_audio_recorder
add_executable(bench_audio_vad "${CMAKE_CURRENT_SOURCE_DIR}/audio_vad_bench.cpp")
target_link_libraries(bench_audio_vad PRIVATE murvel velmo::onnxruntime benchmark::benchmark)
target_compile_definitions(bench_audio_vad PRIVATE
  AUDIO_BENCH_SILERO="${VELMO_RESOURCES_DIR}/models/silero_vad_v4.onnx")

add_executable(bench_audio_recorder "${CMAKE_CURRENT_SOURCE_DIR}/audio_recorder_bench.cpp")
target_link_libraries(bench_audio_recorder PRIVATE velmo_app_lib benchmark::benchmark)
target_compile_definitions(bench_audio_recorder PRIVATE
  AUDIO_BENCH_SILERO="${VELMO_RESOURCES_DIR}/models/silero_vad_v4.onnx")

# From the press to the first captured sample with the on-demand microphone, a fresh process per
# round, on the test desktop's sound server:
#   scripts/with-desktop build/release/bench/bench_first_sample [ROUNDS] [LATER] [WAIT-MS] [released]
add_executable(bench_first_sample "${CMAKE_CURRENT_SOURCE_DIR}/first_sample.cpp")
target_link_libraries(bench_first_sample PRIVATE velmo_app_lib)
target_compile_definitions(bench_first_sample PRIVATE VELMO_RESOURCES_DIR="${VELMO_RESOURCES_DIR}")
