# The compiler warnings, on this project's own targets only: sources of
# others built inside the tree (GoogleTest's in a cross build) keep their own
# flags.  -Werror with VEK_CTRL_WERROR (every preset and CI).  C and C++ only:
# the resource compiler takes none of these.
function(vek_ctrl_warnings)
  set(_flags -Wall -Wextra)
  if(VEK_CTRL_WERROR)
    list(APPEND _flags -Werror)
  endif()
  foreach(_target IN LISTS ARGN)
    target_compile_options(${_target} PRIVATE "$<$<COMPILE_LANGUAGE:C,CXX>:${_flags}>")
  endforeach()
endfunction()
