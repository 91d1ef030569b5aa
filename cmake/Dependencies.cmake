# Third-party libraries: Debian packages through pkg-config or CMake packages, and the parts that
# scripts/setup fetches into third_party/ (a system install wins when one is found).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenMP REQUIRED COMPONENTS C CXX)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(CLI11 REQUIRED)
find_package(OpenSSL REQUIRED)

set(_velmo_pc
  gtk gtk+-3.0
  webkit webkit2gtk-4.1
  jsc javascriptcoregtk-4.1
  soup libsoup-3.0
  glib glib-2.0
  gio gio-unix-2.0
  dbusmenu dbusmenu-glib-0.4
  x11 x11
  xi xi
  xtst xtst
  pulse libpulse
  pulse_simple libpulse-simple
  sndfile sndfile
  avformat libavformat
  avcodec libavcodec
  avutil libavutil
  swresample libswresample
  soxr soxr
  fftw3f fftw3f
  eigen3 eigen3
  openblas openblas
  pcre2 libpcre2-8
  onig oniguruma
  icu_uc icu-uc
  icu_i18n icu-i18n
  opencc opencc
  sqlite3 sqlite3
  curl libcurl
  archive libarchive
  sodium libsodium
  secret libsecret-1
  vulkan vulkan
  brotlienc libbrotlienc
  brotlidec libbrotlidec
  fontconfig fontconfig)
list(LENGTH _velmo_pc _n)
math(EXPR _last "${_n} - 1")
foreach(i RANGE 0 ${_last} 2)
  math(EXPR j "${i} + 1")
  list(GET _velmo_pc ${i} _name)
  list(GET _velmo_pc ${j} _module)
  pkg_check_modules(VELMO_PC_${_name} REQUIRED IMPORTED_TARGET GLOBAL ${_module})
  add_library(velmo::${_name} ALIAS PkgConfig::VELMO_PC_${_name})
endforeach()

# libxdo ships no pkg-config file.
find_library(VELMO_XDO_LIBRARY xdo REQUIRED)
find_path(VELMO_XDO_INCLUDE xdo.h REQUIRED)
add_library(velmo_xdo INTERFACE)
target_link_libraries(velmo_xdo INTERFACE ${VELMO_XDO_LIBRARY})
target_include_directories(velmo_xdo SYSTEM INTERFACE ${VELMO_XDO_INCLUDE})
add_library(velmo::xdo ALIAS velmo_xdo)

