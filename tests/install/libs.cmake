target_compile_definitions(${_exe} PRIVATE VELMO_CMAKE_COMMAND="${CMAKE_COMMAND}")
if(NOT VELMO_ORT_SYSTEM_LIBRARY)
  target_compile_definitions(${_exe} PRIVATE VELMO_ORT_BUNDLED=1)
endif()
