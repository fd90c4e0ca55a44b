# The library, built once as objects and packaged three ways:
#   vek_ctrl_internal  static library for tests, tools and benchmarks (reaches
#                      the internal operations and g_lastError);
#   vek_ctrl           libvek_ctrl.so, exporting exactly the five C functions;
#   (Windows)          vek_ctrlDLL.dll, see cmake/VekCtrlWindows.cmake.

set(VEK_CTRL_SOURCES
  src/record/ctrl_file.cpp
  src/record/operation_names.cpp
  src/channel/exchange.cpp
  src/channel/attach.cpp
  src/boundary/exports.cpp
)
if(WIN32)
  list(APPEND VEK_CTRL_SOURCES src/platform/win32.cpp)
else()
  list(APPEND VEK_CTRL_SOURCES src/platform/posix.cpp)
endif()

add_library(vek_ctrl_objects OBJECT ${VEK_CTRL_SOURCES})
target_include_directories(vek_ctrl_objects
  PUBLIC ${PROJECT_SOURCE_DIR}/include
  PRIVATE ${PROJECT_SOURCE_DIR}/src)
set_target_properties(vek_ctrl_objects PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
# Nothing thrown can cross the C boundary: the library is built without exceptions.
target_compile_options(vek_ctrl_objects PRIVATE -fno-exceptions -fno-rtti)
vek_ctrl_warnings(vek_ctrl_objects)
if(WIN32)
  # The export table comes from the module-definition file, not from
  # dllexport attributes, so the objects serve the DLL and the static library alike.
  target_compile_definitions(vek_ctrl_objects PUBLIC VEK_CTRL_STATIC)
endif()

add_library(vek_ctrl_internal STATIC $<TARGET_OBJECTS:vek_ctrl_objects>)
target_include_directories(vek_ctrl_internal PUBLIC
  ${PROJECT_SOURCE_DIR}/include
  ${PROJECT_SOURCE_DIR}/src)
if(WIN32)
  target_compile_definitions(vek_ctrl_internal PUBLIC VEK_CTRL_STATIC)
endif()

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/VekCtrlWindows.cmake)
else()
  add_library(vek_ctrl SHARED $<TARGET_OBJECTS:vek_ctrl_objects>)
  target_include_directories(vek_ctrl PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  # libvek_ctrl.so.1.0.0, SONAME libvek_ctrl.so.1
  set_target_properties(vek_ctrl PROPERTIES
    VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    LINK_DEPENDS ${PROJECT_SOURCE_DIR}/src/boundary/exports.map)
  target_link_options(vek_ctrl PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/src/boundary/exports.map
    -Wl,--no-undefined)
endif()
