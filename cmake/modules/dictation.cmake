# Paste and typing: XTest input on the X connection of the clipboard, its errors trapped by the
# key-grab helper's trap.
target_link_libraries(velmo_platform PUBLIC velmo::x11 velmo::xtst velmo_x11_key_grab)

# The window the paste and typing tests put text into.
if(VELMO_BUILD_TESTS)
  add_executable(velmo_paste_target "${CMAKE_SOURCE_DIR}/tests/support/paste_target/paste_target.cpp")
  target_link_libraries(velmo_paste_target PRIVATE velmo::gtk velmo_deps)
endif()
