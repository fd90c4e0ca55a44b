# vek_ctrlDLL.dll: the library's objects, the entry point, the version record
# and the export table of src/boundary/vek_ctrlDLL.def.  Included by
# VekCtrlLibrary.cmake on Windows targets.
#
# The objects are compiled with VEK_CTRL_STATIC (no dllexport attributes), so
# that the module-definition file alone decides what is exported.

enable_language(RC)

# The entry point on its own, so that a test program can call it directly.
add_library(vek_ctrl_dllmain OBJECT ${PROJECT_SOURCE_DIR}/src/boundary/dllmain.cpp)

add_library(vek_ctrlDLL SHARED
  $<TARGET_OBJECTS:vek_ctrl_objects>
  $<TARGET_OBJECTS:vek_ctrl_dllmain>
  ${PROJECT_SOURCE_DIR}/src/boundary/vek_ctrlDLL.rc
  ${PROJECT_SOURCE_DIR}/src/boundary/vek_ctrlDLL.def)
target_include_directories(vek_ctrlDLL PUBLIC ${PROJECT_SOURCE_DIR}/include)
set_target_properties(vek_ctrlDLL PROPERTIES
  PREFIX ""                 # vek_ctrlDLL.dll, not libvek_ctrlDLL.dll
  OUTPUT_NAME vek_ctrlDLL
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
