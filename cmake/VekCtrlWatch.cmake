# The watch library, a module of its own beside the record library:
#   vek_ctrl_watch           libvek_ctrl_watch.so.1 / vek_ctrl_watch.dll,
#                            exporting exactly the four functions;
#   vek_ctrl_watch_internal  static test variant with the test-only switch
#                            (VEK_CTRL_WATCH_TESTING), for the tests;
#   vek_ctrl_watch_static    the shipped code as a static library, for our
#                            programs that ship as one file (vekctl).
# It needs no other library of this project; vek_ctrl.h is read for the
# record's layout only.

set(VEK_CTRL_WATCH_SOURCES src/watch/watch.cpp)
if(WIN32)
  list(APPEND VEK_CTRL_WATCH_SOURCES src/platform/watch_win32.cpp)
else()
  list(APPEND VEK_CTRL_WATCH_SOURCES src/platform/watch_linux.cpp)
endif()

function(vek_ctrl_watch_setup target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
  vek_ctrl_warnings(${target})
endfunction()

add_library(vek_ctrl_watch_internal STATIC ${VEK_CTRL_WATCH_SOURCES})
vek_ctrl_watch_setup(vek_ctrl_watch_internal)
target_compile_definitions(vek_ctrl_watch_internal PUBLIC VEK_CTRL_WATCH_TESTING)
if(WIN32)
  target_compile_definitions(vek_ctrl_watch_internal PUBLIC VEK_CTRL_WATCH_STATIC)
endif()

add_library(vek_ctrl_watch_static STATIC ${VEK_CTRL_WATCH_SOURCES})
vek_ctrl_watch_setup(vek_ctrl_watch_static)
if(WIN32)
  target_compile_definitions(vek_ctrl_watch_static PUBLIC VEK_CTRL_WATCH_STATIC)
endif()

if(WIN32)
  add_library(vek_ctrl_watch SHARED ${VEK_CTRL_WATCH_SOURCES}
    ${PROJECT_SOURCE_DIR}/src/watch/vek_ctrl_watch.rc
    ${PROJECT_SOURCE_DIR}/src/watch/vek_ctrl_watch.def)
  vek_ctrl_watch_setup(vek_ctrl_watch)
  # Its version record is made again when the header's version lines change
  # (windres reports no dependencies).
  set_source_files_properties(${PROJECT_SOURCE_DIR}/src/watch/vek_ctrl_watch.rc PROPERTIES
    OBJECT_DEPENDS ${PROJECT_SOURCE_DIR}/include/vek_ctrl.h)
  # The export table comes from the .def alone.
  target_compile_definitions(vek_ctrl_watch PRIVATE VEK_CTRL_WATCH_STATIC)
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
  add_library(vek_ctrl_watch SHARED ${VEK_CTRL_WATCH_SOURCES})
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
