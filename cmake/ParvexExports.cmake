# The shared library exports exactly the symbols listed in src/parvex.exports.
# The linker version script is generated from that list, and the export test
# compares the built library's dynamic symbol table with the same list.

set(PARVEX_EXPORTS_FILE ${PROJECT_SOURCE_DIR}/src/parvex.exports)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PARVEX_EXPORTS_FILE})
file(STRINGS ${PARVEX_EXPORTS_FILE} _parvex_exports REGEX "^[A-Za-z_]")

set(_script "PARVEX_1 {\n  global:\n")
foreach(_symbol IN LISTS _parvex_exports)
  string(APPEND _script "    ${_symbol};\n")
endforeach()
string(APPEND _script "  local:\n    *;\n};\n")

set(PARVEX_VERSION_SCRIPT ${PROJECT_BINARY_DIR}/parvex.map)
file(CONFIGURE OUTPUT ${PARVEX_VERSION_SCRIPT} CONTENT "${_script}")
