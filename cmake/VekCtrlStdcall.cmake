# vek_ctrl_stdcall.dll, 32-bit Windows only: the four working functions of
# vek_ctrlDLL.dll with the stdcall convention, for callers that know no other
# (VB6 and VBA Declare, Delphi).  Included by VekCtrlWindows.cmake.
#   vek_ctrl_stdcall.dll         imports vek_ctrlDLL.dll, whose functions it calls
#   libvek_ctrl_stdcall.dll.a    MinGW import library     } from vek_ctrl_stdcall.def:
#   vek_ctrl_stdcall.lib         Microsoft's linker's     } _DllVekCtrlGet@8 -> DllVekCtrlGet
# The linker's own import library would name the functions as cdecl ones: the
# DLL is built as a module, for which it writes none.

set(_vek_stdcall_dir ${PROJECT_SOURCE_DIR}/src/stdcall)
add_library(vek_ctrl_stdcall MODULE
  ${_vek_stdcall_dir}/vek_ctrl_stdcall.c
  ${_vek_stdcall_dir}/vek_ctrl_stdcall_link.def)
vek_ctrl_resources(vek_ctrl_stdcall ${_vek_stdcall_dir}/vek_ctrl_stdcall.rc)
vek_ctrl_warnings(vek_ctrl_stdcall)
target_link_libraries(vek_ctrl_stdcall PRIVATE vek_ctrlDLL)
set_target_properties(vek_ctrl_stdcall PROPERTIES
  PREFIX ""
  OUTPUT_NAME vek_ctrl_stdcall
  LINK_DEPENDS ${_vek_stdcall_dir}/vek_ctrl_stdcall_link.def)
target_link_options(vek_ctrl_stdcall PRIVATE
  -static-libgcc -Wl,--no-undefined -Wl,--exclude-all-symbols -Wl,--exclude-libs,ALL)

set(VEK_CTRL_STDCALL_DEF ${_vek_stdcall_dir}/vek_ctrl_stdcall.def)
set(VEK_CTRL_STDCALL_MINGW_IMPLIB ${CMAKE_CURRENT_BINARY_DIR}/libvek_ctrl_stdcall.dll.a)
if(NOT CMAKE_DLLTOOL)
  message(FATAL_ERROR "vek_ctrl_stdcall.dll needs dlltool for its import library")
endif()
add_custom_command(OUTPUT ${VEK_CTRL_STDCALL_MINGW_IMPLIB}
  COMMAND ${CMAKE_DLLTOOL} -k -d ${VEK_CTRL_STDCALL_DEF} -D vek_ctrl_stdcall.dll
    -l libvek_ctrl_stdcall.dll.a
  DEPENDS ${VEK_CTRL_STDCALL_DEF}
  # dlltool names its symbols after the output path: a relative one keeps
  # the build's folder out of them.
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  COMMENT "MinGW import library: libvek_ctrl_stdcall.dll.a"
  VERBATIM)
add_custom_target(vek_ctrl_stdcall_mingw_implib ALL DEPENDS ${VEK_CTRL_STDCALL_MINGW_IMPLIB})
add_dependencies(vek_ctrl_stdcall vek_ctrl_stdcall_mingw_implib)

# vek_ctrl_stdcall.lib: as vek_ctrl_msvc_implib makes the others, with the
# sizes killed from the export names.
set(VEK_CTRL_STDCALL_MSVC_IMPLIB "")
if(VEK_CTRL_LLVM_DLLTOOL)
  set(VEK_CTRL_STDCALL_MSVC_IMPLIB ${CMAKE_CURRENT_BINARY_DIR}/vek_ctrl_stdcall.lib)
  add_custom_command(OUTPUT ${VEK_CTRL_STDCALL_MSVC_IMPLIB}
    COMMAND ${VEK_CTRL_LLVM_DLLTOOL} -m i386 -k -d ${VEK_CTRL_STDCALL_DEF} -D vek_ctrl_stdcall.dll
      -l ${VEK_CTRL_STDCALL_MSVC_IMPLIB}
    DEPENDS ${VEK_CTRL_STDCALL_DEF}
    COMMENT "Import library for Microsoft's linker: vek_ctrl_stdcall.lib"
    VERBATIM)
  add_custom_target(vek_ctrl_stdcall_msvc_implib ALL DEPENDS ${VEK_CTRL_STDCALL_MSVC_IMPLIB})
endif()