# Standalone Asio (header only).
find_path(VELMO_ASIO_INCLUDE asio.hpp REQUIRED)
add_library(velmo_asio INTERFACE)
target_include_directories(velmo_asio SYSTEM INTERFACE ${VELMO_ASIO_INCLUDE})
target_compile_definitions(velmo_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(velmo_asio INTERFACE Threads::Threads)
add_library(velmo::asio ALIAS velmo_asio)

# ONNX Runtime.
find_path(VELMO_ORT_SYSTEM_INCLUDE onnxruntime_cxx_api.h PATH_SUFFIXES onnxruntime
  NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH)
find_library(VELMO_ORT_SYSTEM_LIBRARY NAMES onnxruntime libonnxruntime.so.1
  NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH)
if(VELMO_ORT_SYSTEM_INCLUDE AND VELMO_ORT_SYSTEM_LIBRARY)
  set(VELMO_ORT_INCLUDE ${VELMO_ORT_SYSTEM_INCLUDE})
  set(VELMO_ORT_LIBRARY ${VELMO_ORT_SYSTEM_LIBRARY})
  message(STATUS "ONNX Runtime: system (${VELMO_ORT_LIBRARY})")
else()
  set(_ort "${VELMO_THIRD_PARTY}/onnxruntime-1.22.0")
  if(NOT EXISTS "${_ort}/lib/libonnxruntime.so.1")
    message(FATAL_ERROR "ONNX Runtime not found: run scripts/setup")
  endif()
  set(VELMO_ORT_INCLUDE "${_ort}/include/onnxruntime")
  set(VELMO_ORT_LIBRARY "${_ort}/lib/libonnxruntime.so.1")
  message(STATUS "ONNX Runtime: ${_ort}")
endif()
add_library(velmo_onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(velmo_onnxruntime PROPERTIES
  IMPORTED_LOCATION "${VELMO_ORT_LIBRARY}"
  IMPORTED_NO_SONAME FALSE
  INTERFACE_INCLUDE_DIRECTORIES "${VELMO_ORT_INCLUDE}"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${VELMO_ORT_INCLUDE}")
add_library(velmo::onnxruntime ALIAS velmo_onnxruntime)
get_filename_component(VELMO_ORT_LIBDIR "${VELMO_ORT_LIBRARY}" DIRECTORY)

# whisper.cpp with ggml.
set(_wsrc "${VELMO_THIRD_PARTY}/whisper.cpp-1.9.1/src")
set(_winst "${VELMO_THIRD_PARTY}/whisper.cpp-1.9.1/install")
add_library(velmo_whisper INTERFACE)
if(VELMO_VULKAN)
  if(NOT EXISTS "${_wsrc}/CMakeLists.txt")
    message(FATAL_ERROR "whisper.cpp source not found: run scripts/setup")
  endif()
  set(GGML_VULKAN ON CACHE BOOL "" FORCE)
  set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
  set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
  set(WHISPER_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
  set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
  set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
  set(BUILD_SHARED_LIBS OFF)
  add_subdirectory("${_wsrc}" "${CMAKE_BINARY_DIR}/whisper.cpp" EXCLUDE_FROM_ALL SYSTEM)
  target_link_libraries(velmo_whisper INTERFACE whisper)
  message(STATUS "whisper.cpp: from source with Vulkan")
else()
  find_path(VELMO_WHISPER_SYSTEM_INCLUDE whisper.h NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH)
  find_library(VELMO_WHISPER_SYSTEM_LIBRARY whisper NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH)
  if(VELMO_WHISPER_SYSTEM_INCLUDE AND VELMO_WHISPER_SYSTEM_LIBRARY)
    target_link_libraries(velmo_whisper INTERFACE ${VELMO_WHISPER_SYSTEM_LIBRARY})
    target_include_directories(velmo_whisper SYSTEM INTERFACE ${VELMO_WHISPER_SYSTEM_INCLUDE})
    message(STATUS "whisper.cpp: system (${VELMO_WHISPER_SYSTEM_LIBRARY})")
  else()
    if(NOT EXISTS "${_winst}/lib/libwhisper.a")
      message(FATAL_ERROR "whisper.cpp not found: run scripts/setup")
    endif()
    target_include_directories(velmo_whisper SYSTEM INTERFACE "${_winst}/include")
    target_link_libraries(velmo_whisper INTERFACE
      "${_winst}/lib/libwhisper.a" "${_winst}/lib/libggml.a" "${_winst}/lib/libggml-cpu.a"
      "${_winst}/lib/libggml-base.a" OpenMP::OpenMP_CXX Threads::Threads m dl)
    message(STATUS "whisper.cpp: ${_winst}")
  endif()
endif()
add_library(velmo::whisper ALIAS velmo_whisper)

# Everything the application's code may use; packages and modules link what they need of it.
add_library(velmo_deps INTERFACE)
target_link_libraries(velmo_deps INTERFACE
  fmt::fmt spdlog::spdlog nlohmann_json::nlohmann_json CLI11::CLI11 Threads::Threads)
target_compile_definitions(velmo_deps INTERFACE SPDLOG_FMT_EXTERNAL)
add_link_options(-Wl,--as-needed)

if(VELMO_BUILD_TESTS OR VELMO_BUILD_BENCH)
  find_package(GTest REQUIRED)
  pkg_check_modules(VELMO_PC_httplib REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
  add_library(velmo::httplib ALIAS PkgConfig::VELMO_PC_httplib)
  find_package(benchmark REQUIRED)
  set(VELMO_PYTHON /usr/bin/python3 CACHE FILEPATH "Python with python3-onnx and python3-numpy")
endif()
