# The watch library, a module of its own beside the record library:
#   vek_ctrl_watch           libvek_ctrl_watch.so.1 / vek_ctrl_watch.dll,
#                            exporting exactly the four functions;
#   vek_ctrl_watch_internal  static test variant with the test-only fault
#                            points (VEK_CTRL_FAULT_PLAN,
#                            src/common/fault_plan.h), for the tests;
#   vek_ctrl_watch_static    the shipped code as a static library, for our
#                            programs that ship as one file (vekctl).
# It needs no other library of this project; vek_ctrl.h is read for the
# record's layout only.

set(VEK_CTRL_WATCH_SOURCES ${PROJECT_SOURCE_DIR}/src/watch/watch.cpp
                           ${PROJECT_SOURCE_DIR}/src/watch/record_read.cpp)
if(WIN32)
  list(APPEND VEK_CTRL_WATCH_SOURCES ${PROJECT_SOURCE_DIR}/src/watch/watch_win32.cpp
                                     ${PROJECT_SOURCE_DIR}/src/watch/record_read_win32.cpp)
else()
  list(APPEND VEK_CTRL_WATCH_SOURCES ${PROJECT_SOURCE_DIR}/src/watch/watch_linux.cpp
                                     ${PROJECT_SOURCE_DIR}/src/watch/record_read_linux.cpp)
endif()
# The owner rule, the same source as the record library's (VekCtrlLibrary.cmake).
list(APPEND VEK_CTRL_WATCH_SOURCES ${VEK_PROCESS_STATE_SOURCE})

# The sources are compiled twice, not three times: once as the shipped code
# (vek_ctrl_watch_objects), which the shared library / DLL and the static
# library are both made of, and once with the test-only fault points
# (vek_ctrl_watch_testing_objects) for the test variant.  The fault points stay a
# compile-time choice so that nothing of them is in what ships.  The two
# shipped variants can share their objects: on Linux neither defines anything
# of its own (the exports' default visibility comes from the header and the
# version script picks what the shared library exports), and on Windows both
# compile with VEK_CTRL_WATCH_STATIC (no dllexport; the DLL's export table
# comes from its .def alone).
function(vek_ctrl_watch_objects objects)
  add_library(${objects} OBJECT ${VEK_CTRL_WATCH_SOURCES})
  target_include_directories(${objects} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_include_directories(${objects} PUBLIC ${PROJECT_SOURCE_DIR}/include)
  vek_ctrl_library_objects(${objects})
  if(WIN32)
    target_compile_definitions(${objects} PRIVATE VEK_CTRL_WATCH_STATIC)
  endif()
endfunction()

vek_ctrl_watch_objects(vek_ctrl_watch_objects)
vek_ctrl_watch_objects(vek_ctrl_watch_testing_objects)
target_compile_definitions(vek_ctrl_watch_testing_objects PRIVATE VEK_CTRL_FAULT_PLAN)

# What a library made of those objects gives the programs that link it.
function(vek_ctrl_watch_setup target)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endfunction()

add_library(vek_ctrl_watch_internal STATIC $<TARGET_OBJECTS:vek_ctrl_watch_testing_objects>)
vek_ctrl_watch_setup(vek_ctrl_watch_internal)
target_compile_definitions(vek_ctrl_watch_internal PUBLIC VEK_CTRL_FAULT_PLAN)
if(WIN32)
  target_compile_definitions(vek_ctrl_watch_internal PUBLIC VEK_CTRL_WATCH_STATIC)
endif()

add_library(vek_ctrl_watch_static STATIC $<TARGET_OBJECTS:vek_ctrl_watch_objects>)
vek_ctrl_watch_setup(vek_ctrl_watch_static)
if(WIN32)
  target_compile_definitions(vek_ctrl_watch_static PUBLIC VEK_CTRL_WATCH_STATIC)
endif()

if(WIN32)
  add_library(vek_ctrl_watch SHARED $<TARGET_OBJECTS:vek_ctrl_watch_objects>
    ${PROJECT_SOURCE_DIR}/src/watch/vek_ctrl_watch.def)
  vek_ctrl_watch_setup(vek_ctrl_watch)
  # Its version record, with the build's strings (cmake/VekCtrlResources.cmake).
  vek_ctrl_resources(vek_ctrl_watch ${PROJECT_SOURCE_DIR}/src/watch/vek_ctrl_watch.rc)
  set_target_properties(vek_ctrl_watch PROPERTIES
    PREFIX ""
    OUTPUT_NAME vek_ctrl_watch
    EXPORT_NAME watch
    ARCHIVE_OUTPUT_NAME vek_ctrl_watch
    LINK_DEPENDS ${PROJECT_SOURCE_DIR}/src/watch/vek_ctrl_watch.def)
  target_link_options(vek_ctrl_watch PRIVATE
    -static -static-libgcc -static-libstdc++
    -Wl,--no-undefined -Wl,--exclude-all-symbols -Wl,--exclude-libs,ALL)
  vek_ctrl_msvc_implib(vek_ctrl_watch ${PROJECT_SOURCE_DIR}/src/watch/vek_ctrl_watch.def
                       VEK_CTRL_WATCH_MSVC_IMPLIB)
else()
  add_library(vek_ctrl_watch SHARED $<TARGET_OBJECTS:vek_ctrl_watch_objects>)
  vek_ctrl_watch_setup(vek_ctrl_watch)
  set_target_properties(vek_ctrl_watch PROPERTIES
    VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    EXPORT_NAME watch
    LINK_DEPENDS ${PROJECT_SOURCE_DIR}/src/watch/watch.map)
  target_link_options(vek_ctrl_watch PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/src/watch/watch.map
    -Wl,--no-undefined)
endif()
