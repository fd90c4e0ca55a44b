# The library, built once as objects and packaged three ways:
#   vek_ctrl_internal  static library for tests, tools and benchmarks (reaches
#                      the internal operations and g_lastFailure);
#   vek_ctrl           libvek_ctrl.so, exporting exactly the five C functions;
#   (Windows)          vek_ctrlDLL.dll, see cmake/VekCtrlWindows.cmake.

set(VEK_CTRL_SOURCES
  ${PROJECT_SOURCE_DIR}/src/record/ctrl_error.cpp
  ${PROJECT_SOURCE_DIR}/src/record/ctrl_file.cpp
  ${PROJECT_SOURCE_DIR}/src/boundary/operation_names.cpp
  ${PROJECT_SOURCE_DIR}/src/channel/exchange.cpp
  ${PROJECT_SOURCE_DIR}/src/channel/attach.cpp
  ${PROJECT_SOURCE_DIR}/src/boundary/exports.cpp
  ${PROJECT_SOURCE_DIR}/src/platform/stream_check.cpp
)
# The owner rule (src/common/process_state.h) is the watch library's too.
if(WIN32)
  set(VEK_PROCESS_STATE_SOURCE ${PROJECT_SOURCE_DIR}/src/common/process_state_win32.cpp)
  list(APPEND VEK_CTRL_SOURCES ${PROJECT_SOURCE_DIR}/src/platform/win32.cpp)
else()
  set(VEK_PROCESS_STATE_SOURCE ${PROJECT_SOURCE_DIR}/src/common/process_state_linux.cpp)
  list(APPEND VEK_CTRL_SOURCES ${PROJECT_SOURCE_DIR}/src/platform/posix.cpp)
endif()
list(APPEND VEK_CTRL_SOURCES ${VEK_PROCESS_STATE_SOURCE})

# vek_ctrl_add_library(<name> OBJECTS <objects> [FAULT_INJECTION])
# The library's objects (the object library <objects>) and a static library
# of them (<name>), compiled the one way every build of the library is.  With
# FAULT_INJECTION the test-only fault points of src/common/fault_plan.h are
# compiled in (VEK_CTRL_FAULT_PLAN): only tests link such a variant.
function(vek_ctrl_add_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "FAULT_INJECTION" "OBJECTS" "")
  set(objects ${arg_OBJECTS})
  add_library(${objects} OBJECT ${VEK_CTRL_SOURCES})
  target_include_directories(${objects}
    PUBLIC ${PROJECT_SOURCE_DIR}/include
    PRIVATE ${PROJECT_SOURCE_DIR}/src)
  vek_ctrl_library_objects(${objects})
  if(arg_FAULT_INJECTION)
    target_compile_definitions(${objects} PUBLIC VEK_CTRL_FAULT_PLAN)
  endif()

  add_library(${name} STATIC $<TARGET_OBJECTS:${objects}>)
  target_include_directories(${name} PUBLIC
    ${PROJECT_SOURCE_DIR}/include
    ${PROJECT_SOURCE_DIR}/src)
  if(arg_FAULT_INJECTION)
    target_compile_definitions(${name} PUBLIC VEK_CTRL_FAULT_PLAN)
  endif()
  if(WIN32)
    # The export table comes from the module-definition file, not from
    # dllexport attributes, so the objects serve the DLL and the static
    # library alike.
    target_compile_definitions(${objects} PUBLIC VEK_CTRL_STATIC)
    target_compile_definitions(${name} PUBLIC VEK_CTRL_STATIC)
  endif()
endfunction()

# The shared library and the DLL are made of vek_ctrl_objects too.
vek_ctrl_add_library(vek_ctrl_internal OBJECTS vek_ctrl_objects)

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
