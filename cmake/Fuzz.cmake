# The "fuzz" build (VELMO_FUZZ): every file carries GCC's own coverage hooks, which
# fuzz/afl_coverage.c and AFL++'s runtime turn into AFL++'s edge map and CmpLog records. Every
# program links that runtime (it stays idle outside afl-fuzz); the fuzz targets also link AFL++'s
# persistent-mode driver (fuzz/CMakeLists.txt).
set(_afl_hints "$ENV{AFL_PATH}" /usr/lib/afl /usr/local/lib/afl)
find_file(VELMO_AFL_RUNTIME afl-compiler-rt.o HINTS ${_afl_hints} REQUIRED)
find_file(VELMO_AFL_DRIVER libAFLDriver.a HINTS ${_afl_hints} REQUIRED)

add_compile_options(-fsanitize-coverage=trace-pc,trace-cmp)
# With the coverage hooks GCC 12 takes the moved states of libstdc++'s own regex automaton for
# uninitialised.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-maybe-uninitialized>)
endif()
add_library(velmo_afl_runtime STATIC "${CMAKE_SOURCE_DIR}/fuzz/afl_coverage.c")
target_link_libraries(velmo_afl_runtime INTERFACE "${VELMO_AFL_RUNTIME}" ${CMAKE_DL_LIBS})
link_libraries(velmo_afl_runtime)
