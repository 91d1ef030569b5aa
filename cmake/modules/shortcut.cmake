# The desktop's global-shortcut service (X11) and the hotkey engine serve the shortcut module.
file(GLOB _gs_src CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/packages/desktop/global_shortcut/*.cpp")
add_library(velmo_global_shortcut STATIC ${_gs_src})
velmo_include_root(velmo_global_shortcut OWN desktop/global_shortcut
  PUBLIC desktop/global_shortcut/global_shortcut.h)
target_link_libraries(velmo_global_shortcut PUBLIC velmo_deps velmo_x11_key_grab velmo::x11)
target_link_libraries(velmo_app_lib PUBLIC velmo_global_shortcut kelvo_keys)
