# `cmake --install` lays the program out under the prefix R as the Linux desktop expects:
#   R/bin/velmo                                  the program (RUNPATH $ORIGIN/../lib/velmo)
#   R/lib/velmo/libonnxruntime.so.1              ONNX Runtime, when it is not the system's
#   R/share/velmo/                               the resources (models, sounds, tray icons)
#   R/share/applications/<app id>.desktop        the launcher
#   R/share/icons/hicolor/<n>x<n>/apps/<app id>.png
# The program finds its resources relative to its own file, so the tree can be moved as a whole.
set(VELMO_APP_ID com.tarvikstudios.velmo)
set(VELMO_ICON_SIZES 16 24 32 48 64 128 256 512)

set_target_properties(velmo PROPERTIES INSTALL_RPATH "$ORIGIN/../lib/velmo")
install(TARGETS velmo RUNTIME DESTINATION bin)
if(NOT VELMO_ORT_SYSTEM_LIBRARY)
  install(FILES "${VELMO_ORT_LIBRARY}" DESTINATION lib/velmo)
endif()
install(DIRECTORY "${CMAKE_SOURCE_DIR}/resources/" DESTINATION share/velmo)
install(FILES "${CMAKE_SOURCE_DIR}/packaging/${VELMO_APP_ID}.desktop" DESTINATION share/applications)

# The icon in the theme's sizes, made from the pages' 512 x 512 icon.
add_executable(velmo_icon_gen "${CMAKE_SOURCE_DIR}/tools/icon_gen/icon_gen.cpp")
target_link_libraries(velmo_icon_gen PRIVATE velmo::gtk)
set(_icon_src "${CMAKE_SOURCE_DIR}/frontend/src/assets/app-icon.png")
set(_icon_dir "${CMAKE_BINARY_DIR}/icons")
set(_icons)
foreach(n ${VELMO_ICON_SIZES})
  list(APPEND _icons "${_icon_dir}/${n}x${n}.png")
endforeach()
add_custom_command(OUTPUT ${_icons}
  COMMAND ${CMAKE_COMMAND} -E make_directory "${_icon_dir}"
  COMMAND velmo_icon_gen "${_icon_src}" "${_icon_dir}" ${VELMO_ICON_SIZES}
  DEPENDS velmo_icon_gen "${_icon_src}"
  COMMENT "Making the program's icon in the theme sizes"
  VERBATIM)
add_custom_target(velmo_icons ALL DEPENDS ${_icons})
foreach(n ${VELMO_ICON_SIZES})
  install(FILES "${_icon_dir}/${n}x${n}.png" DESTINATION "share/icons/hicolor/${n}x${n}/apps"
    RENAME "${VELMO_APP_ID}.png")
endforeach()
