# The resources of every Windows binary of the project: a version record
# whose strings tell the build (cmake/build_info.cmake writes them into
# generated/vek_build_info.h at every build), and for programs an
# application manifest (src/common/vek_app.manifest: run as the invoker, the
# UTF-8 code page, long paths).  Included by the top CMakeLists.txt on
# Windows.
enable_language(RC)
set(VEK_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(VEK_BUILD_INFO_HEADER ${VEK_GENERATED_DIR}/vek_build_info.h)
add_custom_target(vek_build_info
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DOUT=${VEK_BUILD_INFO_HEADER}
    -DVERSION=${PROJECT_VERSION} -P ${CMAKE_CURRENT_LIST_DIR}/build_info.cmake
  BYPRODUCTS ${VEK_BUILD_INFO_HEADER}
  COMMENT "The build's strings for the version records"
  VERBATIM)

# vek_ctrl_resources(<target> <resource file>): the target's own .rc (a
# DLL's version record), built after the build's strings.
function(vek_ctrl_resources target rc)
  target_sources(${target} PRIVATE ${rc})
  target_include_directories(${target} PRIVATE ${VEK_GENERATED_DIR} ${PROJECT_SOURCE_DIR}/include
                             ${PROJECT_SOURCE_DIR}/src/common)
  set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS
    ${VEK_BUILD_INFO_HEADER} ${PROJECT_SOURCE_DIR}/include/vek_ctrl.h
    ${PROJECT_SOURCE_DIR}/src/common/vek_version_record.rc ${PROJECT_SOURCE_DIR}/src/common/vek_app.manifest)
  add_dependencies(${target} vek_build_info)
endfunction()

# vek_ctrl_program_resources(<target> <description>): a program's version
# record and manifest, from src/common/vek_program.rc.in.
function(vek_ctrl_program_resources target description)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set(VEK_RC_NAME ${name})
  set(VEK_RC_DESCRIPTION "${description}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.rc)
  configure_file(${PROJECT_SOURCE_DIR}/src/common/vek_program.rc.in ${rc} @ONLY)
  vek_ctrl_resources(${target} ${rc})
endfunction()
