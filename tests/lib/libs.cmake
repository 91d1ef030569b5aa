# The pages' command table as JSON, written by the front end's exporter, for the check that the
# native table and the pages' table agree.
find_program(VELMO_NODE node HINTS "${CMAKE_SOURCE_DIR}/third_party/node/bin" REQUIRED)
set(_tables "${CMAKE_BINARY_DIR}/generated/frontend-tables")
add_custom_command(OUTPUT "${_tables}/commands.json"
  COMMAND "${VELMO_NODE}" scripts/export-tables.mjs "${_tables}"
  DEPENDS "${CMAKE_SOURCE_DIR}/frontend/src/lib/commandTable.ts"
          "${CMAKE_SOURCE_DIR}/frontend/scripts/export-tables.mjs"
  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}/frontend"
  COMMENT "Exporting the pages' command table"
  VERBATIM)
add_custom_target(frontend_command_table DEPENDS "${_tables}/commands.json")
add_dependencies(${_exe} frontend_command_table)
target_compile_definitions(${_exe} PRIVATE VELMO_FRONTEND_COMMANDS="${_tables}/commands.json")
