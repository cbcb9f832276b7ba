# Compiler flags of the project's own targets, carried by one INTERFACE
# target that each of them links: nothing is set for a whole directory, so
# targets from elsewhere (and the callers of the installed package) keep
# their own flags.
add_library(parvex_flags INTERFACE)

# Results are specified to the bit: no fused multiply-add contraction and no
# fast-math, on every compiler and target.
target_compile_options(parvex_flags INTERFACE -ffp-contract=off -fno-fast-math)

target_compile_options(parvex_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wundef -Wcast-qual -Wpointer-arith
  -Wmissing-declarations
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
  $<$<COMPILE_LANGUAGE:CXX>:-Woverloaded-virtual>)
if(PARVEX_WERROR)
  target_compile_options(parvex_flags INTERFACE -Werror)
endif()

if(PARVEX_SANITIZE)
  target_compile_options(parvex_flags INTERFACE -fsanitize=${PARVEX_SANITIZE}
                         -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(parvex_flags INTERFACE -fsanitize=${PARVEX_SANITIZE})
endif()
