# Helpers shared by the packages, the application, the tests and the benchmarks.

# velmo_package(NAME [LIBS ...]): a static library from every .cpp below packages/NAME (tests and
# platform folders of other systems excluded); includes are written from packages/ on.
function(velmo_package name)
  cmake_parse_arguments(P "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE _src CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/packages/${name}/*.cpp")
  list(FILTER _src EXCLUDE REGEX "/platform/(windows|macos)/")
  list(FILTER _src EXCLUDE REGEX "/packages/desktop/(log|global_shortcut|x11_key_grab)/")
  add_library(${name} STATIC ${_src})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/packages")
  target_link_libraries(${name} PUBLIC velmo_deps ${P_LIBS})
endfunction()

# velmo_fixture(NAME SCRIPT script.py OUTPUTS out... [ARGS ...] [DEPENDS ...]): runs a fixture
# generator from tests/fixtures with Debian's python into ${VELMO_FIXTURES_DIR}. Outputs are
# relative to that folder. Tests depend on the target velmo_fixtures.
set(VELMO_FIXTURES_DIR "${CMAKE_BINARY_DIR}/fixtures")
file(MAKE_DIRECTORY "${VELMO_FIXTURES_DIR}")
if(NOT TARGET velmo_fixtures)
  add_custom_target(velmo_fixtures)
endif()
function(velmo_fixture name)
  cmake_parse_arguments(F "" "SCRIPT" "OUTPUTS;ARGS;DEPENDS" ${ARGN})
  set(_outs)
  foreach(o ${F_OUTPUTS})
    list(APPEND _outs "${VELMO_FIXTURES_DIR}/${o}")
  endforeach()
  add_custom_command(OUTPUT ${_outs}
    COMMAND ${VELMO_PYTHON} "${CMAKE_SOURCE_DIR}/tests/fixtures/${F_SCRIPT}" "${VELMO_FIXTURES_DIR}" ${F_ARGS}
    DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/${F_SCRIPT}" ${F_DEPENDS}
    WORKING_DIRECTORY "${VELMO_FIXTURES_DIR}"
    COMMENT "Generating fixture ${name}"
    VERBATIM)
  add_custom_target(fixture_${name} DEPENDS ${_outs})
  add_dependencies(velmo_fixtures fixture_${name})
endfunction()
