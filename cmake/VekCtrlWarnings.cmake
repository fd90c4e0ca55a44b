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

# How both libraries compile their own objects: position-independent (they
# go into shared libraries), exporting nothing unless marked, and without
# exceptions or RTTI (nothing thrown may cross the C boundary), with the
# warnings above.  The include folders are each library's own business.
function(vek_ctrl_library_objects objects)
  set_target_properties(${objects} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${objects} PRIVATE -fno-exceptions -fno-rtti)
  vek_ctrl_warnings(${objects})
endfunction()
