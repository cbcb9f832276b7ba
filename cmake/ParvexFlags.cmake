# Compiler flags for every target of the project.

# Results are specified to the bit: no fused multiply-add contraction and no
# fast-math, on every compiler and target.
add_compile_options(-ffp-contract=off -fno-fast-math)

add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wundef -Wcast-qual
                    -Wpointer-arith -Wmissing-declarations)
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
                    $<$<COMPILE_LANGUAGE:CXX>:-Woverloaded-virtual>)
if(PARVEX_WERROR)
  add_compile_options(-Werror)
endif()

if(PARVEX_SANITIZE)
  add_compile_options(-fsanitize=${PARVEX_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${PARVEX_SANITIZE})
endif()
