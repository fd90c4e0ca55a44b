# Writes OUT, the strings by which the version records of the Windows
# binaries tell one build from another, and rewrites it only when they
# change (cmake -P, at every build: a new commit is seen without configuring
# again).  -DSOURCE=<tree> -DOUT=<header> -DVERSION=<1.0.0.1>
#   VEK_BUILD_COMMIT       the commit's first 12 hex digits, "-modified" after
#                          them when tracked files differ from it; "unknown"
#                          outside a git checkout
#   VEK_BUILD_DATE         YYYY-MM-DD of SOURCE_DATE_EPOCH when it is set, else
#                          of the commit: never the time of the build, so that
#                          two builds of one commit are the same
#   VEK_BUILD_DESCRIPTION  "1.0.0.1, commit <commit>, <date>"
#   VEK_PRODUCT_NAME       "vek_ctrl (<description>)": what Explorer shows
#   VEK_COMPANY_NAME, VEK_LEGAL_COPYRIGHT (from LICENSE)
set(commit unknown)
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${SOURCE}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE} rev-parse --short=12 HEAD
    OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
  if(NOT failed)
    set(commit ${head})
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE} status --porcelain --untracked-files=no
      OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(changes)
      string(APPEND commit -modified)
    endif()
    if(epoch STREQUAL "")
      execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE} log -1 --format=%ct
        OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
  endif()
endif()
set(date unknown)
if(epoch MATCHES "^[0-9]+$")
  # string(TIMESTAMP) takes the time from SOURCE_DATE_EPOCH.
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  string(TIMESTAMP date "%Y-%m-%d" UTC)
endif()
file(STRINGS ${SOURCE}/LICENSE copyright REGEX "^Copyright " LIMIT_COUNT 1)
set(description "${VERSION}, commit ${commit}, ${date}")
set(text "// Written by cmake/build_info.cmake; not to be edited.
#define VEK_BUILD_COMMIT \"${commit}\"
#define VEK_BUILD_DATE \"${date}\"
#define VEK_BUILD_DESCRIPTION \"${description}\"
#define VEK_PRODUCT_NAME \"vek_ctrl (${description})\"
#define VEK_COMPANY_NAME \"vek_ctrl developers\"
#define VEK_LEGAL_COPYRIGHT \"${copyright}, MIT License\"
")
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
