# Speech engine benchmarks. Their models and the reference whisper.cpp command-line program are
# built only on request:
#   cmake --build --preset release --target sonvek_bench
#   build/release/bench/bench_sonvek_whisper; build/release/bench/bench_sonvek_parakeet
set(_sb_data "${CMAKE_BINARY_DIR}/bench_data")
file(MAKE_DIRECTORY "${_sb_data}")
set(_sb_fx "${CMAKE_SOURCE_DIR}/tests/fixtures")

add_custom_command(OUTPUT "${_sb_data}/whisper_base.bin"
  COMMAND ${VELMO_PYTHON} "${_sb_fx}/whisper_ggml.py" "${_sb_data}" whisper_base.bin base
  DEPENDS "${_sb_fx}/whisper_ggml.py" COMMENT "Generating a Whisper base-size model" VERBATIM)
add_custom_command(OUTPUT "${_sb_data}/parakeet_bench/vocab.txt"
  COMMAND ${VELMO_PYTHON} "${_sb_fx}/parakeet_fixture.py" "${_sb_data}" --bench
  DEPENDS "${_sb_fx}/parakeet_fixture.py" COMMENT "Generating a Parakeet model of realistic size"
  VERBATIM)
add_custom_command(OUTPUT "${_sb_data}/sonvek_bench_10s.wav"
  COMMAND ${VELMO_PYTHON} "${_sb_fx}/sonvek_bench_audio.py" "${_sb_data}"
  DEPENDS "${_sb_fx}/sonvek_bench_audio.py" COMMENT "Generating 10 s of benchmark audio" VERBATIM)
add_custom_target(sonvek_bench_data DEPENDS "${_sb_data}/whisper_base.bin"
  "${_sb_data}/parakeet_bench/vocab.txt" "${_sb_data}/sonvek_bench_10s.wav")

# whisper.cpp's own command-line example, from the same source tree and with the same build flags
# as the library the engine links.
include(ExternalProject)
set(_sb_cli_dir "${CMAKE_BINARY_DIR}/bench_whisper_cli")
ExternalProject_Add(sonvek_whisper_cli_reference
  SOURCE_DIR "${VELMO_THIRD_PARTY}/whisper.cpp-1.9.1/src"
  BINARY_DIR "${_sb_cli_dir}"
  CMAKE_ARGS -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DGGML_NATIVE=OFF -DGGML_CCACHE=OFF
    -DWHISPER_BUILD_EXAMPLES=ON -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_SERVER=OFF
    -DWHISPER_SDL2=OFF -DWHISPER_CURL=OFF
  BUILD_COMMAND ${CMAKE_COMMAND} --build "${_sb_cli_dir}" --target whisper-cli -j8
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS "${_sb_cli_dir}/bin/whisper-cli"
  EXCLUDE_FROM_ALL TRUE)

# The engine as a command-line program: load, read the WAV file, transcribe, print.
add_executable(bench_sonvek_whisper_run "${CMAKE_CURRENT_SOURCE_DIR}/sonvek_whisper_run.cpp")
target_link_libraries(bench_sonvek_whisper_run PRIVATE sonvek)

add_executable(bench_sonvek_whisper "${CMAKE_CURRENT_SOURCE_DIR}/sonvek_whisper_bench.cpp")
target_link_libraries(bench_sonvek_whisper PRIVATE benchmark::benchmark)
target_compile_definitions(bench_sonvek_whisper PRIVATE
  SONVEK_BENCH_MODEL="${_sb_data}/whisper_base.bin"
  SONVEK_BENCH_WAV="${_sb_data}/sonvek_bench_10s.wav"
  SONVEK_BENCH_CLI="${_sb_cli_dir}/bin/whisper-cli"
  SONVEK_BENCH_RUN="$<TARGET_FILE:bench_sonvek_whisper_run>")

add_executable(bench_sonvek_parakeet "${CMAKE_CURRENT_SOURCE_DIR}/sonvek_parakeet_bench.cpp")
target_link_libraries(bench_sonvek_parakeet PRIVATE sonvek benchmark::benchmark)
target_compile_definitions(bench_sonvek_parakeet PRIVATE
  SONVEK_BENCH_PARAKEET="${_sb_data}/parakeet_bench")

add_custom_target(sonvek_bench DEPENDS sonvek_bench_data sonvek_whisper_cli_reference
  bench_sonvek_whisper bench_sonvek_whisper_run bench_sonvek_parakeet)
