# The HTTP client (libcurl) and Base64 (libsodium) of the language-model clients.
target_link_libraries(velmo_app_lib PUBLIC velmo::curl velmo::sodium)
