# The library calls its own engine functions directly: no dynamic relocation
# of LIBRARY names an s3d_ function, so a caller's function of the same name
# cannot take a stage's place. s3d_default_params, a data object a caller
# may hold a copy of, is read through its relocation.
execute_process(COMMAND ${READELF} --wide --relocs ${LIBRARY}
  OUTPUT_VARIABLE _relocs RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "s3d_[a-z0-9_]+" _names "${_relocs}")
list(REMOVE_DUPLICATES _names)
list(REMOVE_ITEM _names s3d_default_params)
if(_names)
  message(FATAL_ERROR "relocated, so replaceable by a caller: ${_names}")
endif()
message(STATUS "no s3d_ function is relocated")
