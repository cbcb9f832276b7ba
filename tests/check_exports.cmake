# Compares the dynamic symbol table of LIBRARY with the list in EXPORTS.
execute_process(COMMAND ${NM} -D --defined-only --format=posix ${LIBRARY}
  OUTPUT_VARIABLE _table RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()

string(REPLACE "\n" ";" _lines "${_table}")
set(_exported)
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^([^ @]+)(@[^ ]*)? ([A-Za-z]) ")
    # Absolute symbols name the version node, not a function or object.
    if(NOT CMAKE_MATCH_3 STREQUAL "A")
      list(APPEND _exported ${CMAKE_MATCH_1})
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES _exported)
list(SORT _exported)

file(STRINGS ${EXPORTS} _expected REGEX "^[A-Za-z_]")
list(SORT _expected)

set(_extra ${_exported})
list(REMOVE_ITEM _extra ${_expected})
set(_missing ${_expected})
if(_exported)
  list(REMOVE_ITEM _missing ${_exported})
endif()

if(_extra OR _missing)
  message(FATAL_ERROR "export mismatch\n  not listed but exported: ${_extra}\n  listed but not exported: ${_missing}")
endif()
list(LENGTH _exported _count)
message(STATUS "${_count} symbols exported, as listed")
