# The history database and the resampling of stored recordings.
target_link_libraries(velmo_app_lib PUBLIC velmo::sqlite3 velmo::soxr)
