# Audio and video files decoded through FFmpeg for file transcription. Its libraries are loaded
# when the first file is opened (audio_toolkit/audio/file_decoder.cpp): only the headers here.
foreach(_ffmpeg velmo::avformat velmo::avcodec velmo::avutil velmo::swresample)
  target_include_directories(velmo_app_lib SYSTEM PUBLIC
    $<TARGET_PROPERTY:${_ffmpeg},INTERFACE_INCLUDE_DIRECTORIES>)
endforeach()
target_link_libraries(velmo_app_lib PUBLIC ${CMAKE_DL_LIBS})
