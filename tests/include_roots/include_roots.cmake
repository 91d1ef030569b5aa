# A package sees its own headers and the public headers of the packages it links; an include of
# another package's private header, of a package it does not link, or of src/ does not compile.
# Each case preprocesses tests/include_roots/probe.cpp with the include roots of TARGET.
set(_probe "${CMAKE_CURRENT_LIST_DIR}/probe.cpp")
function(velmo_include_case target header outcome)
  string(MAKE_C_IDENTIFIER "${target}_${header}" _id)
  add_test(NAME "include_roots.${_id}"
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++23 -E -o /dev/null
      "-I$<JOIN:$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>,;-I>"
      "-DVELMO_PROBE_HEADER=\"${header}\"" "${_probe}"
    COMMAND_EXPAND_LISTS)
  set_tests_properties("include_roots.${_id}" PROPERTIES LABELS unit)
  if(outcome STREQUAL "REFUSED")
    string(REPLACE "." "\\." _h "${header}")
    set_tests_properties("include_roots.${_id}" PROPERTIES
      PASS_REGULAR_EXPRESSION "${_h}: No such file or directory|'${_h}' file not found")
  endif()
endfunction()

# target            header                                  outcome
velmo_include_case(sonvek        "sonvek/utf8.h"                     FOUND)
velmo_include_case(murvel        "sonvek/ort/session.h"              FOUND)
velmo_include_case(murvel        "sonvek/utf8.h"                     REFUSED)
velmo_include_case(velmo_app_lib "desktop/app/app.h"                 FOUND)
velmo_include_case(velmo_app_lib "desktop/app/app_impl.h"            REFUSED)
velmo_include_case(velmo_app_lib "sonvek/engines/whisper/model_check.h" REFUSED)
velmo_include_case(desktop       "desktop/store/store.h"             REFUSED)
velmo_include_case(kelvo_keys    "sonvek/sonvek.h"                   REFUSED)
velmo_include_case(sonvek        "lib/lib.h"                         REFUSED)
velmo_include_case(desktop       "lib/app_error.h"                   REFUSED)
