# Helpers shared by the packages, the application, the tests and the benchmarks.

# velmo_include_root(TARGET OWN path... [PUBLIC header...]): the include roots of a package
# target. Paths are relative to packages/ and keep the spelling of the includes
# ("sonvek/engine.h"). The target itself sees its OWN folders and files; its dependents see only
# its PUBLIC headers. Both are mirrored as symbolic links below the build folder, so an include
# of another package's private header, or of src/, does not compile.
function(velmo_include_root target)
  cmake_parse_arguments(R "" "" "OWN;PUBLIC" ${ARGN})
  set(_own "${CMAKE_BINARY_DIR}/include-own/${target}")
  set(_public "${CMAKE_BINARY_DIR}/include/${target}")
  file(REMOVE_RECURSE "${_own}" "${_public}")
  foreach(_kind own public)
    string(TOUPPER "${_kind}" _arg)
    foreach(_path ${R_${_arg}})
      if(NOT EXISTS "${CMAKE_SOURCE_DIR}/packages/${_path}")
        message(FATAL_ERROR "${target}: packages/${_path} does not exist")
      endif()
      get_filename_component(_parent "${_${_kind}}/${_path}" DIRECTORY)
      file(MAKE_DIRECTORY "${_parent}")
      file(CREATE_LINK "${CMAKE_SOURCE_DIR}/packages/${_path}" "${_${_kind}}/${_path}" SYMBOLIC)
    endforeach()
  endforeach()
  target_include_directories(${target} PRIVATE "${_own}")
  if(R_PUBLIC)
    target_include_directories(${target} PUBLIC "${_public}")
  endif()
endfunction()

# velmo_package(NAME [PUBLIC headers...] [OWN paths...] [LIBS ...]): a static library from every
# .cpp below packages/NAME (tests and platform folders of other systems excluded). The package sees
# its own folder (or the OWN paths below it); its dependents see the PUBLIC headers. Paths are
# relative to packages/NAME.
function(velmo_package name)
  cmake_parse_arguments(P "" "" "PUBLIC;OWN;LIBS" ${ARGN})
  file(GLOB_RECURSE _src CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/packages/${name}/*.cpp")
  list(FILTER _src EXCLUDE REGEX "/platform/(windows|macos)/")
  list(FILTER _src EXCLUDE REGEX "/packages/desktop/(log|global_shortcut|x11_key_grab)/")
  add_library(${name} STATIC ${_src})
  if(P_OWN)
    list(TRANSFORM P_OWN PREPEND "${name}/")
  else()
    set(P_OWN ${name})
  endif()
  list(TRANSFORM P_PUBLIC PREPEND "${name}/")
  velmo_include_root(${name} OWN ${P_OWN} PUBLIC ${P_PUBLIC})
  target_link_libraries(${name} PUBLIC velmo_deps ${P_LIBS})
endfunction()

# Tests, benchmarks and fuzz targets may reach into a package's private headers.
if(NOT TARGET velmo_package_internals)
  add_library(velmo_package_internals INTERFACE)
  target_include_directories(velmo_package_internals INTERFACE "${CMAKE_SOURCE_DIR}/packages")
endif()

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
