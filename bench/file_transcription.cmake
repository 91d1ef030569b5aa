# File transcription: decoding and resampling against the ffmpeg program, and the memory of a
# long file's transcription (bench/file_transcription.sh).
add_executable(bench_file_transcription "${CMAKE_CURRENT_SOURCE_DIR}/file_transcription_main.cpp")
target_link_libraries(bench_file_transcription PRIVATE velmo_app_lib)
