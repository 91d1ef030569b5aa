# Audio capture, playback and muting on PulseAudio; resampling, the level meter's FFT and the
# feedback sounds' decoder for the application.
target_link_libraries(velmo_platform PUBLIC velmo::pulse velmo::pulse_simple)
target_link_libraries(velmo_app_lib PUBLIC velmo::pulse velmo::soxr velmo::fftw3f velmo::sndfile
  murvel)
