# Arithmetic is part of the contract: no contraction into FMA, no fast-math,
# and on i686 SSE2 arithmetic so float32 steps are not widened to x87.
function(zelmor_core_flags target)
  target_compile_options(${target} PRIVATE
    -ffp-contract=off -fno-fast-math -Wall -Wextra)
  if(WIN32)
    target_compile_options(${target} PRIVATE -msse2 -mfpmath=sse)
  else()
    target_compile_options(${target} PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden)
  endif()
endfunction()

# Flags for everything that is not the core (tests, tools): the same arithmetic,
# and the same warnings.
add_compile_options(-ffp-contract=off -Wall -Wextra)

# The strict preset turns every warning of every target into an error.
option(ZELMOR_WERROR "Treat warnings as errors" OFF)
if(ZELMOR_WERROR)
  add_compile_options(-Werror)
endif()
if(WIN32)
  add_compile_options(-msse2 -mfpmath=sse)
endif()

option(ZELMOR_SANITIZE "Build with -fsanitize=address,undefined,float-cast-overflow" OFF)
if(ZELMOR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()
