# Audio and video files decoded through FFmpeg for file transcription.
target_link_libraries(velmo_app_lib PUBLIC velmo::avformat velmo::avcodec velmo::avutil
  velmo::swresample)
