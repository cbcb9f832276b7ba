# Writes the parvex tool's manual page from its own help texts, so that the
# page never says other than `parvex --help`:
#
#   cmake -DPARVEX_EXE=path/to/parvex -DPARVEX_MAN=parvex.1 -DPARVEX_VERSION=1.2.0 -P ParvexManPage.cmake
#
# The page holds the tool's help, then each subcommand's (as listed under
# "Subcommands:" in the tool's help), each as preformatted text.

foreach(_var PARVEX_EXE PARVEX_MAN PARVEX_VERSION)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "ParvexManPage.cmake needs -D${_var}=...")
  endif()
endforeach()

function(parvex_help out_var)
  execute_process(COMMAND ${PARVEX_EXE} ${ARGN}
    OUTPUT_VARIABLE _text RESULT_VARIABLE _rc ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${PARVEX_EXE} ${ARGN} failed (${_rc}): ${_err}")
  endif()
  set(${out_var} "${_text}" PARENT_SCOPE)
endfunction()

# Help text as roff: backslashes escaped, and lines that start with a dot or
# an apostrophe protected from being read as requests.
function(parvex_roff out_var text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

parvex_help(_top --help)

# The subcommands: the lines after "Subcommands:" up to the first blank line,
# each starting with its name (and aliases after a comma).
set(_subcommands "")
string(REGEX MATCH "Subcommands:\n([^\n]+\n)+" _block "${_top}")
string(REGEX REPLACE "^Subcommands:\n" "" _block "${_block}")
string(REPLACE "\n" ";" _lines "${_block}")
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^  ([a-z][a-z0-9-]*)" AND NOT CMAKE_MATCH_1 STREQUAL "help")
    list(APPEND _subcommands "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT _subcommands)
  message(FATAL_ERROR "no subcommand found in the help of ${PARVEX_EXE}")
endif()

parvex_roff(_top_roff "${_top}")
set(_page ".TH PARVEX 1 \"\" \"parvex ${PARVEX_VERSION}\" \"User Commands\"
.SH NAME
parvex \\- measure stereo convergence with libparvex and show what was measured
.SH SYNOPSIS
.B parvex
.RI [ OPTIONS ] \" \" SUBCOMMAND \" \" [ ARGUMENTS ]
.br
.B parvex help
.RI [ SUBCOMMAND ]
.SH DESCRIPTION
.nf
${_top_roff}.fi
")
foreach(_sub IN LISTS _subcommands)
  parvex_help(_text help ${_sub})
  parvex_roff(_roff "${_text}")
  string(TOUPPER "${_sub}" _title)
  string(APPEND _page ".SH PARVEX ${_title}\n.nf\n${_roff}.fi\n")
endforeach()

file(WRITE "${PARVEX_MAN}.tmp" "${_page}")
file(RENAME "${PARVEX_MAN}.tmp" "${PARVEX_MAN}")
