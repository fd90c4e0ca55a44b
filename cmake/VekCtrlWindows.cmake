# vek_ctrlDLL.dll: the library's objects, the entry point, the version record
# and the export table of src/boundary/vek_ctrlDLL.def.  Included by
# VekCtrlLibrary.cmake on Windows targets.
#
# The objects are compiled with VEK_CTRL_STATIC (no dllexport attributes), so
# that the module-definition file alone decides what is exported.

# The entry point on its own, so that a test program can call it directly.
add_library(vek_ctrl_dllmain OBJECT ${PROJECT_SOURCE_DIR}/src/boundary/dllmain.cpp)
vek_ctrl_warnings(vek_ctrl_dllmain)
target_include_directories(vek_ctrl_dllmain PRIVATE ${PROJECT_SOURCE_DIR}/src)

add_library(vek_ctrlDLL SHARED
  $<TARGET_OBJECTS:vek_ctrl_objects>
  $<TARGET_OBJECTS:vek_ctrl_dllmain>
  ${PROJECT_SOURCE_DIR}/src/boundary/vek_ctrlDLL.def)
vek_ctrl_resources(vek_ctrlDLL ${PROJECT_SOURCE_DIR}/src/boundary/vek_ctrlDLL.rc)
target_include_directories(vek_ctrlDLL PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
# windres leaves no list of the files it read: vek_ctrl_resources names them.
set_target_properties(vek_ctrlDLL PROPERTIES
  PREFIX ""                 # vek_ctrlDLL.dll, not libvek_ctrlDLL.dll
  OUTPUT_NAME vek_ctrlDLL
  EXPORT_NAME vek_ctrl      # vek_ctrl::vek_ctrl in the installed CMake package
  # Import library for hosts that link to the DLL: libvek_ctrlDLL.dll.a
  ARCHIVE_OUTPUT_NAME vek_ctrlDLL
  LINK_DEPENDS ${PROJECT_SOURCE_DIR}/src/boundary/vek_ctrlDLL.def)
target_link_options(vek_ctrlDLL PRIVATE
  # The DLL carries libgcc, libstdc++ and winpthread inside: it imports
  # system DLLs only (KERNEL32, USER32, msvcrt).
  -static -static-libgcc -static-libstdc++
  -Wl,--no-undefined
  # Only the .def decides the exports; symbols of the static run-time
  # libraries are never re-exported.
  -Wl,--exclude-all-symbols
  -Wl,--exclude-libs,ALL)
target_link_libraries(vek_ctrlDLL PRIVATE user32)

# The same name as the Linux shared library, for programs that link to the
# library whatever the system.
add_library(vek_ctrl ALIAS vek_ctrlDLL)

# vek_ctrlDLL.lib: the import library in Microsoft's format (short import
# objects), for hosts linked with Microsoft's linker, made from the same
# module-definition file.  On 32-bit Windows the C symbol _DllVekCtrlGet binds
# to the undecorated export DllVekCtrlGet.  Needs llvm-dlltool (Debian: llvm).
find_program(VEK_CTRL_LLVM_DLLTOOL
  NAMES llvm-dlltool llvm-dlltool-17 llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14
  NO_CMAKE_FIND_ROOT_PATH)

# vek_ctrl_msvc_implib(<dll name without .dll> <.def file> <result variable>):
# makes <name>.lib in the build directory from the .def (target <name>_msvc_implib)
# and sets the result variable to its path; leaves it empty without llvm-dlltool.
function(vek_ctrl_msvc_implib name def result)
  set(${result} "" PARENT_SCOPE)
  if(NOT VEK_CTRL_LLVM_DLLTOOL)
    message(STATUS "llvm-dlltool not found: no ${name}.lib (Microsoft's linker "
                   "can use one made from ${name}.def with lib /def)")
    return()
  endif()
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(machine i386)
  else()
    set(machine i386:x86-64)
  endif()
  set(implib ${CMAKE_CURRENT_BINARY_DIR}/${name}.lib)
  add_custom_command(OUTPUT ${implib}
    COMMAND ${VEK_CTRL_LLVM_DLLTOOL} -m ${machine} -d ${def} -D ${name}.dll -l ${implib}
    DEPENDS ${def}
    COMMENT "Import library for Microsoft's linker: ${name}.lib"
    VERBATIM)
  add_custom_target(${name}_msvc_implib ALL DEPENDS ${implib})
  set(${result} ${implib} PARENT_SCOPE)
endfunction()

vek_ctrl_msvc_implib(vek_ctrlDLL ${PROJECT_SOURCE_DIR}/src/boundary/vek_ctrlDLL.def
                     VEK_CTRL_MSVC_IMPLIB)

# 32-bit Windows: the stdcall companion.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  include(${CMAKE_CURRENT_LIST_DIR}/VekCtrlStdcall.cmake)
endif()
